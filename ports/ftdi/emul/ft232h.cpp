#include "mmcbench/ft232h.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mmc::emul {

namespace {

using namespace ftdi;

// Opcodes this model knows beyond the backend's (AN_108).
constexpr std::uint8_t kReadBytes = 0x20;  // in on the rising edge, MOSI left as the low byte has it
constexpr std::uint8_t kReadLowByte = 0x81;
constexpr std::uint8_t kSetHighByte = 0x82;
constexpr std::uint8_t kReadHighByte = 0x83;
constexpr std::uint8_t kLoopbackOn = 0x84;
constexpr std::uint8_t kDivideBy5On = 0x8B;
constexpr std::uint8_t kThreePhaseOn = 0x8C;
constexpr std::uint8_t kAdaptiveOn = 0x96;

// Commands other than data ones that put bytes in the answer buffer.
bool answersAlone(std::uint8_t opcode)
{
    switch (opcode) {
    case op::kSetLowByte:
    case kSetHighByte:
    case op::kSetDivisor:
    case op::kWriteBytes:
    case op::kExchangeBytes:
    case kReadBytes:
    case op::kSendImmediate:
    case op::kDivideBy5Off:
    case kDivideBy5On:
    case op::kLoopbackOff:
    case kLoopbackOn:
    case op::kThreePhaseOff:
    case kThreePhaseOn:
    case op::kAdaptiveOff:
    case kAdaptiveOn:
        return false;
    default:
        return true; // 0x81, 0x83 and bad opcodes
    }
}

Ft232h& chip(void* device) { return *static_cast<Ft232h*>(device); }

// strtoul with base 0, as libftdi reads ids; the whole text or nothing.
bool number(const std::string& text, unsigned long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    return *end == '\0';
}

} // namespace

Ft232h::Ft232h(const sim::SimOptions& options) : card_(options), limit_(options.maxClock) { stats_.callName = "USB transfers"; }

std::uint32_t Ft232h::clockHz() const
{
    const std::uint32_t base = engine_.divideBy5 ? 6'000'000 : 30'000'000; // half of 12 or 60 MHz
    return base / (1u + engine_.divisor);
}

int Ft232h::fail(int code, const char* why)
{
    error_ = why;
    return code;
}

int Ft232h::setInterface(int interface)
{
    if (interface < 1 || interface > 4)
        return fail(-1, "unknown interface");
    interface_ = interface;
    return 0;
}

int Ft232h::openString(const char* description)
{
    const std::string d = description;
    if (d.size() < 3 || d[1] != ':')
        return fail(-11, "illegal description format");
    bool match = false;
    const std::string rest = d.substr(2);
    if (d[0] == 'd') {
        const auto slash = rest.find('/');
        unsigned long bus = 0;
        unsigned long address = 0;
        match = slash != std::string::npos && number(rest.substr(0, slash), bus) &&
                number(rest.substr(slash + 1), address) && bus == kDevice.bus && address == kDevice.address;
    } else if (d[0] == 'i' || d[0] == 's') {
        const auto colon = rest.find(':');
        const auto second = rest.find(':', colon == std::string::npos ? rest.size() : colon + 1);
        unsigned long vendor = 0;
        unsigned long product = 0;
        match = colon != std::string::npos && number(rest.substr(0, colon), vendor) &&
                number(rest.substr(colon + 1, second == std::string::npos ? rest.npos : second - colon - 1), product) &&
                vendor == kDevice.vendor && product == kDevice.product;
        if (d[0] == 's')
            match = match && second != std::string::npos && rest.substr(second + 1) == kSerial;
        else if (second != std::string::npos)
            match = match && rest.substr(second + 1) == "0"; // the index: this is the only one
    } else {
        return fail(-11, "illegal description format");
    }
    if (!match || !plugged_)
        return fail(-3, "device not found");
    if (interface_ != 1) // an FT232H has one interface
        return fail(-5, "unable to claim usb device. Make sure the default FTDI driver is not in use");
    open_ = true;
    return 0;
}

