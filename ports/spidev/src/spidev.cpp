// Linux SPI user-space interface (<linux/spi/spidev.h>, the kernel's
// spidev documentation): the controller clocks whole byte strings, so a
// card on a Raspberry Pi's SPI pins runs at 10-25 MHz instead of one ioctl
// per line change. Chip select is a GPIO output (see spidev.h for why).
#include "mmcbench/spidev.h"

#include "mmcbench/port_choice.h"
#include "mmcbench/port_options.h"

#include "mmcbench/device_failure.h"
#include "mmcbench/gpio_request.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#endif

namespace mmc {

namespace {

// "0.1" -> "/dev/spidev0.1"; anything else is a path as it stands.
std::string spidevPath(std::string_view text)
{
    const auto dot = text.find('.');
    if (dot != std::string_view::npos && decimal(text.substr(0, dot)) && decimal(text.substr(dot + 1)))
        return "/dev/spidev" + std::string(text);
    return std::string(text);
}

#ifdef __linux__

// The module's bufsiz as the file gives it ("4096\n"); the default when
// it cannot be read or makes no sense.
std::size_t bufferSize(const SpidevCalls& calls)
{
    const auto text = calls.readFile ? calls.readFile(kSpidevBufsizPath) : std::nullopt;
    if (!text)
        return kSpidevDefaultBufsiz;
    std::string_view digits = *text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' '))
        digits.remove_suffix(1);
    const auto n = decimal(digits);
    return n && *n > 0 ? *n : kSpidevDefaultBufsiz;
}


std::string openFailure(const std::string& device, int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "There is no SPI device " + device + ": turn SPI on (dtparam=spi=on in config.txt, then reboot) or load "
               "the spidev module (sudo modprobe spidev), then name one of the /dev/spidevB.C devices.";
    case EACCES:
    case EPERM:
        return "No permission to open " + device + ": add your user to the group spi (usermod -aG spi USER) and log "
               "in again, or install a udev rule with TAG+=\"uaccess\" for /dev/spidev* such as the packaged "
               "60-mmc-bench.rules.";
    default:
        return "Cannot open " + device + ": " + systemText(error) + ".";
    }
}

// A set-up ioctl refused: not an SPI device at all, or a controller that
// cannot talk to a card as asked.
std::string setupFailure(const std::string& device, const std::string& what, const char* ioctlName, int error)
{
    if (error == ENOTTY)
        return device + " is not an SPI device: name one of the /dev/spidevB.C devices.";
    return "The SPI controller of " + device + " does not take " + what + " (" + ioctlName + "): " +
           systemText(error) + "; wire the card to another SPI controller.";
}

std::string rateText(std::uint32_t hz)
{
    if (hz % 1'000'000 == 0)
        return std::to_string(hz / 1'000'000) + " MHz";
    if (hz % 1000 == 0)
        return std::to_string(hz / 1000) + " kHz";
    return std::to_string(hz) + " Hz";
}

class SpidevTransport final : public SpiTransport {
public:
    SpidevTransport(const SpidevChoice& choice, const SpidevCalls& calls, int spiFd, GpioLines cs,
                    std::size_t bufsiz, std::uint32_t clock)
        : choice_(choice), calls_(calls.device), spiFd_(spiFd), cs_(cs), bufsiz_(bufsiz), clock_(clock)
    {
        stats_.callName = "ioctls";
    }

    ~SpidevTransport() override
    {
        // Queued bytes went with chip select high or are fill bytes: dropping them is harmless.
        calls_.close(cs_.requestFd);
        calls_.close(cs_.chipFd);
        calls_.close(spiFd_);
    }

    SpidevTransport(const SpidevTransport&) = delete;
    SpidevTransport& operator=(const SpidevTransport&) = delete;

