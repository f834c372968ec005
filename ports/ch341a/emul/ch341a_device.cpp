/*
 * Stands in for libusb and the programmer, so that the real backend can drive a simulated card. An
 * OUT transfer is cut into packets that run at once; their answers queue up, are matched to
 * submitted reads, and are collected by await(). Pin steps and SPI stream packets reach the same
 * card through two fronts, and toLines() and toBytes() guard the change between them. No real time
 * is spent: counters kept along the way become modelled time in counted(). SimCh341a at the end
 * joins backend and device into one transport.
 */
#include "mmcbench/ch341a_device.h"

#include <algorithm>
#include <cstdio>

#include "mmcbench/pins.h"
#include "mmcbench/port.h"
#include "mmcbench/wire_model.h"

namespace mmc::emul {

namespace {

namespace chip = ch341a::chip;
namespace usb = ch341a::usb;

constexpr double kRoundTripSeconds = 0.001; // a USB round trip on a full-speed bus

std::string hex2(std::uint8_t b)
{
    // Four characters such as "0xAB" and the terminator.
    char text[5];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// The programmer's pins on the card's lines, as the line front takes them.
std::uint8_t linesOf(std::uint8_t pins)
{
    return static_cast<std::uint8_t>(((pins & chip::kCs) ? mmc::pins::kChipSelect : 0) |
                                     ((pins & chip::kMosi) ? mmc::pins::kMosi : 0) |
                                     ((pins & chip::kSck) ? mmc::pins::kClock : 0));
}

const char* errorName(int code)
{
    switch (code) {
    case 0: return "LIBUSB_SUCCESS";
    case usb::kErrorIo: return "LIBUSB_ERROR_IO";
    case usb::kErrorAccess: return "LIBUSB_ERROR_ACCESS";
    case usb::kErrorNoDevice: return "LIBUSB_ERROR_NO_DEVICE";
    case usb::kErrorNotFound: return "LIBUSB_ERROR_NOT_FOUND";
    case usb::kErrorBusy: return "LIBUSB_ERROR_BUSY";
    case usb::kErrorTimeout: return "LIBUSB_ERROR_TIMEOUT";
    case usb::kErrorOverflow: return "LIBUSB_ERROR_OVERFLOW";
    case usb::kErrorPipe: return "LIBUSB_ERROR_PIPE";
    case usb::kErrorNotSupported: return "LIBUSB_ERROR_NOT_SUPPORTED";
    default: return "LIBUSB_ERROR_OTHER";
    }
}

} // namespace

// linesWritten_ has to start with chip select high, or toBytes() would refuse a first SPI stream
// packet.
Ch341aDevice::Ch341aDevice(const sim::SimOptions& options)
    : card_(options), linesWritten_(mmc::pins::kChipSelect) // a fresh card's line front: chip select high
{
}

ch341a::UsbCalls Ch341aDevice::calls()
{
    using ch341a::UsbContext;
    using ch341a::UsbHandle;
    using ch341a::UsbTransfer;
    // The context and handle are just this device's address in another type. The lambdas ignore
    // them and work through the captured this, so nothing may treat them as real libusb objects.
    ch341a::UsbCalls c;
    c.init = [this](UsbContext** out) {
        *out = reinterpret_cast<UsbContext*>(this);
        return 0;
    };
    c.exit = [](UsbContext*) {};
    c.devices = [](UsbContext*, std::vector<ch341a::UsbDeviceId>& out) {
        out.push_back({kBus, kAddress, chip::kVendor, chip::kProduct});
        return 0;
    };
    c.open = [this](UsbContext*, std::uint8_t bus, std::uint8_t address, UsbHandle** out) {
        if (bus != kBus || address != kAddress)
            return usb::kErrorNoDevice;
        *out = reinterpret_cast<UsbHandle*>(this);
        return 0;
    };
    // No kernel driver is ever reported, so there is none to detach or attach either.
    c.kernelDriverActive = [](UsbHandle*, int) { return 0; };
    c.detachKernelDriver = [](UsbHandle*, int) { return usb::kErrorNotFound; };
    c.attachKernelDriver = [](UsbHandle*, int) { return usb::kErrorNotFound; };
    c.claimInterface = [this](UsbHandle*, int interface) {
        if (interface != chip::kInterface)
            return usb::kErrorNotFound;
        // Transfers in both directions are refused until this is set.
        claimed_ = true;
        return 0;
    };
    c.releaseInterface = [this](UsbHandle*, int) {
        claimed_ = false;
        return 0;
    };
    c.close = [](UsbHandle*) {};
    c.bulkTransfer = [this](UsbHandle*, std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                            unsigned) { return bulkOut(endpoint, data, length, transferred); };
    c.submitBulk = [this](UsbHandle*, std::uint8_t endpoint, std::uint8_t* data, int length, unsigned,
                          UsbTransfer** out) {
        if (endpoint != chip::kEndpointIn || !claimed_) {
            refuse("a read from endpoint " + hex2(endpoint) + (claimed_ ? "" : " before the interface was claimed"));
            return usb::kErrorPipe;
        }
        ++transfers_;
        // Each Transfer has its own allocation, because its address is the caller's handle and
        // must hold while the deque grows and shrinks.
        reads_.push_back(std::make_unique<Transfer>());
        reads_.back()->data = data;
        reads_.back()->length = length;
        *out = reinterpret_cast<UsbTransfer*>(reads_.back().get());
        // An answer may already be waiting from an earlier packet, in which case the read is done
        // as soon as it is submitted.
        completeReads();
        return 0;
    };
    c.awaitTransfer = [this](UsbContext*, UsbTransfer* t, int* actual) {
        return await(reinterpret_cast<Transfer*>(t), actual);
    };
    c.freeTransfer = [this](UsbContext*, UsbTransfer* t) {
        const auto* transfer = reinterpret_cast<Transfer*>(t);
        // A read freed before it was answered leaves the queue, and the next answer goes to the
        // read behind it.
        std::erase_if(reads_, [&](const auto& r) { return r.get() == transfer; });
    };
    c.errorName = errorName;
    return c;
}

TransportStats Ch341aDevice::counted() const
{
    TransportStats s;
    const WireModel model{kRoundTripSeconds};
    // Eight rising edges make a byte. 80 edges and 512 stream bytes are priced as 522 bytes, and 3
    // round trips add 0.003 s. A remainder under eight edges is dropped.
    model.account(s, streamBytes_ + rises_ / 8, chip::kStreamHz, false);
    s.roundTrips = roundTrips_;
    s.overheadSeconds = static_cast<double>(roundTrips_) * model.perCallSeconds;
    s.calls = transfers_;
    s.callName = "USB transfers";
    return s;
}

// Returns false so that a refusing step can return it directly; a newer reason replaces the older
// one.
bool Ch341aDevice::refuse(std::string why)
{
    refusal_ = std::move(why);
    return false;
}

// The chip takes an OUT transfer as 32-byte packets, each starting with a command.
int Ch341aDevice::bulkOut(std::uint8_t endpoint, const std::uint8_t* data, int length, int* transferred)
{
    *transferred = 0;
    if (endpoint != chip::kEndpointOut || !claimed_) {
        refuse("a write to endpoint " + hex2(endpoint) + (claimed_ ? "" : " before the interface was claimed"));
        return usb::kErrorPipe;
    }
    if (length <= 0) {
        refuse("an empty OUT transfer");
        return usb::kErrorPipe;
    }
    ++transfers_;
    sentSinceWait_ = true;
    // 70 bytes run as packets of 32, 32 and 6. If the third is refused, *transferred stays at 64,
    // and what the first two did to the card stands.
    for (int at = 0; at < length; at += static_cast<int>(chip::kPacket)) {
        const auto n = std::min<std::size_t>(chip::kPacket, static_cast<std::size_t>(length - at));
        if (!runPacket(data + at, n))
            return usb::kErrorPipe; // a stall, as a chip that will not take a packet gives
        *transferred = at + static_cast<int>(n);
    }
    completeReads();
    return 0;
}

// Runs one packet and queues at most one answer. A refusal in the middle of a packet does not undo
// the steps before it.
bool Ch341aDevice::runPacket(const std::uint8_t* p, std::size_t n)
{
    std::vector<std::uint8_t> answer;
    switch (p[0]) {
    case chip::kSpiStream:
        if (n < 2)
            return refuse("an SPI stream packet without bytes");
        // The front must change before the exchange, as this is where a chip select still pending
        // from pin steps reaches the card.
        if (!toBytes())
            return false;
    {
        // Bits go out least significant first: the card sees each byte mirrored.
        std::uint8_t wire[chip::kPacket];
        // The command byte is left out, so a full packet carries 31 data bytes. A 0x02 in the
        // packet reaches the card as 0x40.
        for (std::size_t i = 1; i < n; ++i)
            wire[i - 1] = ch341a::mirrored(p[i]);
        // SPI moves a byte each way at once, so the answer is as long as the data sent.
        answer.resize(n - 1);
        card_.exchange(wire, answer.data(), n - 1);
        for (auto& b : answer)
            b = ch341a::mirrored(b);
        streamBytes_ += n - 1;
    }
        break;
    case chip::kUioStream:
        clocked_ = false;
        // The packet ends at the end mark or, without one, at its last byte.
        for (std::size_t i = 1; i < n && p[i] != chip::kUioEnd; ++i) {
            const std::uint8_t step = p[i];
            const auto value = static_cast<std::uint8_t>(step & chip::kOutputs);
            bool ok = true;
            // The top two bits choose the sub-command, and the bits below carry pin levels or
            // directions.
            switch (step & 0xC0) {
            case chip::kUioIn:
                // A pin read takes no operand, so low bits set beside it are refused.
                if (step != chip::kUioIn)
                    return refuse("UIO sub-command " + hex2(step));
                if (const auto read = readPins())
                    answer.push_back(*read);
                else
                    ok = false;
                break;
            // Levels and directions change one at a time. Both go through setPins(), since either
            // can move a line.
            case chip::kUioDir: ok = setPins(latch_, value); break;
            case chip::kUioOut: ok = setPins(value, dir_); break;
            case chip::kUioDelay: break; // microseconds: no time passes here
            }
            if (!ok)
                return false;
        }
        // One round trip per packet, however many edges it made. The second flag keeps await()
        // from charging for the same packet again.
        if (clocked_) {
            ++roundTrips_; // a start-up packet: one round trip each
            pinTripsSinceWait_ = true;
        }
        break;
    case chip::kI2cStream:
        for (std::size_t i = 1; i < n && p[i] != chip::kI2cEnd; ++i) {
            if ((p[i] & 0xF0) != chip::kI2cSet)
                return refuse("I2C stream sub-command " + hex2(p[i]) + " (no I2C bus here)");
            if (p[i] & 0x04)
                return refuse("dual SPI I/O (I2C stream mode " + hex2(p[i]) + "): the card has one data line each way");
        }
        break;
    default: return refuse("command byte " + hex2(p[0]));
    }
    // A packet that read nothing must not queue an empty answer, or it would complete a read with
    // 0 bytes.
    if (!answer.empty())
        answers_.push_back(std::move(answer));
    return true;
}

// Answers go to the reads in the order they were submitted, one packet each.
void Ch341aDevice::completeReads()
{
    for (auto& r : reads_) {
        if (answers_.empty())
            return;
        // Finished reads stay in the queue until they are freed, so they are stepped over.
        if (r->done)
            continue;
        std::vector<std::uint8_t>& a = answers_.front();
        r->done = true;
        // An answer too long for its read is lost whole: nothing is copied, actual stays 0, and
        // the packet still leaves the queue.
        if (a.size() > static_cast<std::size_t>(r->length)) {
            r->result = usb::kErrorOverflow;
        } else {
            std::copy(a.begin(), a.end(), r->data);
            r->actual = static_cast<int>(a.size());
        }
        answers_.pop_front();
    }
}

int Ch341aDevice::await(Transfer* t, int* actual)
{
    // One round trip covers everything sent since the last wait: three OUT transfers followed by
    // two waits count once, because the first wait clears the flag.
    if (sentSinceWait_ && !pinTripsSinceWait_)
        ++roundTrips_;
    sentSinceWait_ = false;
    pinTripsSinceWait_ = false;
    completeReads();
    // Packets run as they are sent, so no answer can arrive during the wait. Marking the read done
    // keeps later answers from going to it.
    if (!t->done) {
        t->done = true;
        t->result = usb::kErrorTimeout; // nothing to send within the timeout
    }
    *actual = t->actual;
    return t->result;
}

// Pins not driven read high (the chip's pull-ups).
std::uint8_t Ch341aDevice::effectivePins() const
{
    // With outputs D0-D5, latch 0x20 and directions 0x29 give 0x20 | 0x16 = 0x36: chip select and
    // clock driven low, MOSI driven high, the rest pulled up.
    return static_cast<std::uint8_t>((latch_ & dir_) | (~dir_ & chip::kOutputs));
}

bool Ch341aDevice::setPins(std::uint8_t latch, std::uint8_t dir)
{
    // Taken before the update, because a direction change alone can be an edge: releasing a clock
    // that was held low lets it rise.
    const std::uint8_t before = effectivePins();
    latch_ = latch;
    dir_ = dir;
    return pinChange(before, effectivePins());
}

void Ch341aDevice::writeLines(std::uint8_t lines)
{
    card_.writeData(lines);
    // Must follow each write to the line front, as toBytes() and pinChange() judge the card's chip
    // select by it.
    linesWritten_ = lines;
}

void Ch341aDevice::flushPending()
{
    if (pendingLines_)
        writeLines(*pendingLines_);
    pendingLines_.reset();
}

// A change of chip select or MOSI alone waits until the next clock edge or
// pin read shows which front the card is on; a clock edge drives the line front.
bool Ch341aDevice::pinChange(std::uint8_t before, std::uint8_t after)
{
    // A new level on a pin that is not driven ends here, since the card would not see it.
    if (before == after)
        return true;
    const bool clock = (before ^ after) & chip::kSck;
    if (clock) {
        clocked_ = true;
        if (after & chip::kSck)
            ++rises_;
        if (!toLines())
            return false;
        // The waiting change goes out before the edge, so chip select and MOSI are settled when
        // the card sees the clock move.
        flushPending();
        writeLines(linesOf(after));
        return true;
    }
    if (front_ == Front::bytes) {
        // On the byte front chip select acts at once, and low means selected. A MOSI change alone
        // is dropped, since whole bytes carry the data there.
        if ((before ^ after) & chip::kCs) {
            byteSelected_ = !(after & chip::kCs);
            if (byteSelected_)
                card_.select();
            else
                card_.deselect();
        }
        return true;
    }
    // Two chip-select changes in a row: the first reaches the card before the second.
    const std::uint8_t lines = linesOf(after);
    // If the card last got high, low is waiting and high comes now, the low is written first;
    // otherwise the card would never see the pulse. Other changes just replace the waiting value,
    // which holds all the lines.
    if (pendingLines_ && ((*pendingLines_ ^ linesWritten_) & mmc::pins::kChipSelect) &&
        ((lines ^ *pendingLines_) & mmc::pins::kChipSelect))
        flushPending();
    pendingLines_ = lines;
    return true;
}

std::optional<std::uint8_t> Ch341aDevice::readPins()
{
    // Reading a pin commits the card to the line front, just as a clock edge does.
    if (!toLines())
        return std::nullopt;
    // The card must have the latest chip select and MOSI before its MISO is sampled.
    flushPending();
    const bool miso = card_.readStatus() & mmc::pins::kMiso;
    // D6 is an input with nothing on it: pulled up.
    return static_cast<std::uint8_t>(effectivePins() | 0x40 | (miso ? chip::kMiso : 0));
}

bool Ch341aDevice::toLines()
{
    if (front_ == Front::lines)
        return true;
    if (byteSelected_)
        return refuse("pin steps clock a card the SPI stream left selected");
    front_ = Front::lines;
    return true;
}

bool Ch341aDevice::toBytes()
{
    if (front_ == Front::bytes)
        return true;
    // Looks at what the line front was given, not at what is pending: a select that is still
    // waiting has clocked nothing and may go to the byte front.
    if (!(linesWritten_ & mmc::pins::kChipSelect))
        return refuse("the SPI stream clocks a card that pin steps left selected");
    front_ = Front::bytes;
    pendingLines_.reset(); // no clock edge came after them: the line front never needs them
    // The usual path for a command: pin steps lower chip select, the change waits, and the first
    // stream packet selects the card here.
    byteSelected_ = !(effectivePins() & chip::kCs);
    if (byteSelected_)
        card_.select();
    return true;
}

namespace {

// The backend over the device; --stats comes from the device's model.
class SimCh341a final : public ForwardingTransport {
public:
    // device_ must be declared before inner_, because opening the backend already uses the
    // device's call table.
    explicit SimCh341a(const sim::SimOptions& options)
        : device_(std::make_unique<Ch341aDevice>(options)),
          inner_(ch341a::openCh341a({}, device_->calls(), options.speed, options.autoSpeed))
    {
        forwardTo(inner_.get());
    }

    std::string describe() const override { return "sim via ch341a"; }
    bool modelledTime() const override { return true; }
    // The device supplies the modelled costs, but chip-select changes are taken from the backend,
    // as the device does not count them.
    TransportStats stats() const override
    {
        TransportStats s = device_->counted();
        s.csChanges = inner_->stats().csChanges;
        return s;
    }

private:
    std::unique_ptr<Ch341aDevice> device_; // outlives the backend, which flushes into it on close
    std::unique_ptr<SpiTransport> inner_;
};

} // namespace

std::unique_ptr<SpiTransport> openSimCh341a(const sim::SimOptions& options)
{
    return std::make_unique<SimCh341a>(options);
}

} // namespace mmc::emul
