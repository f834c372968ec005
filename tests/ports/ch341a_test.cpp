// The CH341A backend through its injected libusb calls: the packets it
// sends for a command frame, a block read and the pin-step start-up, the
// bit order both ways, the reads it keeps in flight, and every sentence it
// gives when the programmer cannot be used.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mmcbench/ch341a.h"
#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"

namespace {

using namespace mmc::ch341a;
using Bytes = std::vector<std::uint8_t>;

// The fake starts with its pins at this level, so chip select already counts as high before any
// pin packet has been run.
constexpr std::uint8_t kRest = 0x37; // all of D0-D5 high but SCK

// A stand-in for libusb and the chip: it records what the backend sends,
// answers SPI packets and pin reads from a script of card bytes, keeps
// track of what is open and in flight, and fails where a test says.
struct FakeUsb {
    // One submitted read. The fake owns this record from submitBulk until freeTransfer erases it,
    // whether or not an answer has come; data points into the backend's own buffer, which must
    // stay valid until complete() has filled it.
    struct Transfer {
        std::uint8_t* data = nullptr;
        int length = 0;
        bool done = false;
        int actual = 0;
    };

    // Faults: the return code of each call (0: works).
    int initRc = 0, devicesRc = 0, openRc = 0, activeRc = 0, detachRc = 0, claimRc = 0;
    int submitRc = 0, outRc = 0, awaitRc = 0;
    int outSent = -1;         // >= 0: an OUT transfer takes only this many bytes
    int inShort = -1;         // >= 0: every answer has only this many bytes
    std::size_t faultsAfter = 0; // transfer faults start after this many OUT transfers (0: at once)
    std::vector<UsbDeviceId> list{{1, 7, 0x1A86, 0x5512}};

    // What happened.
    int contexts = 0, handles = 0, claimed = 0, detached = 0; // detached: net of attached again
    std::vector<Bytes> outs;             // every OUT transfer
    std::vector<std::size_t> readsAtOut; // reads in flight as each OUT transfer went
    std::size_t submitted = 0;
    std::vector<std::unique_ptr<Transfer>> reads;
    std::deque<Bytes> answers;

    // The card: bytes it sends (MSB first, 0xFF once the script ends) and
    // bytes it takes with chip select low, by either path.
    std::deque<std::uint8_t> card;
    // Bytes from the SPI stream and bytes clocked by pin steps land here alike, so one test can
    // compare either path with what it meant to send. Those clocked with chip select high are only
    // counted, below.
    Bytes taken;
    std::size_t takenDeselected = 0;
    std::uint8_t pins = kRest;
    // The chip's time: about 0.75 us a pin step (flashrom measured three at
    // 2.25 us), plus the delays asked for; the shortest clock phase seen.
    double us = 0, lastEdge = -1e9, shortestPhase = 1e9;
    // These four outlive a packet on purpose. A pin packet holds 30 steps at most and a byte takes
    // 32 or 40, so the bits of one byte are spread over two packets or more and the shifting must
    // carry on where the last packet stopped.
    unsigned bitsIn = 0, bitsOut = 0;
    std::uint8_t shiftIn = 0, shiftOut = 0;

    // Only the transfer calls ask this; the return codes for opening, detaching and claiming act
    // at once. With faultsAfter at 1 the opening's single OUT transfer still sees an empty outs
    // and works, and every transfer call after it meets the fault.
    bool faulting() const { return outs.size() >= faultsAfter; }

    std::uint8_t nextCard()
    {
        if (card.empty())
            return 0xFF;
        const std::uint8_t b = card.front();
        card.pop_front();
        return b;
    }
    // Judged by the pins at the moment the byte is complete, so a chip select packet counts only
    // for the bytes that run after it.
    void take(std::uint8_t b)
    {
        if (pins & chip::kCs)
            ++takenDeselected;
        else
            taken.push_back(b);
    }

