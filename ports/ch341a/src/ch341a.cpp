// The CH341A programmer: every byte string becomes 32-byte bulk packets,
// SPI stream packets after start-up or UIO pin steps before it; the reads
// for their answers are in flight before the packets go out.
#include "mmcbench/ch341a.h"

#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <utility>

#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"

namespace mmc::ch341a {

namespace {

constexpr std::size_t kSteps = chip::kPacket - 2;       // pin steps between 0xAB and the end mark
constexpr unsigned kTimeoutMs = 1000;
// Resting levels: all high but SCK; D1, D2 and D4 (CS1, CS2, DOUT2) stay high.
constexpr std::uint8_t kRestPins = 0x37;
constexpr std::uint8_t kEdgeDelay = chip::kUioDelay | 1; // 1 us
// Single SPI I/O (bit 2 clear) and the 100 kHz I2C setting, as flashrom sets it.
constexpr std::uint8_t kStreamMode = 0x01;

std::optional<std::uint8_t> decimalByte(std::string_view text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::string hex4(std::uint16_t v)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(4, '0');
    for (int i = 3; i >= 0; --i, v = static_cast<std::uint16_t>(v >> 4))
        s[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
    return s;
}

std::string idText(const UsbDeviceId& d) { return hex4(d.vendor) + ":" + hex4(d.product); }

std::string usbName(const UsbCalls& calls, int code)
{
    const char* name = calls.errorName ? calls.errorName(code) : nullptr;
    return name ? name : "libusb error " + std::to_string(code);
}

// One bulk packet as the chip takes it: a command byte and what follows.
struct Packet {
    std::array<std::uint8_t, chip::kPacket> bytes{};
    std::size_t size = 0;   // bytes sent; a stream packet's size gives its byte count
    std::size_t answer = 0; // bytes the chip sends back for it
    bool stream = false;
};

// Where the answer bytes go, in order: n bytes of the SPI stream, or n bytes
// made of eight pin reads each (MISO on D7). into may be null: dropped.
struct Sink {
    std::uint8_t* into;
    std::size_t n;
    bool pins;
};

class Ch341aTransport final : public SpiTransport {
public:
    Ch341aTransport(const UsbCalls& calls, UsbContext* context, UsbHandle* handle, std::string place,
                    std::uint32_t ceilingHz, bool autoClock)
        : calls_(calls), context_(context), handle_(handle), place_(std::move(place)), ceiling_(ceilingHz),
          auto_(autoClock)
    {
    }

    ~Ch341aTransport() override
    {
        try {
            // Bytes queued without a wanted answer still reach the card; then
            // D0-D5 as inputs, as the chip is found at power-up.
            pinStep(chip::kUioDir);
            flush();
        } catch (const std::exception&) {
            // closing: there is no one left to tell
        }
        calls_.releaseInterface(handle_, chip::kInterface);
        if (reattach_)
            calls_.attachKernelDriver(handle_, chip::kInterface);
        calls_.close(handle_);
        calls_.exit(context_);
    }

    // The kernel driver detached while opening goes back on close.
    void reattachOnClose() { reattach_ = true; }

    Ch341aTransport(const Ch341aTransport&) = delete;
    Ch341aTransport& operator=(const Ch341aTransport&) = delete;

    // Single SPI I/O; the levels before the directions, so chip select
    // never glitches low.
    void start()
    {
        Packet mode;
        mode.bytes[0] = chip::kI2cStream;
        mode.bytes[1] = chip::kI2cSet | kStreamMode;
        mode.bytes[2] = chip::kI2cEnd;
        mode.size = chip::kPacket;
        packets_.push_back(mode);
        pinStep(chip::kUioOut | kRestPins);
        pinStep(chip::kUioDir | chip::kOutputs);
        pins_ = kRestPins;
        pinsKnown_ = true;
        flush();
    }

    void select() override
    {
        setPins(static_cast<std::uint8_t>(pins_ & ~chip::kCs));
        ++stats_.csChanges;
    }

    void deselect() override
    {
        setPins(static_cast<std::uint8_t>(pins_ | chip::kCs));
        ++stats_.csChanges;
    }

    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        throwIfStopped();
        if (n == 0)
            return;
        if (stream_)
            queueStream(out, n);
        else
            queuePinBytes(out, n, in != nullptr);
        if (stream_ || in) // the stream answers every byte; pin steps only those read
            sinks_.push_back({in, n, !stream_});
        stats_.bytes += n;
        stats_.wireSeconds += static_cast<double>(n) * 8.0 / clockHz();
        if (in)
            flush();
    }

    // As the line reset: all lines low, the card selected.
    void reset() override
    {
        setPins(static_cast<std::uint8_t>(kRestPins & ~(chip::kCs | chip::kMosi)));
        flush();
    }

    std::size_t readAhead() const override { return stream_ ? kStreamReadAhead : kPinReadAhead; }
    std::uint32_t clockHz() const override { return stream_ ? chip::kStreamHz : kPinStepHz; }
    std::uint32_t targetClockHz() const override
    {
        return ceiling_ != 0 && ceiling_ < chip::kStreamHz ? ceiling_ : chip::kStreamHz;
    }
    bool autoClock() const override { return auto_; }
    // The stream cannot go below its fixed clock: anything slower, the SD
    // standard's 400 kHz start-up among it, is clocked with pin steps. What
    // is queued keeps its order across the switch.
    std::uint32_t setClock(std::uint32_t hz) override
    {
        stream_ = hz >= chip::kStreamHz && (ceiling_ == 0 || ceiling_ >= chip::kStreamHz);
        return clockHz();
    }

    std::string describe() const override { return "CH341A at " + place_; }
    TransportStats stats() const override
    {
        TransportStats s = stats_;
        s.callName = "USB transfers";
        return s;
    }

private:
    Packet& openPacket(bool stream)
    {
        if (packets_.empty() || packets_.back().stream != stream || packets_.back().size == chip::kPacket) {
            closePins();
            packets_.emplace_back();
            packets_.back().stream = stream;
            packets_.back().bytes[0] = stream ? chip::kSpiStream : chip::kUioStream;
            packets_.back().size = 1;
        }
        return packets_.back();
    }

    // Ends an unfinished pin packet with its end mark; the rest is padding.
    void closePins()
    {
        if (packets_.empty() || packets_.back().stream || packets_.back().size == chip::kPacket)
            return;
        Packet& p = packets_.back();
        p.bytes[p.size] = chip::kUioEnd;
        p.size = chip::kPacket;
    }

    void pinStep(std::uint8_t step)
    {
        Packet& p = openPacket(false);
        p.bytes[p.size++] = step;
        if (step == chip::kUioIn)
            ++p.answer;
        if (p.size == 1 + kSteps)
            closePins();
    }

    // False when the pins are already so: no step.
    bool setPins(std::uint8_t pins)
    {
        if (pinsKnown_ && pins == pins_)
            return false;
        pinStep(static_cast<std::uint8_t>(chip::kUioOut | pins));
        pins_ = pins;
        pinsKnown_ = true;
        return true;
    }

    void queueStream(const std::uint8_t* out, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            Packet& p = openPacket(true);
            p.bytes[p.size++] = mirrored(out[i]);
            ++p.answer;
        }
        // The stream leaves SCK low; MOSI is the stream's last bit.
        pinsKnown_ = false;
    }

