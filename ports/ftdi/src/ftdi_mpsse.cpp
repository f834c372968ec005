#include "mmcbench/ftdi_mpsse.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <vector>

#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"

namespace mmc::ftdi {

namespace {

// libftdi's return code when usb_dev is gone (unplugged, or never opened).
constexpr int kUnavailable = -666;
// Listed devices the sentences name, at most.
constexpr int kListRoom = 16;

std::string hex4(std::uint16_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

std::string hex2(std::uint8_t v)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", v);
    return text;
}

std::string busAddress(const DeviceInfo& d)
{
    char text[16];
    std::snprintf(text, sizeof text, "%03u/%03u", d.bus, d.address);
    return text;
}

// "0403:6014 (FT232H) at 001/004"
std::string deviceText(const DeviceInfo& d)
{
    return hex4(d.vendor) + ":" + hex4(d.product) + " (" + chipName(d.vendor, d.product) + ") at " + busAddress(d);
}

// libftdi's own check of a description string, so that a typo is refused
// before anything is opened.
bool validDescription(std::string_view d)
{
    if (d.size() < 3 || d[1] != ':')
        return false;
    const std::string_view rest = d.substr(2);
    if (d[0] == 'd') {
        const auto slash = rest.find('/');
        return slash != std::string_view::npos && decimal(rest.substr(0, slash)) && decimal(rest.substr(slash + 1));
    }
    if (d[0] != 'i' && d[0] != 's')
        return false;
    const auto colon = rest.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == rest.size())
        return false;
    if (d[0] == 's')
        return rest.find(':', colon + 1) != std::string_view::npos;
    return true;
}

// The product id an "i:" or "s:" string names (strtoul base 0, as libftdi).
std::optional<std::uint16_t> namedProduct(const std::string& d)
{
    if (d.size() < 3 || (d[0] != 'i' && d[0] != 's'))
        return std::nullopt;
    const auto colon = d.find(':', 2);
    if (colon == std::string::npos)
        return std::nullopt;
    try {
        return static_cast<std::uint16_t>(std::stoul(d.substr(colon + 1), nullptr, 0));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool hasMpsse(std::uint16_t vendor, std::uint16_t product)
{
    return vendor == kFtdiVendor && (product == kFt232h || product == kFt2232h || product == kFt4232h);
}

// Refuses an interface the chip has not got, or one without MPSSE.
void checkInterface(std::uint16_t product, char interface)
{
    if (product == kFt232h && interface != 'A')
        throw PortError("An FT232H has interface A only: leave out interface=" + std::string(1, interface) + ".");
    if (product == kFt2232h && interface > 'B')
        throw PortError("An FT2232H has interfaces A and B only: give interface=A or interface=B.");
    if (product == kFt4232h && interface > 'B')
        throw PortError("Interface " + std::string(1, interface) +
                        " of an FT4232H has no MPSSE engine: wire the card to interface A or B and name it.");
}

// libftdi's guess of the chip, for a sentence.
std::string chipTypeName(int type)
{
    switch (type) {
    case chip::kAm: return "FT8U232AM";
    case chip::kBm: return "FT232BM or FT245BM";
    case chip::k2232c: return "FT2232C/D";
    case chip::kR: return "FT232R or FT245R";
    case chip::k230x: return "FT-X series chip";
    default: return "FTDI chip of a kind libftdi does not know (type " + std::to_string(type) + ")";
    }
}

// What a failed ftdi_usb_open_string means. Its codes come from three
// functions of libftdi (the string's parse, the search by ids, the opening
// of the device found), so some are told apart by libftdi's error text.
std::string openFailure(int r, const char* whyText, const std::string& description, const std::string& name,
                        const std::string& sees)
{
    const std::string why = whyText ? whyText : "";
    const std::string what = "the FTDI device " + name;
    const std::string code = " (libftdi: " + why + ", code " + std::to_string(r) + ")";
    const auto says = [&why](const char* text) { return why.find(text) != std::string::npos; };
    if (r == -11 && says("description"))
        return "libftdi cannot read the device description '" + description +
               "': write it as d:BUS/ADDR, i:VID:PID[:INDEX] or s:VID:PID:SERIAL (ids in decimal, or hex with 0x).";
    if (r == -3 && says("not found"))
        return "There is no FTDI device " + description + " on USB (libftdi sees " + sees +
               "): check the description (lsusb shows bus, address and ids), or leave it out.";
    if (r == -4 || (r == -8 && says("permission")))
        return "No permission to open " + what +
               ": install the package's udev rule (60-mmc-bench.rules gives the logged-in user access), "
               "then unplug and replug the adapter.";
    if (r == -3 || r == -5 || r == -11)
        return "The kernel's serial driver (ftdi_sio) or another program holds " + what +
               " and it could not be detached: close whatever uses its /dev/ttyUSB port, or run "
               "'sudo rmmod ftdi_sio', then try again.";
    if (r == -2 || (r == -12 && says("device_list")))
        return "libusb cannot list the USB devices" + code + ": check that USB works on this machine (lsusb).";
    if (r == -6 || r == -7 || r == -13)
        return "Opening " + what + " failed at its first commands" + code +
               ": unplug and replug the adapter, then try again.";
    return "Cannot open " + what + code + ": unplug and replug the adapter, then try again.";
}

class Mpsse final : public SpiTransport {
public:
    Mpsse(const Calls& calls, std::uint32_t target, bool autoClock)
        : calls_(calls), target_(target), auto_(autoClock)
    {
        stats_.callName = "USB transfers";
    }

    ~Mpsse() override
    {
        if (mpsse_) {
            // The queued tail (the last deselect and its fill) reaches the
            // card; then every low-byte pin an input, as at power-up.
            const std::uint8_t inputs[] = {op::kSetLowByte, pin::kCs, 0x00};
            pending_.insert(pending_.end(), std::begin(inputs), std::end(inputs));
            calls_.writeData(calls_.device, pending_.data(), static_cast<int>(pending_.size()));
        }
        if (open_)
            calls_.close(calls_.device);
        calls_.release(calls_.device);
    }

    Mpsse(const Mpsse&) = delete;
    Mpsse& operator=(const Mpsse&) = delete;

    // Throws PortError: the device, then the set-up of AN_135. sees: what
    // libftdi lists, for the sentence of a device not found.
    void start(const std::string& description, const std::string& sees);
    void setName(std::string name) { name_ = std::move(name); }
    void syncCheck(const char* when);

    void select() override
    {
        lowByte(0); // ADBUS3 low: card selected, SCK low for mode 0
        ++stats_.csChanges;
    }
    void deselect() override
    {
        lowByte(pin::kCs);
        ++stats_.csChanges;
    }
    // As the line reset: every line low, so the card is selected.
    void reset() override { lowByte(0); }

    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        throwIfStopped();
        stats_.bytes += n;
        stats_.wireSeconds += static_cast<double>(n) * 8.0 / clock_;
        if (!in) {
            dataCommands(op::kWriteBytes, out, n);
            if (pending_.size() >= kMaxDataCommand)
                send(); // nothing waits on these: out they go, without a read
            return;
        }
        // An answer that fits the chip's buffer: write, then read. A longer
        // one: pipelined, as much per round trip as the clock runs through
        // in kPipelinedSeconds, in data commands of up to 64 KiB.
        const std::size_t piece = std::clamp(static_cast<std::size_t>(clock_ * kPipelinedSeconds / 8), kMaxAnswer,
                                             kMaxPipelined);
        for (std::size_t at = 0; at < n;) {
            const std::size_t k = std::min(n - at, n <= kMaxAnswer ? kMaxAnswer : piece);
            dataCommands(op::kExchangeBytes, out + at, k);
            pending_.push_back(op::kSendImmediate);
            if (k <= kMaxAnswer) {
                send();
                receive(in + at, k);
            } else {
                pipelined(in + at, k);
            }
            ++stats_.roundTrips;
            at += k;
        }
    }

    std::size_t readAhead() const override { return kReadAhead; }
    std::uint32_t clockHz() const override { return clock_; }
    std::uint32_t targetClockHz() const override { return target_; }
    bool autoClock() const override { return auto_; }
    std::uint32_t setClock(std::uint32_t hz) override
    {
        const Clock c = clockFor(std::min(hz, target_));
        if (c.hz != clock_) {
            const std::uint8_t cmd[] = {op::kSetDivisor, static_cast<std::uint8_t>(c.divisor),
                                        static_cast<std::uint8_t>(c.divisor >> 8)};
            pending_.insert(pending_.end(), std::begin(cmd), std::end(cmd));
            clock_ = c.hz;
        }
        return clock_;
    }

    std::string describe() const override { return "ftdi " + name_; }
    TransportStats stats() const override { return stats_; }

private:
    // Low byte: CS from `value`, SCK and MOSI low; SCK, MOSI, CS outputs.
    void lowByte(std::uint8_t value)
    {
        const std::uint8_t cmd[] = {op::kSetLowByte, value, pin::kOutputs};
        pending_.insert(pending_.end(), std::begin(cmd), std::end(cmd));
    }

    void dataCommands(std::uint8_t opcode, const std::uint8_t* out, std::size_t n)
    {
        for (std::size_t at = 0; at < n; at += kMaxDataCommand) {
            const std::size_t k = std::min(kMaxDataCommand, n - at);
            const std::uint8_t head[] = {opcode, static_cast<std::uint8_t>(k - 1), static_cast<std::uint8_t>((k - 1) >> 8)};
            pending_.insert(pending_.end(), std::begin(head), std::end(head));
            pending_.insert(pending_.end(), out + at, out + at + k);
        }
    }

    [[noreturn]] void lost(int code)
    {
        const char* why = calls_.errorString(calls_.device);
        throw PortError("The FTDI device " + name_ + " stopped answering (libftdi: " + (why ? why : "") + ", code " +
                        std::to_string(code) + "): check that it is still plugged in, then start again.");
    }

    // The queue in one USB write (libftdi cuts it into its chunks).
    void send()
    {
        std::size_t at = 0;
        while (at < pending_.size()) {
            const int r = calls_.writeData(calls_.device, pending_.data() + at, static_cast<int>(pending_.size() - at));
            ++stats_.calls;
            if (r <= 0)
                lost(r == 0 ? kUnavailable : r);
            at += static_cast<std::size_t>(r);
        }
        pending_.clear();
    }

    // The queue and exactly n answer bytes in one round trip.
    void pipelined(std::uint8_t* into, std::size_t n)
    {
        const int r = calls_.writeRead(calls_.device, pending_.data(), static_cast<int>(pending_.size()), into,
                                       static_cast<int>(n), kSilenceMs);
        ++stats_.calls;
        pending_.clear();
        if (r < 0)
            lost(r);
        if (static_cast<std::size_t>(r) < n)
            stoppedAnswering(static_cast<std::size_t>(r), n);
    }

    [[noreturn]] void stoppedAnswering(std::size_t got, std::size_t n)
    {
        throw PortError("The FTDI device " + name_ + " sent " + std::to_string(got) + " of " + std::to_string(n) +
                        " answer bytes and then nothing: unplug and replug it, then start again.");
    }

    // Exactly n answer bytes, in as many reads as the chip takes.
    void receive(std::uint8_t* into, std::size_t n)
    {
        std::size_t got = 0;
        int empty = 0;
        while (got < n) {
            const int r = calls_.readData(calls_.device, into + got, static_cast<int>(n - got));
            ++stats_.calls;
            if (r < 0)
                lost(r);
            if (r == 0) {
                if (++empty == kEmptyReads)
                    stoppedAnswering(got, n);
                continue;
            }
            empty = 0;
            got += static_cast<std::size_t>(r);
        }
    }

    Calls calls_;
    std::string name_;
    std::uint32_t target_;
    bool auto_;
    std::uint32_t clock_ = kStartupClockHz;
    std::vector<std::uint8_t> pending_; // commands whose answer nobody waits for
    TransportStats stats_;
    bool open_ = false;
    // In MPSSE mode: commands reach the engine. Before, in serial mode,
    // bytes written would go out of TXD, which is ADBUS0, the card's SCK.
    bool mpsse_ = false;
};

void Mpsse::start(const std::string& description, const std::string& sees)
{
    if (const int r = calls_.openString(calls_.device, description.c_str()); r < 0)
        throw PortError(openFailure(r, calls_.errorString(calls_.device), description, name_, sees));
    open_ = true;

    // 0403:6010 is also the FT2232C/D: its MPSSE takes none of 0x8A, 0x97,
    // 0x8D and answers each as a bad command, so every later answer would lag.
    if (const int type = calls_.chipType(calls_.device);
        type != chip::k232h && type != chip::k2232h && type != chip::k4232h)
        throw PortError("The FTDI device " + description + " is an " + chipTypeName(type) +
                        ", whose MPSSE lacks the 60 MHz clock and the commands 8A, 97 and 8D of the FT232H, FT2232H "
                        "and FT4232H: wire the card to one of those.");

    const auto step = [this](int r, const char* what) {
        if (r < 0) {
            const char* why = calls_.errorString(calls_.device);
            throw PortError("The FTDI device " + name_ + " refused " + what + " (libftdi: " + (why ? why : "") +
                            ", code " + std::to_string(r) + "): unplug and replug the adapter, then try again.");
        }
    };
    step(calls_.usbReset(calls_.device), "a reset");
    step(calls_.setBitmode(calls_.device, 0, kBitmodeReset), "the bit mode reset");
    step(calls_.setBitmode(calls_.device, 0, kBitmodeMpsse), "MPSSE mode");
    mpsse_ = true;
    step(calls_.setLatencyTimer(calls_.device, 1), "a latency timer of 1 ms"); // answers go out within 1 ms
    step(calls_.flush(calls_.device), "the purge of its buffers");

    pending_ = {op::kBogus, op::kSendImmediate};
    syncCheck("");

    // Checked once more behind the set-up: a command the chip took as bad
    // leaves its FA answer ahead of the echo.
    const Clock slow = clockFor(kStartupClockHz);
    pending_ = {
        op::kDivideBy5Off, op::kAdaptiveOff, op::kThreePhaseOff, op::kLoopbackOff,
        op::kSetDivisor, static_cast<std::uint8_t>(slow.divisor), static_cast<std::uint8_t>(slow.divisor >> 8),
        op::kSetLowByte, pin::kCs, pin::kOutputs, // CS high, SCK and MOSI low
        op::kBogus, op::kSendImmediate,
    };
    syncCheck(" after the set-up");
    clock_ = slow.hz;
}

// Sends the queue, which ends in AA 87; a bad opcode comes back as 0xFA and
// itself once the command processor is in step with us.
void Mpsse::syncCheck(const char* when)
{
    send();
    std::uint8_t echo[2] = {};
    std::size_t got = 0;
    for (int empty = 0; got < 2 && empty < kEmptyReads;) {
        const int r = calls_.readData(calls_.device, echo + got, static_cast<int>(2 - got));
        ++stats_.calls;
        if (r < 0)
            lost(r);
        r == 0 ? ++empty : (got += static_cast<std::size_t>(r), empty = 0);
    }
    ++stats_.roundTrips;
    if (got < 2 || echo[0] != op::kBadCommand || echo[1] != op::kBogus)
        throw PortError("The FTDI device " + name_ + " failed the MPSSE synchronisation check" + when + " (sent AA, got " +
                        (got == 0 ? std::string("nothing") : got == 1 ? hex2(echo[0]) : hex2(echo[0]) + " " + hex2(echo[1])) +
                        ", expected FA AA): use an FT232H, FT2232H or interface A or B of an FT4232H, and unplug "
                        "and replug it.");
}

} // namespace

std::string chipName(std::uint16_t vendor, std::uint16_t product)
{
    if (vendor == kFtdiVendor) {
        switch (product) {
        case kFt232h: return "FT232H";
        case kFt2232h: return "FT2232H";
        case kFt4232h: return "FT4232H";
        case 0x6001: return "FT232R or FT245R, no MPSSE";
        case 0x6015: return "FT-X series, no MPSSE";
        default: break;
        }
    }
    return "no MPSSE chip";
}

Clock clockFor(std::uint32_t hz)
{
    if (hz >= kMaxHz)
        return {0, kMaxHz};
    const std::uint32_t steps = hz == 0 ? 65536u : std::min<std::uint32_t>((kMaxHz + hz - 1) / hz, 65536u);
    return {static_cast<std::uint16_t>(steps - 1), kMaxHz / steps};
}

namespace {

// "001/007", as lsusb and /dev/bus/usb show it.
std::string usbNode(const UsbDevice& d)
{
    char node[16];
    std::snprintf(node, sizeof node, "%03u/%03u", unsigned{d.bus}, unsigned{d.address});
    return node;
}

} // namespace

void list(const ListCalls& calls, std::vector<ListedPort>& out)
{
    for (const UsbDevice& d : calls.usbDevices()) {
        if (d.vendor != kFtdiVendor || (d.product != kFt232h && d.product != kFt2232h && d.product != kFt4232h))
            continue;
        const UsbDetail detail = calls.usbDetail(d);
        // libftdi reads the ids with strtoul base 0: without 0x, 0403 would be octal.
        char id[24];
        std::snprintf(id, sizeof id, "0x%04x:0x%04x", unsigned{d.vendor}, unsigned{d.product});
        // A serial names the chip wherever it is plugged in; a comma or colon in it would end the text early.
        const bool bySerial = !detail.serial.empty() && detail.serial.find_first_of(",:") == std::string::npos;
        std::string text = bySerial ? "ftdi:s:" + std::string(id) + ":" + detail.serial
                                    : "ftdi:d:" + usbNode(d);
        std::string what = chipName(d.vendor, d.product);
        if (!detail.serial.empty())
            what += ", serial " + detail.serial;
        out.push_back({std::move(text), what + ", " + usbPlace(d), usbProblem(d, detail)});
    }
}

std::span<const PortOption> options()
{
    static constexpr PortOption kOptions[] = {
        {"interface", "A|B|C|D", "A", "the chip's MPSSE interface (FT232H: A only)"},
        {"speed", "HZ|auto", "15M", "SPI clock after start-up, 458 to 30M; auto: the fastest that reads clean"},
    };
    return kOptions;
}

Choice parseChoice(std::string_view rest)
{
    Choice c;
    const PortArgs args = parsePortArgs("ftdi", "ftdi[:DEVICE][,interface=A|B|C|D][,speed=HZ|auto]", rest, options());
    if (args.positional) {
        c.device = *args.positional;
        if (!validDescription(c.device))
            throw PortTextError{"names its device in a form libftdi does not know (d:BUS/ADDR, i:VID:PID or "
                                "s:VID:PID:SERIAL)"};
    }
    if (const std::string* v = args.value("interface")) {
        if (v->size() != 1 || (*v)[0] < 'A' || (*v)[0] > 'D')
            refuseOptionValue("ftdi", "interface", "A, B, C or D", *v);
        c.interface = (*v)[0];
    }
    if (const std::string* v = args.value("speed")) {
        const SpeedChoice s = speedOption("ftdi", *v);
        c.speed = s.automatic ? kMaxHz : s.hz;
        c.autoSpeed = s.automatic;
    }
    return c;
}

std::unique_ptr<SpiTransport> open(const Choice& choice, const Calls& calls)
{
    // Owns the table from here: released however this ends.
    auto mpsse = std::make_unique<Mpsse>(calls, choice.speed, choice.autoSpeed);
    if (choice.speed < kMinHz || choice.speed > kMaxHz)
        throw PortError("The FTDI clock speed=" + std::to_string(choice.speed) +
                        " is out of reach: give a rate from 458 to 30000000 Hz (30 MHz).");
    std::string description = choice.device;
    std::string name = description.empty() ? std::string() : description + " ";

    if (calls.setInterface(calls.device, choice.interface - 'A' + 1) < 0)
        throw PortError("libftdi refused interface " + std::string(1, choice.interface) +
                        ": give interface=A or interface=B.");

    DeviceInfo seen[kListRoom];
    const int found = calls.listDevices(calls.device, seen, kListRoom);
    const int listed = std::clamp(found, 0, kListRoom);
    std::string sees;
    for (int i = 0; i < listed; ++i)
        sees += (i == 0 ? "" : ", ") + deviceText(seen[i]);
    if (sees.empty())
        sees = found < 0 ? "nothing: it cannot list the USB devices" : "no FTDI chip";

    std::optional<std::uint16_t> product = namedProduct(description);
    if (description.empty()) {
        // The first FT232H, else FT2232H, else FT4232H.
        for (const std::uint16_t kind : {kFt232h, kFt2232h, kFt4232h}) {
            std::vector<DeviceInfo> of;
            for (int i = 0; i < listed; ++i)
                if (hasMpsse(seen[i].vendor, seen[i].product) && seen[i].product == kind)
                    of.push_back(seen[i]);
            if (of.size() > 1)
                throw PortError("There are several " + chipName(kFtdiVendor, kind) + " (libftdi sees " + sees +
                                "): name one, as ftdi:d:" + busAddress(of[0]) + " or ftdi:s:0x0403:0x" + hex4(kind) +
                                ":SERIAL.");
            if (of.size() == 1) {
                description = "d:" + busAddress(of[0]);
                product = kind;
                break;
            }
        }
        if (description.empty())
            throw PortError("No FT232H, FT2232H or FT4232H is plugged in (libftdi sees " + sees +
                            "): plug the adapter in, or name it as ftdi:i:VID:PID.");
        name += chipName(kFtdiVendor, *product) + " at " + description.substr(2) + " ";
    } else if (description[0] == 'd') {
        for (int i = 0; i < listed; ++i)
            if ("d:" + busAddress(seen[i]) == description || description == "d:" + std::to_string(seen[i].bus) + "/" +
                                                                                  std::to_string(seen[i].address))
                product = seen[i].product;
    }
    if (product)
        checkInterface(*product, choice.interface);
    name += "interface " + std::string(1, choice.interface);

    mpsse->setName(name);
    mpsse->start(description, sees);
    return mpsse;
}

} // namespace mmc::ftdi