    void select() override { setChipSelect(true); }
    void deselect() override { setChipSelect(false); }

    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        throwIfStopped();
        if (!in) {
            queue_.insert(queue_.end(), out, out + n);
            return;
        }
        ++stats_.roundTrips;
        if (queue_.empty()) {
            transfer(out, in, n);
            return;
        }
        // The queued bytes and these in one message: only the answer to these is kept.
        const std::size_t queued = queue_.size();
        queue_.insert(queue_.end(), out, out + n);
        answer_.resize(queue_.size());
        transfer(queue_.data(), answer_.data(), queue_.size());
        queue_.clear();
        std::copy_n(answer_.begin() + static_cast<std::ptrdiff_t>(queued), n, in);
    }

    // As the line reset: chip select low.
    void reset() override { setChipSelect(true); }

    std::size_t readAhead() const override { return bufsiz_; }
    std::uint32_t clockHz() const override { return clock_; }
    std::uint32_t targetClockHz() const override { return choice_.speed; }
    bool autoClock() const override { return choice_.autoSpeed; }

    std::uint32_t setClock(std::uint32_t hz) override
    {
        const std::uint32_t rate = std::min(hz, choice_.speed);
        if (rate == clock_ || rate == 0)
            return clock_;
        flush(); // queued bytes go at the clock they were queued under
        std::uint32_t value = rate;
        if (calls_.ioctl(spiFd_, SPI_IOC_WR_MAX_SPEED_HZ, &value) != 0)
            throwAccessFailure(("Setting the clock to " + rateText(rate) + " on ").c_str(), choice_.device, "device");
        ++stats_.calls;
        clock_ = rate;
        return clock_;
    }

    std::string describe() const override
    {
        return "spidev " + choice_.device + ", CS on line " + std::to_string(choice_.csLine) + " of " + choice_.chip;
    }
    TransportStats stats() const override { return stats_; }

private:
    void setChipSelect(bool low)
    {
        if (low == csLow_)
            return; // the line already stands there: no ioctl
        flush();
        gpio_v2_line_values values{};
        values.bits = low ? 0 : 1;
        values.mask = 1;
        if (calls_.ioctl(cs_.requestFd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) != 0)
            throwAccessFailure("Setting the CS line of ", choice_.chip, "chip");
        csLow_ = low;
        ++stats_.csChanges;
        ++stats_.calls;
    }

    void flush()
    {
        if (queue_.empty())
            return;
        // Cleared first: a failed transfer does not send these twice.
        pending_.swap(queue_);
        queue_.clear();
        transfer(pending_.data(), nullptr, pending_.size());
    }

    // One SPI_IOC_MESSAGE(1) per bufsiz bytes.
    void transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t n)
    {
        for (std::size_t at = 0; at < n; at += bufsiz_) {
            const std::size_t len = std::min(bufsiz_, n - at);
            spi_ioc_transfer t{};
            t.tx_buf = reinterpret_cast<std::uintptr_t>(out + at);
            t.rx_buf = in ? reinterpret_cast<std::uintptr_t>(in + at) : 0;
            t.len = static_cast<std::uint32_t>(len);
            t.speed_hz = clock_;
            t.bits_per_word = 8;
            const int done = calls_.ioctl(spiFd_, SPI_IOC_MESSAGE(1), &t);
            if (done != static_cast<int>(len)) {
                if (done >= 0)
                    errno = EIO; // a short message: some bytes never went
                throwAccessFailure(("Clocking " + std::to_string(len) + " bytes through ").c_str(), choice_.device,
                                   "device");
            }
            ++stats_.calls;
            stats_.bytes += len;
            stats_.wireSeconds += static_cast<double>(len) * 8.0 / clock_;
        }
    }

    SpidevChoice choice_;
    DeviceCalls calls_;
    int spiFd_;
    GpioLines cs_;
    std::size_t bufsiz_;
    std::uint32_t clock_;
    bool csLow_ = true;                // requested low, as the line reset leaves it
    std::vector<std::uint8_t> queue_;  // bytes whose answer nobody wants, not yet sent
    std::vector<std::uint8_t> pending_; // scratch: the queue being sent
    std::vector<std::uint8_t> answer_; // scratch: what the queue and an exchange got back
    TransportStats stats_;
};

#endif

} // namespace

std::span<const PortOption> spidevOptions()
{
    static constexpr PortOption kOptions[] = {
        {"cs", "[CHIP:]LINE", "/dev/gpiochip0:25", "the card's chip select, a GPIO line"},
        {"speed", "HZ|auto", "10M", "SPI clock after start-up, up to 50M; auto: the fastest that reads clean"},
    };
    return kOptions;
}