    // SPI mode 0, MSB first: MOSI set with SCK low (the falling edge, when
    // the card puts out its next bit), MISO read before the rising edge,
    // then SCK high (the card takes MOSI). SCK ends low. A pin step takes
    // about 0.75 us (flashrom measured three at 2.25 us): 1 us more after
    // each edge keeps both clock phases above the 1.25 us of 400 kHz.
    void queuePinBytes(const std::uint8_t* out, std::size_t n, bool answered)
    {
        const auto low = static_cast<std::uint8_t>(pins_ & ~(chip::kSck | chip::kMosi));
        for (std::size_t i = 0; i < n; ++i) {
            for (int bit = 7; bit >= 0; --bit) {
                const auto level = static_cast<std::uint8_t>(low | ((out[i] >> bit & 1) ? chip::kMosi : 0));
                if (setPins(level))
                    pinStep(kEdgeDelay);
                if (answered)
                    pinStep(chip::kUioIn);
                setPins(static_cast<std::uint8_t>(level | chip::kSck));
                pinStep(kEdgeDelay);
            }
        }
        if (setPins(static_cast<std::uint8_t>(pins_ & ~chip::kSck)))
            pinStep(kEdgeDelay);
    }

    [[noreturn]] void failed(const char* what, int code) const
    {
        if (code == usb::kErrorNoDevice)
            throw PortError("The CH341A at " + place_ + " is gone (" + usbName(calls_, code) +
                            "): plug it in again and restart mmc-bench.");
        throw PortError(std::string(what) + " the CH341A at " + place_ + " failed (" + usbName(calls_, code) +
                        "): check the programmer's cable and the card's wiring, then press init MMC again.");
    }