    // Plays one packet of at most 32 bytes. A stream packet answers one byte for each byte sent, a
    // pin packet one byte for each pin read, and other packets, such as the I2C one that sets the
    // mode, answer nothing.
    void runPacket(const std::uint8_t* p, std::size_t n)
    {
        Bytes answer;
        if (p[0] == chip::kSpiStream) {
            // Every streamed byte takes one from the card's script, even with chip select high or
            // when the backend throws the answer away. A test that scripts answers must count
            // those bytes too.
            for (std::size_t i = 1; i < n; ++i) {
                take(mirrored(p[i]));
                answer.push_back(mirrored(nextCard()));
            }
        } else if (p[0] == chip::kUioStream) {
            for (std::size_t i = 1; i < n && p[i] != chip::kUioEnd; ++i) {
                us += 0.75;
                // A delay step costs its low six bits in microseconds on top of the 0.75 of any
                // step: a delay of 2 moves the clock on by 2.75.
                if ((p[i] & 0xC0) == chip::kUioDelay)
                    us += p[i] & 0x3F;
                // Compares the step with the levels before it, so this has to come before pins is
                // updated further down. The first edge is measured from -1e9 and therefore cannot
                // become the shortest phase.
                if ((p[i] & 0xC0) == chip::kUioOut && ((p[i] ^ pins) & chip::kSck)) {
                    shortestPhase = std::min(shortestPhase, us - lastEdge);
                    lastEdge = us;
                }
                if (p[i] == chip::kUioIn) {
                    // A new card byte is fetched only at the first of eight pin reads. Bytes
                    // clocked without pin reads leave the script alone, unlike on the stream path.
                    if (bitsOut == 0)
                        shiftOut = nextCard();
                    // The card's bit is bit 7 of the answer and the low six bits repeat the pin
                    // levels. For a card byte of 0x01 the first seven reads have bit 7 clear and
                    // the eighth has it set.
                    answer.push_back(static_cast<std::uint8_t>((shiftOut & 0x80) ? 0xC0 | pins : 0x40 | pins));
                    shiftOut = static_cast<std::uint8_t>(shiftOut << 1);
                    bitsOut = (bitsOut + 1) % 8;
                } else if ((p[i] & 0xC0) == chip::kUioOut) {
                    const auto now = static_cast<std::uint8_t>(p[i] & 0x3F);
                    // The card samples on the rising edge and takes MOSI from the same step that
                    // raises SCK. shiftIn needs no clearing between bytes, since eight shifts push
                    // the old bits out.
                    if ((now & chip::kSck) && !(pins & chip::kSck)) {
                        shiftIn = static_cast<std::uint8_t>(shiftIn << 1 | ((now & chip::kMosi) ? 1 : 0));
                        // Set before take() below, which reads chip select from pins.
                        pins = now;
                        if (++bitsIn == 8) {
                            bitsIn = 0;
                            take(shiftIn);
                        }
                    }
                    pins = now;
                }
            }
        }
        // An empty answer is not queued. A read submitted for a packet that answers nothing would
        // therefore take the answer of a later packet, or stay unfinished.
        if (!answer.empty())
            answers.push_back(answer);
    }
    // Hands the oldest answers to the oldest unfinished reads, one each. Only an OUT transfer
    // calls this, so a read submitted after the last of them stays unfinished and awaitTransfer
    // reports a timeout.
    void complete()
    {
        for (auto& r : reads) {
            if (r->done || answers.empty())
                continue;
            Bytes a = answers.front();
            answers.pop_front();
            // Cuts the answer but never pads it. Uncut, it has at most 31 bytes, one for each byte
            // after the packet's command, so it fits the 32-byte reads that submitBulk expects.
            if (inShort >= 0 && faulting())
                a.resize(std::min<std::size_t>(a.size(), static_cast<std::size_t>(inShort)));
            std::copy(a.begin(), a.end(), r->data);
            r->actual = static_cast<int>(a.size());
            r->done = true;
        }
    }
    // Counts reads not yet freed, finished ones included, so zero proves that the backend gave
    // every transfer back.
    std::size_t inFlight() const { return reads.size(); }