ftdi::Calls Ft232h::calls()
{
    Calls c;
    c.device = this;
    c.setInterface = [](void* d, int interface) { return chip(d).setInterface(interface); };
    c.listDevices = [](void* d, DeviceInfo* out, int room) {
        if (!chip(d).plugged_)
            return 0;
        if (room > 0)
            out[0] = kDevice;
        return 1;
    };
    c.openString = [](void* d, const char* description) { return chip(d).openString(description); };
    c.chipType = [](void*) { return ftdi::chip::k232h; };
    c.usbReset = [](void* d) {
        Ft232h& f = chip(d);
        if (!f.open_ || !f.plugged_)
            return f.fail(-2, "USB device unavailable");
        f.in_.clear();
        f.at_ = 0;
        f.out_.clear();
        f.sendable_ = 0;
        f.stalled_ = false;
        return 0;
    };
    c.setBitmode = [](void* d, std::uint8_t, std::uint8_t mode) {
        Ft232h& f = chip(d);
        if (!f.open_ || !f.plugged_)
            return f.fail(-2, "USB device unavailable");
        f.mpsse_ = mode == kBitmodeMpsse;
        if (mode == kBitmodeReset)
            f.engine_ = {}; // the command processor starts afresh
        return 0;
    };
    c.setLatencyTimer = [](void* d, std::uint8_t ms) {
        Ft232h& f = chip(d);
        if (!f.open_ || !f.plugged_)
            return f.fail(-3, "USB device unavailable");
        return ms == 0 ? f.fail(-1, "latency out of range. Only valid for 1-255") : 0;
    };
    c.flush = [](void* d) {
        Ft232h& f = chip(d);
        if (!f.open_ || !f.plugged_)
            return f.fail(-3, "USB device unavailable");
        f.in_.clear();
        f.at_ = 0;
        f.out_.clear();
        f.sendable_ = 0;
        f.stalled_ = false;
        return 0;
    };
    c.writeData = [](void* d, const std::uint8_t* bytes, int n) { return chip(d).write(bytes, n); };
    c.readData = [](void* d, std::uint8_t* bytes, int n) { return chip(d).read(bytes, n); };
    c.writeRead = [](void* d, const std::uint8_t* out, int nOut, std::uint8_t* in, int nIn, int) {
        return chip(d).writeRead(out, nOut, in, nIn);
    };
    c.close = [](void* d) {
        chip(d).open_ = false;
        return 0;
    };
    c.errorString = [](void* d) { return chip(d).error_.c_str(); };
    c.release = [](void*) {}; // the opener owns the chip
    return c;
}

int Ft232h::write(const std::uint8_t* bytes, int n)
{
    if (!open_)
        return fail(-666, "USB device unavailable");
    ++stats_.calls;
    if (!plugged_)
        return fail(-1, "usb bulk write failed");
    wroteSinceRead_ = true;
    if (!mpsse_)
        return n; // serial mode: the bytes go out of the UART, unseen by the card
    in_.insert(in_.end(), bytes, bytes + n);
    run();
    // While the answer buffer is full the processor takes nothing more, and
    // the write waits for room in the command buffer until it times out.
    if (stalled_ && in_.size() - at_ > kRxBuffer)
        return fail(-1, "usb bulk write failed");
    return n;
}

int Ft232h::read(std::uint8_t* bytes, int n)
{
    if (!open_)
        return fail(-666, "USB device unavailable");
    ++stats_.calls;
    if (!plugged_)
        return fail(-1, "usb bulk read failed");
    const std::size_t k = std::min(sendable_, static_cast<std::size_t>(std::max(n, 0)));
    if (k == 0)
        return 0; // only the two modem-status bytes came
    if (wroteSinceRead_) {
        ++stats_.roundTrips;
        stats_.overheadSeconds += wire_.perCallSeconds;
        wroteSinceRead_ = false;
    }
    std::copy_n(out_.begin(), k, bytes);
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(k));
    sendable_ -= k;
    if (stalled_)
        run(); // room again: the processor goes on with what waits
    return static_cast<int>(k);
}

