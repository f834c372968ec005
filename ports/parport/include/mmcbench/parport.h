// The parallel port backends, ppdev and io. Each throws PortError with one
// sentence that says what to do when the port cannot be opened or an access
// fails.
//
// Each takes a table of the system calls it makes, so that tests can put a
// fake device layer underneath; the forms without one use the real calls.
// Each also parses the rest of its --port text (after the scheme), throwing
// PortTextError; the port's row joins the two.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mmcbench/device_calls.h"
#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"
#include "mmcbench/port_list.h"

namespace mmc {

// "" or ":DEVICE" -> the device, /dev/parport0 by default.
std::string parsePpdevDevice(std::string_view rest);

// Linux ppdev: open DEVICE, PPCLAIM, then one PPWDATA / PPRSTATUS ioctl per
// access; PPRELEASE and close when the port is destroyed.
std::unique_ptr<Port> openPpdev(const std::string& device);
std::unique_ptr<Port> openPpdev(const std::string& device, const DeviceCalls& calls);

// The calls the io backend makes: ioperm (-1 and errno on failure), the
// process's real and effective user ids, and the byte-wide port instructions.
struct IoCalls {
    int (*ioperm)(unsigned long from, unsigned long count, int turnOn);
    unsigned (*getuid)();
    unsigned (*geteuid)();
    void (*outb)(std::uint8_t value, std::uint16_t port);
    std::uint8_t (*inb)(std::uint16_t port);
};

// A base the io backend accepts: a multiple of 4 from 0x100 to 0xFFFC, so
// that base .. base + 2 lie in the 16-bit I/O space, clear of the
// motherboard's own ports below 0x100.
bool isValidIoBase(unsigned long base);

// "" or ":BASE" (0x-hexadecimal or decimal) -> a valid base, 0x378 by default.
unsigned parseIoBase(std::string_view rest);

// x86 port instructions at BASE (data) and BASE + 1 (status), after
// ioperm(BASE, 3, 1); never iopl. Refuses to run set-uid. On a processor
// without port instructions the one-argument form reports that it is unavailable.
std::unique_ptr<Port> openIoPort(unsigned base);
std::unique_ptr<Port> openIoPort(unsigned base, const IoCalls& calls);

// The parallel ports present (/dev/parport*), as ppdev texts.
void listPpdev(const ListCalls& calls, std::vector<ListedPort>& out);

// The port table's rows (row.cpp, in mmcbench_parport_row).
extern const Backend kPpdevPort;
extern const Backend kIoPort;

} // namespace mmc