    // The returned functions keep a pointer to this object, so it must stay in place and outlive
    // the transport. The tests declare the fake before the transport, or hold it in the fixture,
    // and so the closing calls still find it.
    UsbCalls calls()
    {
        UsbCalls c;
        c.init = [this](UsbContext** out) {
            // A call that fails leaves the counters alone, here and in open, detach and claim. If
            // the backend cleaned up something it never got, the counter would end below zero and
            // the test would see it.
            if (initRc)
                return initRc;
            ++contexts;
            *out = reinterpret_cast<UsbContext*>(this);
            return 0;
        };
        c.exit = [this](UsbContext*) { --contexts; };
        c.devices = [this](UsbContext*, std::vector<UsbDeviceId>& out) {
            out = list;
            return devicesRc;
        };
        // The bus and address are ignored: any place opens. Which device was chosen shows only in
        // the error sentences.
        c.open = [this](UsbContext*, std::uint8_t, std::uint8_t, UsbHandle** out) {
            if (openRc)
                return openRc;
            ++handles;
            *out = reinterpret_cast<UsbHandle*>(this);
            return 0;
        };
        // As in libusb, 1 means a driver is bound, 0 that none is, and a negative value that the
        // question itself failed.
        c.kernelDriverActive = [this](UsbHandle*, int) { return activeRc; };
        c.detachKernelDriver = [this](UsbHandle*, int) {
            if (!detachRc)
                ++detached;
            return detachRc;
        };
        c.attachKernelDriver = [this](UsbHandle*, int) {
            EXPECT_EQ(claimed, 0) << "the driver goes back after the release";
            EXPECT_GT(handles, 0) << "and before the close";
            --detached;
            return 0;
        };
        c.claimInterface = [this](UsbHandle*, int) {
            if (!claimRc)
                ++claimed;
            return claimRc;
        };
        c.releaseInterface = [this](UsbHandle*, int) {
            --claimed;
            return 0;
        };
        c.close = [this](UsbHandle*) { --handles; };
        c.bulkTransfer = [this](UsbHandle*, std::uint8_t endpoint, std::uint8_t* data, int length, int* sent,
                                unsigned) {
            EXPECT_EQ(endpoint, chip::kEndpointOut);
            // A failing write is not recorded and leaves the sent count untouched; none of its
            // packets reach the chip.
            if (faulting() && outRc)
                return outRc;
            *sent = faulting() && outSent >= 0 ? outSent : length;
            // With outSent set only the reported count is short. The whole transfer is still
            // recorded and played, so the backend can notice the fault by that count alone.
            outs.emplace_back(data, data + length);
            readsAtOut.push_back(inFlight());
            // Splits the transfer as the bus would: 49 bytes run as a packet of 32 and one of 17.
            // The answers are handed out only after the last packet has run.
            for (int at = 0; at < length; at += 32)
                runPacket(data + at, std::min(32, length - at));
            complete();
            return 0;
        };
        c.submitBulk = [this](UsbHandle*, std::uint8_t endpoint, std::uint8_t* data, int length, unsigned,
                              UsbTransfer** out) {
            EXPECT_EQ(endpoint, chip::kEndpointIn);
            EXPECT_EQ(length, 32);
            if (faulting() && submitRc)
                return submitRc;
            ++submitted;
            // Held by pointer because the backend keeps the record's address as its transfer
            // handle; growing the vector moves the pointers and not the records.
            reads.push_back(std::make_unique<Transfer>());
            reads.back()->data = data;
            reads.back()->length = length;
            *out = reinterpret_cast<UsbTransfer*>(reads.back().get());
            return 0;
        };
        c.awaitTransfer = [this](UsbContext*, UsbTransfer* t, int* actual) {
            if (faulting() && awaitRc)
                return awaitRc;
            auto* r = reinterpret_cast<Transfer*>(t);
            // There is no waiting here. Nothing but another OUT transfer could finish this read,
            // so an unfinished one is a timeout at once.
            if (!r->done)
                return usb::kErrorTimeout;
            *actual = r->actual;
            return 0;
        };
        c.freeTransfer = [this](UsbContext*, UsbTransfer* t) {
            std::erase_if(reads, [&](const auto& r) { return r.get() == reinterpret_cast<Transfer*>(t); });
        };
        c.errorName = [](int code) -> const char* {
            switch (code) {
            case usb::kErrorIo: return "LIBUSB_ERROR_IO";
            case usb::kErrorAccess: return "LIBUSB_ERROR_ACCESS";
            case usb::kErrorNoDevice: return "LIBUSB_ERROR_NO_DEVICE";
            case usb::kErrorBusy: return "LIBUSB_ERROR_BUSY";
            case usb::kErrorTimeout: return "LIBUSB_ERROR_TIMEOUT";
            case usb::kErrorPipe: return "LIBUSB_ERROR_PIPE";
            default: return "LIBUSB_ERROR_OTHER";
            }
        };
        return c;
    }
};

// The 32-byte packets of one OUT transfer.
std::vector<Bytes> packetsOf(const Bytes& transfer)
{
    std::vector<Bytes> packets;
    // Only the last packet can be shorter than 32 bytes, and an empty transfer gives no packets.
    for (std::size_t at = 0; at < transfer.size(); at += 32)
        packets.emplace_back(transfer.begin() + static_cast<std::ptrdiff_t>(at),
                             transfer.begin() + static_cast<std::ptrdiff_t>(std::min(at + 32, transfer.size())));
    return packets;
}

// A pin packet: 0xAB, the steps, the end mark, zeros to 32 bytes.
Bytes pinPacket(const Bytes& steps)
{
    // Takes at most 30 steps: with the command in front and the end mark behind, that fills all 32
    // bytes, and more would write past the end.
    Bytes p(32, 0);
    p[0] = chip::kUioStream;
    std::copy(steps.begin(), steps.end(), p.begin() + 1);
    p[1 + steps.size()] = chip::kUioEnd;
    return p;
}

// Left unpadded, because each byte after the command clocks the card. To match a single packet,
// cardBytes may have at most 31 bytes.
Bytes streamPacket(const Bytes& cardBytes)
{
    Bytes p{chip::kSpiStream};
    for (auto b : cardBytes)
        p.push_back(mirrored(b));
    return p;
}

class Ch341a : public testing::Test {
protected:
    // Forgets the traffic of the opening so that tests count from zero. What is open or claimed
    // stays counted, and so do the transport's own statistics, which still include the opening's
    // transfer.
    std::unique_ptr<mmc::SpiTransport> open(std::uint32_t ceiling = 0)
    {
        auto t = openCh341a({}, usb.calls(), ceiling);
        usb.outs.clear();
        usb.readsAtOut.clear();
        usb.submitted = 0;
        return t;
    }
    // After start-up: the SPI stream.
    std::unique_ptr<mmc::SpiTransport> openFast()
    {
        // 25 MHz lies above the stream's own clock, so the backend leaves the pin steps it opened
        // with.
        auto t = open();
        t->setClock(25'000'000);
        return t;
    }
    FakeUsb usb;
};

TEST_F(Ch341a, OpeningSetsSingleIoAndRestingPins)
{
    // Opened directly and not through the fixture's open(), which would clear the very packets
    // checked here.
    auto t = openCh341a({}, usb.calls());
    ASSERT_EQ(usb.outs.size(), 1u);
    Bytes mode{chip::kI2cStream, chip::kI2cSet | 0x01, chip::kI2cEnd};
    // Filled up to 32 bytes so that the pin packet after it starts on a packet boundary.
    mode.resize(32, 0);
    // Levels before directions: chip select is high once it drives.
    EXPECT_EQ(packetsOf(usb.outs[0]),
              (std::vector<Bytes>{mode, pinPacket({chip::kUioOut | kRest, chip::kUioDir | chip::kOutputs})}));
    EXPECT_EQ(usb.claimed, 1);
    t.reset();
    // Closing leaves D0-D5 as inputs, as it found them.
    EXPECT_EQ(packetsOf(usb.outs.back()), (std::vector<Bytes>{pinPacket({chip::kUioDir})}));
    EXPECT_EQ(usb.claimed, 0);
    EXPECT_EQ(usb.handles, 0);
    EXPECT_EQ(usb.contexts, 0);
}

TEST_F(Ch341a, MirrorsEveryByte)
{
    struct Case {
        std::uint8_t in, out;
    };
    // For example 0x95 is 1001 0101, which read backwards is 1010 1001, or 0xA9. None of the first
    // five pairs mirrors to itself except 0x00, so a mirror that did nothing would fail.
    const Case cases[] = {{0x00, 0x00}, {0x01, 0x80}, {0x40, 0x02}, {0x95, 0xA9}, {0x87, 0xE1}, {0xFE, 0x7F}, {0xFF, 0xFF}};
    for (const Case& c : cases) {
        EXPECT_EQ(mirrored(c.in), c.out) << int(c.in);
        EXPECT_EQ(mirrored(c.out), c.in) << int(c.out);
    }
}

TEST_F(Ch341a, CommandFrameIsOneStreamPacketAfterChipSelect)
{
    auto t = openFast();
    const Bytes frame{0x40, 0x00, 0x00, 0x00, 0x00, 0x95, 0xFF, 0xFF}; // CMD0 and two fill bytes
    // One card byte for each of the eight bytes sent, as SPI moves both ways at once: the 0x01
    // answer arrives with the second fill byte.
    usb.card = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    t->select();
    Bytes in(frame.size());
    t->exchange(frame.data(), in.data(), frame.size());

    // Chip select waited in the queue and went along with the frame: 32 bytes of pin packet and 9
    // of stream in a single transfer.
    ASSERT_EQ(usb.outs.size(), 1u);
    EXPECT_EQ(packetsOf(usb.outs[0]),
              (std::vector<Bytes>{pinPacket({chip::kUioOut | (kRest & ~chip::kCs)}), streamPacket(frame)}));
    // Sent mirrored, answered mirrored, handed back as the card sent it.
    EXPECT_EQ(usb.taken, frame);
    EXPECT_EQ(in, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    EXPECT_EQ(t->stats().roundTrips, 1u);
}

TEST_F(Ch341a, BytesWithoutAnAnswerWaitForTheNextThatHasOne)
{
    auto t = openFast();
    const Bytes fill(2, 0xFF);
    t->exchange(fill.data(), nullptr, fill.size());
    t->deselect();
    t->exchange(fill.data(), nullptr, fill.size());
    // Neither a byte without an answer buffer nor a chip select change reaches USB by itself.
    EXPECT_TRUE(usb.outs.empty());
    t->select();
    std::uint8_t r1 = 0;
    t->exchange(fill.data(), &r1, 1);
    // A short stream packet ends its OUT transfer; all three go before any answer is awaited.
    ASSERT_EQ(usb.outs.size(), 3u);
    EXPECT_EQ(packetsOf(usb.outs[0]), std::vector<Bytes>{streamPacket(fill)});
    EXPECT_EQ(packetsOf(usb.outs[1]), (std::vector<Bytes>{pinPacket({chip::kUioOut | kRest}), streamPacket(fill)}));
    EXPECT_EQ(packetsOf(usb.outs[2]),
              (std::vector<Bytes>{pinPacket({chip::kUioOut | (kRest & ~chip::kCs)}), streamPacket({0xFF})}));
    EXPECT_EQ(usb.readsAtOut, (std::vector<std::size_t>{3, 3, 3}));
    EXPECT_EQ(usb.submitted, 3u); // every stream packet is answered, wanted or not
    EXPECT_EQ(t->stats().roundTrips, 1u);
    // Only the last exchange ran with chip select low, and it sent one of the two fill bytes. The
    // other four went out while it was high, the first pair because the opening had left it so.
    EXPECT_EQ(usb.taken, Bytes{0xFF});
    EXPECT_EQ(usb.takenDeselected, 4u);

    // Closing sends what is still queued, then every pin an input.
    t->deselect();
    t.reset();
    ASSERT_EQ(usb.outs.size(), 4u);
    EXPECT_EQ(packetsOf(usb.outs[3]), std::vector<Bytes>{pinPacket({chip::kUioOut | kRest, chip::kUioDir})});
}

TEST_F(Ch341a, BlockReadIsOneRoundTripWithEveryReadInFlight)
{
    auto t = openFast();
    // CMD17 frame, then R1, token, 512 bytes and CRC16 within 530 fill bytes.
    Bytes out{0x51, 0x00, 0x00, 0x02, 0x00, 0xFF};
    out.resize(6 + 530, 0xFF);
    // The script lines up with in[]: six bytes during the frame and one of waiting, R1 at index 7,
    // the token at 8 and data byte i at 9 + i.
    usb.card.assign(7, 0xFF);
    usb.card.push_back(0x00);
    usb.card.push_back(0xFE);
    for (int i = 0; i < 514; ++i)
        usb.card.push_back(static_cast<std::uint8_t>(i * 7));
    t->select();
    Bytes in(out.size());
    t->exchange(out.data(), in.data(), out.size());

    ASSERT_EQ(usb.outs.size(), 1u);
    const auto packets = packetsOf(usb.outs[0]);
    ASSERT_EQ(packets.size(), 1u + (536 + 30) / 31); // chip select, then 17 full stream packets and a short one
    // 536 is 17 times 31 plus 9, so the last packet has the command and 9 bytes.
    EXPECT_EQ(packets.back().size(), 1u + 536 % 31);
    EXPECT_EQ(usb.readsAtOut, std::vector<std::size_t>{18}); // all submitted before the packets go
    // One fewer than the packets sent: the chip select packet has no answer, so no read is
    // submitted for it.
    EXPECT_EQ(usb.submitted, 18u);
    EXPECT_EQ(usb.inFlight(), 0u); // and freed
    EXPECT_EQ(in[8], 0xFE);
    EXPECT_EQ(in[9 + 100], static_cast<std::uint8_t>(100 * 7));
    EXPECT_EQ(t->stats().roundTrips, 1u);
}

TEST_F(Ch341a, LongExchangesKeepAHundredAndTwentyEightReadsInFlight)
{
    auto t = openFast();
    const Bytes out(31 * 300, 0xFF);
    Bytes in(out.size());
    t->exchange(out.data(), in.data(), out.size());
    // 300 packets: two batches of 128, one of 44.
    EXPECT_EQ(usb.readsAtOut, (std::vector<std::size_t>{128, 128, 44}));
    // The batches above show 44 and not 300 at the end because each batch is collected and freed
    // before the next is submitted.
    EXPECT_EQ(usb.submitted, 300u);
    EXPECT_EQ(t->stats().roundTrips, 3u);
    // 300 reads and 3 OUT transfers make 303.
    EXPECT_EQ(t->stats().calls, 303u + 1u); // the opening's OUT transfer counts too
}

// The pin steps as the card sees them: what it took with chip select low,
// what it was clocked with chip select high, and what came back.
TEST_F(Ch341a, StartUpClocksBytesWithPinSteps)
{
    auto t = open();
    EXPECT_EQ(t->setClock(mmc::kStartupClockHz), kPinStepHz);
    EXPECT_EQ(t->readAhead(), kPinReadAhead);
    const Bytes fill(10, 0xFF);
    t->deselect();
    t->exchange(fill.data(), nullptr, fill.size()); // 80 clocks with chip select high
    t->select();
    const Bytes cmd0{0x40, 0x00, 0x00, 0x00, 0x00, 0x95};
    t->exchange(cmd0.data(), nullptr, cmd0.size());
    // The script can be set this late because nothing has been sent yet, and the queued bytes,
    // having no pin reads, would not use it up anyway.
    usb.card = {0xFF, 0x01};
    Bytes in(2);
    const Bytes two(2, 0xFF);
    t->exchange(two.data(), in.data(), two.size());

    EXPECT_EQ(usb.takenDeselected, 10u);
    EXPECT_EQ(usb.taken, (Bytes{0x40, 0x00, 0x00, 0x00, 0x00, 0x95, 0xFF, 0xFF}));
    EXPECT_EQ(in, (Bytes{0xFF, 0x01}));
    EXPECT_EQ(usb.pins & chip::kSck, 0); // SCK rests low

    // One OUT transfer of pin packets, each full of steps but the last, each
    // ended by its mark; a read for every packet with pin reads in it.
    ASSERT_EQ(usb.outs.size(), 1u);
    const auto packets = packetsOf(usb.outs[0]);
    std::size_t reads = 0, answered = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        ASSERT_EQ(p.size(), 32u);
        ASSERT_EQ(p[0], chip::kUioStream);
        // The search starts behind the command byte; everything between it and the first end mark
        // is a step.
        const auto end = std::find(p.begin() + 1, p.end(), chip::kUioEnd);
        ASSERT_NE(end, p.end());
        EXPECT_TRUE(std::all_of(end + 1, p.end(), [](auto b) { return b == 0; }));
        if (i + 1 < packets.size()) {
            // The end mark at index 31 leaves indexes 1 to 30 for steps, so no packet but the last
            // wastes room.
            EXPECT_EQ(end - p.begin(), 31) << "packet " << i << " is not full";
        }
        const auto n = static_cast<std::size_t>(std::count(p.begin() + 1, end, chip::kUioIn));
        reads += n;
        answered += n != 0;
    }
    EXPECT_EQ(reads, 16u); // eight pin reads per answered byte
    // 18 bytes at 32 or 40 steps each: about twenty packets, not one per bit.
    EXPECT_LE(packets.size(), 21u);
    // Packets without a pin read answer nothing, so a read for one of them would never be
    // satisfied.
    EXPECT_EQ(usb.submitted, answered);
    EXPECT_EQ(t->stats().roundTrips, 1u);
    // Both clock phases at least 1.25 us: 400 kHz at most.
    EXPECT_GE(usb.shortestPhase, 1.25);
}

TEST_F(Ch341a, ClockChoosesPinStepsOrTheStream)
{
    struct Case {
        std::uint32_t ceiling, asked, taken;
        std::size_t readAhead;
    };
    // A ceiling of 0 means none. The clock taken must not exceed the clock asked for or the
    // ceiling, so 1 MHz falls back to pin steps while 1.5 MHz is enough for the stream.
    const Case cases[] = {
        {0, 400'000, kPinStepHz, kPinReadAhead},
        {0, 1'000'000, kPinStepHz, kPinReadAhead}, // the stream would run faster than asked
        {0, 1'500'000, chip::kStreamHz, kStreamReadAhead},
        {0, 25'000'000, chip::kStreamHz, kStreamReadAhead},
        {400'000, 25'000'000, kPinStepHz, kPinReadAhead}, // speed= below the stream
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ceiling) + " " + std::to_string(c.asked));
        FakeUsb fresh;
        auto t = openCh341a({}, fresh.calls(), c.ceiling);
        EXPECT_EQ(t->targetClockHz(), c.ceiling ? c.ceiling : chip::kStreamHz);
        EXPECT_EQ(t->setClock(c.asked), c.taken);
        EXPECT_EQ(t->clockHz(), c.taken);
        EXPECT_EQ(t->readAhead(), c.readAhead);
    }
}

TEST(Ch341aChoice, ReadsBusAndAddress)
{
    EXPECT_EQ(parseChoice(""), Choice{});
    EXPECT_EQ(parseChoice(":1:7"), (Choice{false, 1, 7}));
    // Leading zeros, as lsusb prints them, do not make the number octal: 012 is 12.
    EXPECT_EQ(parseChoice(":003:012"), (Choice{false, 3, 12}));
    // Both numbers are required, with nothing behind them, and must fit in a byte without a sign:
    // 256 and -1 are refused.
    for (const char* bad : {":", ":1", ":1:", ":1:7:", ":x:7", ":1:256", ":-1:2", "1:7"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseChoice(bad), mmc::PortTextError);
    }
}

// Every refusal at the start: one sentence, the device closed again.
TEST(Ch341aErrors, OpeningNamesWhatToDo)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below capture nothing and act only on the fake
        // they are given.
        void (*fault)(FakeUsb&);
        Choice choice;
        const char* sentence;
    };
    const Case cases[] = {
        {"libusb", [](FakeUsb& u) { u.initRc = usb::kErrorIo; }, {},
         "libusb cannot start (LIBUSB_ERROR_IO): check that this system has USB and that /dev/bus/usb is mounted."},
        {"no list", [](FakeUsb& u) { u.devicesRc = usb::kErrorIo; }, {},
         "Cannot list the USB devices (LIBUSB_ERROR_IO): check that /dev/bus/usb is readable."},
        {"none", [](FakeUsb& u) { u.list = {{1, 2, 0x1D6B, 0x0002}}; }, {},
         "No CH341A (USB 1a86:5512) is plugged in, nor any other device of its maker WCH (1a86): plug the "
         "programmer in and check its cable (lsusb lists what the system sees)."},
        {"others", [](FakeUsb& u) { u.list = {{1, 5, 0x1A86, 0x5523}, {2, 3, 0x1A86, 0x7523}}; }, {},
         "No CH341A (USB 1a86:5512) is plugged in, only other WCH devices (1a86:5523 at bus 1 address 5, 1a86:7523 "
         "at bus 2 address 3): plug the programmer in, with its mode jumper on SPI/I2C if it has one (a CH341A in "
         "serial mode shows as 1a86:5523)."},
        {"no such place", [](FakeUsb&) {}, {false, 2, 9},
         "There is no USB device at bus 2 address 9: name the CH341A's bus and address as lsusb shows them, or "
         "leave them out to take the first CH341A."},
        {"another device", [](FakeUsb& u) { u.list.push_back({2, 9, 0x0403, 0x6014}); }, {false, 2, 9},
         "The USB device at bus 2 address 9 is 0403:6014, not a CH341A (1a86:5512): name the CH341A's bus and "
         "address as lsusb shows them."},
        {"permission", [](FakeUsb& u) { u.openRc = usb::kErrorAccess; }, {},
         "No permission to open the CH341A at bus 1 address 7: install the package's udev rule 60-mmc-bench.rules "
         "(it gives uaccess to 1a86:5512) in /usr/lib/udev/rules.d, then unplug and replug the programmer."},
        {"open", [](FakeUsb& u) { u.openRc = usb::kErrorIo; }, {false, 1, 7},
         "Cannot open the CH341A at bus 1 address 7 (LIBUSB_ERROR_IO): unplug and replug it, then try again."},
        {"kernel driver", [](FakeUsb& u) { u.activeRc = 1; u.detachRc = usb::kErrorAccess; }, {},
         "The kernel driver holding the CH341A at bus 1 address 7 (spi-ch341 in newer kernels) cannot be detached "
         "(LIBUSB_ERROR_ACCESS): unload it with 'sudo rmmod spi_ch341', then try again."},
        {"driver query", [](FakeUsb& u) { u.activeRc = usb::kErrorNoDevice; }, {},
         "Cannot ask whether a kernel driver holds the CH341A at bus 1 address 7 (LIBUSB_ERROR_NO_DEVICE): unplug "
         "and replug it, then try again."},
        {"busy", [](FakeUsb& u) { u.claimRc = usb::kErrorBusy; }, {},
         "The CH341A at bus 1 address 7 is in use by another program or by the kernel's spi-ch341 driver (its "
         "interface is claimed): close flashrom or any other program using it, or run 'sudo rmmod spi_ch341', then "
         "try again."},
        {"busy after detaching", [](FakeUsb& u) { u.activeRc = 1; u.claimRc = usb::kErrorBusy; }, {},
         "The CH341A at bus 1 address 7 is in use by another program or by the kernel's spi-ch341 driver (its "
         "interface is claimed): close flashrom or any other program using it, or run 'sudo rmmod spi_ch341', then "
         "try again."},
        {"claim", [](FakeUsb& u) { u.claimRc = usb::kErrorIo; }, {},
         "Cannot claim the CH341A at bus 1 address 7 (LIBUSB_ERROR_IO): unplug and replug it, then try again."},
        {"set-up write", [](FakeUsb& u) { u.outRc = usb::kErrorTimeout; }, {},
         "Writing to the CH341A at bus 1 address 7 failed (LIBUSB_ERROR_TIMEOUT): check the programmer's cable and "
         "the card's wiring, then press init MMC again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsb u;
        c.fault(u);
        std::string message;
        try {
            // An opening that wrongly succeeds leaves message empty, so the comparison below fails
            // for it as well.
            openCh341a(c.choice, u.calls());
        } catch (const mmc::PortError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.sentence);
        EXPECT_EQ(u.handles, 0);
        EXPECT_EQ(u.contexts, 0);
        EXPECT_EQ(u.claimed, 0);
        // Both ways of going wrong show: a driver left off gives 1, and attaching one whose
        // detaching had failed gives -1.
        EXPECT_EQ(u.detached, 0) << "a detached driver is attached again";
    }
}