    [[noreturn]] void shortTransfer(const char* what, int got, std::size_t wanted) const
    {
        throw PortError("The CH341A at " + place_ + " " + what + " " + std::to_string(got) + " of " +
                        std::to_string(wanted) +
                        " bytes (a short USB transfer): check the programmer's cable and the card's wiring, then "
                        "press init MMC again.");
    }

    // Sends what is queued and hands out the answers.
    void flush()
    {
        closePins();
        std::vector<Packet> packets;
        std::vector<Sink> sinks;
        packets.swap(packets_); // queues empty even if a transfer fails
        sinks.swap(sinks_);
        if (packets.empty())
            return;
        answers_.clear();
        for (std::size_t first = 0; first < packets.size();) {
            std::size_t last = first;
            std::size_t ins = 0;
            while (last < packets.size() && (packets[last].answer == 0 || ins < kInFlight))
                ins += packets[last++].answer != 0;
            runBatch(packets, first, last);
            first = last;
        }
        std::size_t at = 0;
        for (const Sink& s : sinks)
            for (std::size_t i = 0; i < s.n; ++i) {
                std::uint8_t b = 0;
                if (s.pins) {
                    for (int bit = 0; bit < 8; ++bit)
                        b = static_cast<std::uint8_t>(b << 1 | ((answers_.at(at++) & chip::kMiso) ? 1 : 0));
                } else {
                    b = mirrored(answers_.at(at++));
                }
                if (s.into)
                    s.into[i] = b;
            }
    }

    // Packets [first, last): their reads are submitted, then the packets go
    // out in as few OUT transfers as the chip allows (a short stream packet
    // ends one), then the answers are collected in order.
    void runBatch(const std::vector<Packet>& packets, std::size_t first, std::size_t last)
    {
        struct InFlight {
            UsbTransfer* transfer = nullptr;
            std::array<std::uint8_t, chip::kPacket> buffer{};
            std::size_t wanted = 0;
        };
        std::vector<InFlight> reads;
        reads.reserve(kInFlight);
        struct FreeAll {
            const UsbCalls& calls;
            UsbContext* context;
            std::vector<InFlight>& reads;
            ~FreeAll()
            {
                for (auto& r : reads)
                    if (r.transfer)
                        calls.freeTransfer(context, r.transfer);
            }
        } freeAll{calls_, context_, reads};

        // The chip answers into reads already waiting, so its buffer never fills.
        for (std::size_t i = first; i < last; ++i) {
            if (packets[i].answer == 0)
                continue;
            reads.emplace_back();
            InFlight& r = reads.back();
            r.wanted = packets[i].answer;
            ++stats_.calls;
            if (const int rc = calls_.submitBulk(handle_, chip::kEndpointIn, r.buffer.data(),
                                                 static_cast<int>(r.buffer.size()), kTimeoutMs, &r.transfer);
                rc != 0) {
                r.transfer = nullptr;
                failed("Reading from", rc);
            }
        }
        for (std::size_t i = first; i < last;) {
            out_.clear();
            do {
                out_.insert(out_.end(), packets[i].bytes.begin(), packets[i].bytes.begin() + packets[i].size);
            } while (packets[i++].size == chip::kPacket && i < last);
            int sent = 0;
            ++stats_.calls;
            if (const int rc = calls_.bulkTransfer(handle_, chip::kEndpointOut, out_.data(),
                                                   static_cast<int>(out_.size()), &sent, kTimeoutMs);
                rc != 0)
                failed("Writing to", rc);
            if (static_cast<std::size_t>(sent) != out_.size())
                shortTransfer("took", sent, out_.size());
        }
        for (auto& r : reads) {
            int got = 0;
            const int rc = calls_.awaitTransfer(context_, r.transfer, &got);
            calls_.freeTransfer(context_, r.transfer);
            r.transfer = nullptr;
            if (rc != 0)
                failed("Reading from", rc);
            if (static_cast<std::size_t>(got) != r.wanted)
                shortTransfer("answered", got, r.wanted);
            answers_.insert(answers_.end(), r.buffer.begin(), r.buffer.begin() + got);
        }
        if (!reads.empty())
            ++stats_.roundTrips;
    }

