// Direct port instructions (x86 OUT/IN) on the data and status registers,
// with no driver in between. Only ioperm for the three registers at the
// base: iopl would open every port and hand over the interrupt flag.
#include "mmcbench/parport.h"
#include "mmcbench/port_choice.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#define MMC_HAVE_PORT_INSTRUCTIONS 1
#include <sys/io.h>
#include <unistd.h>
#endif

namespace mmc {

namespace {

// Data register at base, status at base + 1, control at base + 2. The
// control register is never touched, but ioperm covers the port's whole block.
constexpr unsigned long kRegisterCount = 3;

std::string hex(unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%lX", value);
    return text;
}

// "0x378" or "888"; nothing before or after the number.
bool parseBase(std::string_view text, unsigned long& value)
{
    int radix = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    }
    if (text.empty())
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, radix);
    return error == std::errc() && end == text.data() + text.size();
}

class IoPort final : public Port {
public:
    IoPort(unsigned base, const IoCalls& calls) : base_(base), calls_(calls) {}

    ~IoPort() override { calls_.ioperm(base_, kRegisterCount, 0); }

    IoPort(const IoPort&) = delete;
    IoPort& operator=(const IoPort&) = delete;

    void writeData(std::uint8_t value) override { calls_.outb(value, static_cast<std::uint16_t>(base_)); }
    std::uint8_t readStatus() override { return calls_.inb(static_cast<std::uint16_t>(base_ + 1)); }

private:
    unsigned base_;
    IoCalls calls_;
};

} // namespace

bool isValidIoBase(unsigned long base) { return base % 4 == 0 && base >= 0x100 && base <= 0xFFFC; }

unsigned parseIoBase(std::string_view rest)
{
    if (rest.empty())
        return 0x378;
    unsigned long base = 0;
    if (rest.front() != ':' || !parseBase(rest.substr(1), base))
        throw PortTextError{"has no number as its base (0x-hexadecimal or decimal)"};
    if (!isValidIoBase(base))
        throw PortTextError{"has a base that is not a multiple of 4 from 0x100 to 0xFFFC"};
    return static_cast<unsigned>(base);
}

std::unique_ptr<Port> openIoPort(unsigned base)
{
#ifdef MMC_HAVE_PORT_INSTRUCTIONS
    const IoCalls calls{
        [](unsigned long from, unsigned long count, int turnOn) { return ::ioperm(from, count, turnOn); },
        [] { return static_cast<unsigned>(::getuid()); },
        [] { return static_cast<unsigned>(::geteuid()); },
        [](std::uint8_t value, std::uint16_t port) { ::outb(value, port); },
        [](std::uint16_t port) { return static_cast<std::uint8_t>(::inb(port)); },
    };
    return openIoPort(base, calls);
#else
    throw PortError("The io backend (direct port instructions at " + hex(base) +
                    ") is unavailable on this system: it needs Linux on an x86 processor; use --port ppdev.");
#endif
}

std::unique_ptr<Port> openIoPort(unsigned base, const IoCalls& calls)
{
    if (!isValidIoBase(base))
        throw PortError("The io base " + hex(base) + " is not a multiple of 4 from 0x100 to 0xFFFC; the first parallel port is usually io:0x378.");
    // A set-uid program would hand port access to whoever runs it.
    if (calls.getuid() != calls.geteuid())
        throw PortError("Refusing direct port access in a set-uid program; run it as root or use --port ppdev.");
    if (calls.ioperm(base, kRegisterCount, 1) != 0) {
        const int error = errno;
        const std::string where = "Direct access to the ports at " + hex(base) + " ";
        switch (error) {
        case EPERM:
            throw PortError(where + "was refused: it needs CAP_SYS_RAWIO (run as root) or the kernel is locked down; use --port ppdev instead.");
        case ENOSYS:
            throw PortError(where + "is not possible: this kernel has no ioperm; use --port ppdev instead.");
        default:
            throw PortError(where + "failed: " + std::strerror(error) + ".");
        }
    }
    return std::make_unique<IoPort>(base, calls);
}

} // namespace mmc