int Ft232h::writeRead(const std::uint8_t* out, int nOut, std::uint8_t* in, int nIn)
{
    if (!open_)
        return fail(-666, "USB device unavailable");
    stats_.calls += 2; // the read submitted, then the write
    if (!plugged_)
        return fail(-1, "usb bulk read failed");
    if (!mpsse_)
        return 0; // serial mode: nothing answers, the read waits in vain
    const double wireBefore = stats_.wireSeconds;
    pipe_ = in;
    pipeLeft_ = static_cast<std::size_t>(std::max(nIn, 0));
    in_.insert(in_.end(), out, out + nOut);
    run();
    drain(); // the tail, flushed by 0x87
    const int got = nIn - static_cast<int>(pipeLeft_);
    pipe_ = nullptr;
    pipeLeft_ = 0;
    wroteSinceRead_ = false;
    // One round trip however long: the clock and USB run side by side, and
    // the slower of the two sets the pace.
    const std::size_t packets = (static_cast<std::size_t>(got) + kPacket - 3) / (kPacket - 2);
    const double usb = static_cast<double>(static_cast<std::size_t>(nOut) + static_cast<std::size_t>(got) +
                                           2 * packets) /
                       kUsbBytesPerSecond;
    ++stats_.roundTrips;
    stats_.overheadSeconds += wire_.perCallSeconds + std::max(0.0, usb - (stats_.wireSeconds - wireBefore));
    // Answers beyond what the read asked for fill the buffer again, and
    // the write waits until its time limit, as the libftdi glue's does.
    if (stalled_ && in_.size() - at_ > kRxBuffer)
        return fail(-1, "usb bulk write timed out: the chip stopped taking commands");
    return got;
}

bool Ft232h::drain()
{
    const std::size_t k = std::min(sendable_, pipeLeft_);
    if (k == 0)
        return false;
    std::copy_n(out_.begin(), k, pipe_);
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(k));
    sendable_ -= k;
    pipe_ += k;
    pipeLeft_ -= k;
    return true;
}

void Ft232h::answer(std::uint8_t b)
{
    out_.push_back(b);
    if (out_.size() >= kTxBuffer)
        sendable_ = out_.size(); // a full buffer goes to USB without 0x87
}

void Ft232h::lowByte(std::uint8_t value, std::uint8_t direction)
{
    engine_.low = value;
    engine_.direction = direction;
    // ADBUS3 as an input floats high on the card's pull-up: not selected.
    const bool select = (direction & pin::kCs) && !(value & pin::kCs);
    if (select != selected_) {
        selected_ = select;
        select ? card_.select() : card_.deselect();
    }
}

// One byte of a data command, MSB first: the card takes ADBUS1 on the rising
// edge and shifts its answer out on the falling one (SPI mode 0).
std::uint8_t Ft232h::clockByte(std::uint8_t out)
{
    if (engine_.loopback)
        return out; // ADBUS1 fed back to ADBUS2 inside the chip
    if (!(engine_.direction & pin::kSck))
        return 0xFF; // no clock reaches the card; MISO idles high
    const std::uint8_t mosi = (engine_.direction & pin::kMosi) ? out : 0xFF;
    std::uint8_t miso = 0xFF;
    limit_.exchange(card_, &mosi, &miso, 1, clockHz());
    if (engine_.direction & pin::kMiso) // driven by the chip itself: reads its own level
        return (engine_.low & pin::kMiso) ? 0xFF : 0x00;
    return miso;
}

void Ft232h::clockBytes(std::size_t n, bool takes, bool answers)
{
    const std::uint8_t wired = pin::kSck | pin::kMosi;
    if (takes && (engine_.direction & (wired | pin::kMiso)) == wired && !engine_.loopback) {
        // The card on the wire as the README shows it: its byte front at once.
        const std::size_t at = out_.size();
        if (answers)
            out_.resize(at + n);
        limit_.exchange(card_, in_.data() + at_, answers ? out_.data() + at : nullptr, n, clockHz());
        at_ += n;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t out = takes ? in_[at_++] : ((engine_.low & pin::kMosi) ? 0xFF : 0x00);
            const std::uint8_t got = clockByte(out);
            if (answers)
                out_.push_back(got);
        }
    }
    if (out_.size() >= kTxBuffer)
        sendable_ = out_.size(); // a full buffer goes to USB without 0x87
}