    UsbCalls calls_;
    UsbContext* context_;
    UsbHandle* handle_;
    std::string place_;
    std::uint32_t ceiling_;
    bool auto_;
    bool stream_ = false;      // after start-up: the SPI stream, else pin steps
    bool reattach_ = false;    // a kernel driver was detached while opening
    std::uint8_t pins_ = kRestPins; // D0-D5 as last set
    bool pinsKnown_ = false;   // false after the stream, which leaves MOSI as it was
    std::vector<Packet> packets_; // queued, not sent
    std::vector<Sink> sinks_;
    std::vector<std::uint8_t> out_;     // scratch: one OUT transfer
    std::vector<std::uint8_t> answers_; // scratch: every answer byte of a flush
    TransportStats stats_;
};

} // namespace

std::uint8_t mirrored(std::uint8_t b)
{
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

std::string placeText(std::uint8_t bus, std::uint8_t address)
{
    return "bus " + std::to_string(bus) + " address " + std::to_string(address);
}

void list(const ListCalls& calls, std::vector<ListedPort>& out)
{
    for (const UsbDevice& d : calls.usbDevices())
        if (d.vendor == chip::kVendor && d.product == chip::kProduct)
            out.push_back({"ch341a:" + std::to_string(d.bus) + ":" + std::to_string(d.address),
                           "CH341A, " + usbPlace(d), usbProblem(d, calls.usbDetail(d))});
}

Choice parseChoice(std::string_view rest)
{
    if (rest.empty())
        return {};
    if (rest.front() != ':')
        throw PortTextError{"has no colon before its bus"};
    rest.remove_prefix(1);
    const auto colon = rest.find(':');
    const auto bus = decimalByte(rest.substr(0, colon));
    const auto address = colon == std::string_view::npos ? std::nullopt : decimalByte(rest.substr(colon + 1));
    if (!bus || !address)
        throw PortTextError{"does not give the programmer as BUS:ADDR, two decimal numbers as lsusb shows them"};
    return {false, *bus, *address};
}

std::unique_ptr<SpiTransport> openCh341a(const Choice& choice, const UsbCalls& calls, std::uint32_t ceilingHz,
                                         bool autoClock)
{
    UsbContext* context = nullptr;
    if (const int rc = calls.init(&context); rc != 0)
        throw PortError("libusb cannot start (" + usbName(calls, rc) +
                        "): check that this system has USB and that /dev/bus/usb is mounted.");
    UsbHandle* handle = nullptr;
    bool detached = false;
    // Undoes what is open so far, then throws.
    auto refuse = [&](const std::string& sentence) {
        if (handle && detached)
            calls.attachKernelDriver(handle, chip::kInterface);
        if (handle)
            calls.close(handle);
        calls.exit(context);
        throw PortError(sentence);
    };

    std::vector<UsbDeviceId> devices;
    if (const int rc = calls.devices(context, devices); rc < 0)
        refuse("Cannot list the USB devices (" + usbName(calls, rc) + "): check that /dev/bus/usb is readable.");
    const UsbDeviceId* found = nullptr;
    for (const auto& d : devices) {
        const bool wanted = choice.any ? d.vendor == chip::kVendor && d.product == chip::kProduct
                                       : d.bus == choice.bus && d.address == choice.address;
        if (wanted) {
            found = &d;
            break;
        }
    }
    const std::string ours = hex4(chip::kVendor) + ":" + hex4(chip::kProduct);
    if (!found && choice.any) {
        std::string others;
        for (const auto& d : devices)
            if (d.vendor == chip::kVendor)
                others += (others.empty() ? "" : ", ") + idText(d) + " at " + placeText(d.bus, d.address);
        if (others.empty())
            refuse("No CH341A (USB " + ours + ") is plugged in, nor any other device of its maker WCH (" +
                   hex4(chip::kVendor) + "): plug the programmer in and check its cable (lsusb lists what the "
                   "system sees).");
        refuse("No CH341A (USB " + ours + ") is plugged in, only other WCH devices (" + others +
               "): plug the programmer in, with its mode jumper on SPI/I2C if it has one (a CH341A in serial mode "
               "shows as " + hex4(chip::kVendor) + ":5523).");
    }
    const std::string place = placeText(choice.any ? found->bus : choice.bus, choice.any ? found->address : choice.address);
    if (!found)
        refuse("There is no USB device at " + place + ": name the CH341A's bus and address as lsusb shows them, or "
               "leave them out to take the first CH341A.");
    if (found->vendor != chip::kVendor || found->product != chip::kProduct)
        refuse("The USB device at " + place + " is " + idText(*found) + ", not a CH341A (" + ours +
               "): name the CH341A's bus and address as lsusb shows them.");

    if (const int rc = calls.open(context, found->bus, found->address, &handle); rc != 0) {
        handle = nullptr;
        if (rc == usb::kErrorAccess)
            refuse("No permission to open the CH341A at " + place + ": install the package's udev rule "
                   "60-mmc-bench.rules (it gives uaccess to " + ours + ") in /usr/lib/udev/rules.d, then unplug "
                   "and replug the programmer.");
        refuse("Cannot open the CH341A at " + place + " (" + usbName(calls, rc) +
               "): unplug and replug it, then try again.");
    }
    // Newer Linux kernels bind their spi-ch341 driver to 1a86:5512.
    const int active = calls.kernelDriverActive(handle, chip::kInterface);
    if (active == 1) {
        if (const int rc = calls.detachKernelDriver(handle, chip::kInterface); rc != 0)
            refuse("The kernel driver holding the CH341A at " + place + " (spi-ch341 in newer kernels) cannot be "
                   "detached (" + usbName(calls, rc) + "): unload it with 'sudo rmmod spi_ch341', then try again.");
        detached = true;
    } else if (active < 0 && active != usb::kErrorNotSupported) {
        refuse("Cannot ask whether a kernel driver holds the CH341A at " + place + " (" + usbName(calls, active) +
               "): unplug and replug it, then try again.");
    }
    if (const int rc = calls.claimInterface(handle, chip::kInterface); rc != 0) {
        if (rc == usb::kErrorBusy)
            refuse("The CH341A at " + place + " is in use by another program or by the kernel's spi-ch341 driver "
                   "(its interface is claimed): close flashrom or any other program using it, or run 'sudo rmmod "
                   "spi_ch341', then try again.");
        refuse("Cannot claim the CH341A at " + place + " (" + usbName(calls, rc) +
               "): unplug and replug it, then try again.");
    }
    auto transport = std::make_unique<Ch341aTransport>(calls, context, handle, place, ceilingHz, autoClock);
    if (detached)
        transport->reattachOnClose();
    transport->start(); // a failure here closes the device through the transport
    return transport;
}

} // namespace mmc::ch341a