SpidevChoice parseSpidevChoice(std::string_view rest)
{
    SpidevChoice choice;
    const PortArgs args = parsePortArgs("spidev", "spidev[:DEVICE][,cs=[CHIP:]LINE][,speed=HZ|auto]", rest, spidevOptions());
    if (args.positional) {
        if (args.positional->empty())
            throw PortTextError{"names no device after the colon"};
        choice.device = spidevPath(*args.positional);
    }
    if (const std::string* cs = args.value("cs")) {
        std::string_view value = *cs;
        if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
            if (colon == 0)
                refuseOptionValue("spidev", "cs", "a chip before the colon of CHIP:LINE", value);
            choice.chip = gpioChipPath(value.substr(0, colon));
            value.remove_prefix(colon + 1);
        }
        const auto line = decimal(value);
        if (!line)
            refuseOptionValue("spidev", "cs", "a line number, optionally after CHIP:", *cs);
        choice.csLine = *line;
    }
    if (const std::string* speed = args.value("speed")) {
        const SpeedChoice s = speedOption("spidev", *speed);
        choice.speed = s.automatic ? kSpidevMaxHz : s.hz;
        choice.autoSpeed = s.automatic;
    }
    return choice;
}

SpidevCalls systemSpidevCalls()
{
    return {systemDeviceCalls(), [](const char* path) -> std::optional<std::string> {
                std::ifstream f(path);
                if (!f)
                    return std::nullopt;
                std::ostringstream text;
                text << f.rdbuf();
                return text.str();
            }};
}

std::unique_ptr<SpiTransport> openSpidev(const SpidevChoice& choice) { return openSpidev(choice, systemSpidevCalls()); }

std::unique_ptr<SpiTransport> openSpidev(const SpidevChoice& choice, const SpidevCalls& calls)
{
    if (choice.speed == 0)
        throw PortError("speed=0 gives the SPI clock no rate: give speed=HZ from 1 to 50000000 (10 MHz by default).");
    if (choice.speed > kSpidevMaxHz)
        throw PortError("speed=" + std::to_string(choice.speed) +
                        " is above the 50 MHz an SD card can be clocked at: give speed=HZ up to 50000000.");
#ifdef __linux__
    const DeviceCalls& os = calls.device;
    const int fd = os.open(choice.device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw PortError(openFailure(choice.device, errno));
    const auto refuse = [&](const std::string& sentence) {
        os.close(fd);
        throw PortError(sentence);
    };

    // Mode 0 (clock idle low, data taken on the rising edge), MSB first,
    // 8-bit words: what an SD card in SPI mode expects.
    std::uint8_t mode = SPI_MODE_0;
    if (os.ioctl(fd, SPI_IOC_WR_MODE, &mode) != 0)
        refuse(setupFailure(choice.device, "SPI mode 0", "SPI_IOC_WR_MODE", errno));
    std::uint8_t lsbFirst = 0;
    if (os.ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsbFirst) != 0)
        refuse(setupFailure(choice.device, "most significant bit first", "SPI_IOC_WR_LSB_FIRST", errno));
    std::uint8_t bits = 8;
    if (os.ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) != 0)
        refuse(setupFailure(choice.device, "8 bits per word", "SPI_IOC_WR_BITS_PER_WORD", errno));
    // Start-up runs at no more than 400 kHz; the card layer raises it.
    std::uint32_t clock = std::min(kStartupClockHz, choice.speed);
    if (os.ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &clock) != 0)
        refuse(setupFailure(choice.device, "a clock of " + rateText(clock), "SPI_IOC_WR_MAX_SPEED_HZ", errno));
    const std::size_t bufsiz = bufferSize(calls);

    GpioRequest request;
    request.chip = choice.chip;
    request.lines = {{choice.csLine, "CS"}};
    request.spiHeldAdvice = "free it with dtoverlay=spi0-0cs in config.txt (then reboot), or wire the card's CS to "
                            "another line and name it with cs=.";
    request.needs = "drive it as an output";
    GpioLines cs{};
    try {
        cs = requestGpioLines(request, os);
    } catch (const PortError&) {
        os.close(fd);
        throw;
    }
    return std::make_unique<SpidevTransport>(choice, calls, fd, cs, bufsiz, clock);
#else
    (void)calls;
    throw PortError("The spidev backend (" + choice.device + ") needs Linux; use --port sim.");
#endif
}

void listSpidev(const ListCalls& calls, std::vector<ListedPort>& out)
{
    listDeviceFiles(calls, "spidev", "spidev", "SPI controller", out);
}

} // namespace mmc