bool Ft232h::command()
{
    const std::size_t have = in_.size() - at_;
    const std::uint8_t* c = in_.data() + at_;
    const auto need = [&](std::size_t n) { return have >= n; };
    switch (c[0]) {
    case op::kSetLowByte:
        if (!need(3))
            return false;
        lowByte(c[1], c[2]);
        at_ += 3;
        return true;
    case kSetHighByte: // ACBUS: nothing of the card's there
    case op::kSetDivisor:
        if (!need(3))
            return false;
        if (c[0] == op::kSetDivisor)
            engine_.divisor = static_cast<std::uint16_t>(c[1] | c[2] << 8);
        at_ += 3;
        return true;
    case op::kWriteBytes:
    case op::kExchangeBytes:
    case kReadBytes:
        if (!need(3))
            return false;
        engine_.dataOp = c[0];
        engine_.dataLeft = static_cast<std::size_t>(c[1] | c[2] << 8) + 1;
        at_ += 3;
        return true;
    case kReadLowByte:
        answer(static_cast<std::uint8_t>((engine_.low & engine_.direction) | (~engine_.direction & 0xFF)));
        break;
    case kReadHighByte:
        answer(0xFF);
        break;
    case op::kSendImmediate: sendable_ = out_.size(); break;
    case op::kDivideBy5Off: engine_.divideBy5 = false; break;
    case kDivideBy5On: engine_.divideBy5 = true; break;
    case op::kLoopbackOff: engine_.loopback = false; break;
    case kLoopbackOn: engine_.loopback = true; break;
    case op::kThreePhaseOff: engine_.threePhase = false; break;
    case kThreePhaseOn: engine_.threePhase = true; break;
    case op::kAdaptiveOff: engine_.adaptive = false; break;
    case kAdaptiveOn: engine_.adaptive = true; break;
    default:
        // REVISIT: the other data opcodes (LSB first, other edges, bit
        // mode, TMS) exist on the chip; the backend uses none, so here
        // they are refused like a bad opcode.
        answer(op::kBadCommand);
        answer(c[0]);
        break;
    }
    ++at_;
    return true;
}

void Ft232h::run()
{
    stalled_ = false;
    while (true) {
        if (engine_.dataLeft > 0) {
            const bool answers = engine_.dataOp != op::kWriteBytes;
            const bool takes = engine_.dataOp != kReadBytes;
            if (engine_.adaptive)
                break; // waits for RTCK on GPIOL3 forever: nothing is wired there
            if (answers && out_.size() >= kTxBuffer && !drain()) {
                stalled_ = true;
                break;
            }
            if (takes && at_ == in_.size())
                break;
            std::size_t k = engine_.dataLeft;
            if (takes)
                k = std::min(k, in_.size() - at_);
            if (answers)
                k = std::min(k, kTxBuffer - out_.size());
            clockBytes(k, takes, answers);
            engine_.dataLeft -= k;
            // Three-phase clocking takes 1.5 periods a bit.
            wire_.account(stats_, k, engine_.threePhase ? clockHz() * 2 / 3 : clockHz(), false);
            continue;
        }
        if (at_ == in_.size())
            break;
        if (answersAlone(in_[at_]) && out_.size() >= kTxBuffer && !drain()) {
            stalled_ = true;
            break;
        }
        if (!command())
            break;
    }
    // Taken commands leave the buffer.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
}

namespace {

class SimFt232h final : public ForwardingTransport {
public:
    explicit SimFt232h(const sim::SimOptions& options) : chip_(std::make_unique<Ft232h>(options))
    {
        Choice choice;
        choice.speed = options.autoSpeed ? kMaxHz : options.speed != 0 ? options.speed : kDefaultHz;
        choice.autoSpeed = options.autoSpeed;
        backend_ = ftdi::open(choice, chip_->calls());
        forwardTo(backend_.get());
    }

    std::string describe() const override { return "sim via ft232h"; }
    bool modelledTime() const override { return true; }
    TransportStats stats() const override
    {
        TransportStats s = backend_->stats();
        const TransportStats& modelled = chip_->stats();
        s.calls = modelled.calls;
        s.callName = modelled.callName;
        s.wireSeconds = modelled.wireSeconds;
        s.overheadSeconds = modelled.overheadSeconds;
        return s;
    }

private:
    std::unique_ptr<Ft232h> chip_;          // outlives the backend that calls it
    std::unique_ptr<SpiTransport> backend_;
};

} // namespace

std::unique_ptr<SpiTransport> openSimFt232h(const sim::SimOptions& options)
{
    return std::make_unique<SimFt232h>(options);
}

} // namespace mmc::emul
