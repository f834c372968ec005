// The program's one table of port backends: it only lists the rows that
// are built, in the order --help, --list and the Port menu show them.
#include "mmcbench/port_table.h"

#if MMC_PORT_PARPORT
#include "mmcbench/parport.h"
#endif
#if MMC_PORT_GPIO
#include "mmcbench/gpio.h"
#endif
#if MMC_PORT_SPIDEV
#include "mmcbench/spidev.h"
#endif
#if MMC_PORT_FTDI
#include "mmcbench/ftdi_mpsse.h"
#endif
#if MMC_PORT_CH341A
#include "mmcbench/ch341a.h"
#endif

namespace mmc {

std::span<const Backend> portBackends()
{
    // Copied on first use, after every row's constant initialisation.
    static const Backend rows[] = {
#if MMC_PORT_PARPORT
        kPpdevPort,
        kIoPort,
#endif
#if MMC_PORT_GPIO
        kGpioPort,
#endif
#if MMC_PORT_SPIDEV
        kSpidevPort,
#endif
#if MMC_PORT_FTDI
        kFtdiPort,
#endif
#if MMC_PORT_CH341A
        kCh341aPort,
#endif
        kSimPort,
    };
    return rows;
}

ListCalls systemPortListCalls()
{
    ListCalls calls = systemListCalls();
    for (const Backend& row : portBackends())
        if (row.addListCalls)
            row.addListCalls(calls);
    return calls;
}

} // namespace mmc