TEST(Ch341aErrors, KernelDriverIsDetachedFirstAndAttachedAgainOnClose)
{
    FakeUsb u;
    u.activeRc = 1;
    auto t = openCh341a({}, u.calls());
    EXPECT_EQ(u.detached, 1);
    EXPECT_EQ(u.claimed, 1);
    // The fake's attach function checks the order while this runs: interface released, driver
    // attached, device closed.
    t.reset();
    EXPECT_EQ(u.detached, 0);
    EXPECT_EQ(u.handles, 0);
}

// Mid-run: the failed or short transfer, with libusb's name for it.
TEST(Ch341aErrors, TransfersThatFailMidRunNameTheError)
{
    // Each exchange sends a 32-byte chip select packet and a stream packet of 1 + 16 bytes, which
    // is the 49 in the short write's sentence.
    struct Case {
        const char* name;
        void (*fault)(FakeUsb&);
        const char* sentence;
    };
    const Case cases[] = {
        {"write", [](FakeUsb& u) { u.outRc = usb::kErrorTimeout; },
         "Writing to the CH341A at bus 1 address 7 failed (LIBUSB_ERROR_TIMEOUT): check the programmer's cable and "
         "the card's wiring, then press init MMC again."},
        {"short write", [](FakeUsb& u) { u.outSent = 32; },
         "The CH341A at bus 1 address 7 took 32 of 49 bytes (a short USB transfer): check the programmer's cable and "
         "the card's wiring, then press init MMC again."},
        {"submit", [](FakeUsb& u) { u.submitRc = usb::kErrorIo; },
         "Reading from the CH341A at bus 1 address 7 failed (LIBUSB_ERROR_IO): check the programmer's cable and the "
         "card's wiring, then press init MMC again."},
        {"read", [](FakeUsb& u) { u.awaitRc = usb::kErrorPipe; },
         "Reading from the CH341A at bus 1 address 7 failed (LIBUSB_ERROR_PIPE): check the programmer's cable and "
         "the card's wiring, then press init MMC again."},
        {"short read", [](FakeUsb& u) { u.inShort = 3; },
         "The CH341A at bus 1 address 7 answered 3 of 16 bytes (a short USB transfer): check the programmer's cable "
         "and the card's wiring, then press init MMC again."},
        {"unplugged", [](FakeUsb& u) { u.awaitRc = usb::kErrorNoDevice; },
         "The CH341A at bus 1 address 7 is gone (LIBUSB_ERROR_NO_DEVICE): plug it in again and restart mmc-bench."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsb u;
        u.faultsAfter = 1; // the opening works
        auto t = openCh341a({}, u.calls());
        t->setClock(25'000'000);
        // The fault stays on until the end of the case, so the transport is also destroyed with
        // transfers failing, and its closing must not throw.
        c.fault(u);
        t->select();
        const Bytes out(16, 0xFF);
        Bytes in(out.size());
        std::string message;
        try {
            t->exchange(out.data(), in.data(), out.size());
        } catch (const mmc::PortError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.sentence);
        // Checked while the transport is still open, so the failed exchange itself must have freed
        // its reads and cannot leave them to the closing.
        EXPECT_EQ(u.inFlight(), 0u) << "reads left in flight";
    }
}

} // namespace
