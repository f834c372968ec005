// The emulated FT232H on its own: what its command processor answers to
// raw MPSSE bytes, when answers reach USB, chip select from ADBUS3, the
// clock from the divisor, a write that stalls; then the backend's real code
// on it, counting the same round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

#include "mmcbench/card.h"
#include "mmcbench/ft232h.h"
#include "mmcbench/sim_transport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using mmc::emul::Ft232h;

// The chip opened and in MPSSE mode, as the backend leaves it before its
// first command.
struct Chip {
    Chip() : chip(mmc::sim::SimOptions{}), calls(chip.calls())
    {
        EXPECT_EQ(calls.openString(calls.device, "d:001/004"), 0);
        EXPECT_EQ(calls.setBitmode(calls.device, 0, 0x02), 0);
    }
    int write(const Bytes& b) { return calls.writeData(calls.device, b.data(), static_cast<int>(b.size())); }
    Bytes read(std::size_t n = 4096)
    {
        Bytes b(n);
        const int got = calls.readData(calls.device, b.data(), static_cast<int>(n));
        b.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return b;
    }
    Ft232h chip;
    mmc::ftdi::Calls calls;
};

TEST(Ft232hEmulation, BadOpcodesAnsweredWithFaAndTheOpcodeOnSendImmediate)
{
    Chip c;
    ASSERT_EQ(c.write({0xAA, 0xAB}), 2);
    EXPECT_EQ(c.read(), Bytes{}) << "held until 0x87";
    ASSERT_EQ(c.write({0x87}), 1);
    EXPECT_EQ(c.read(), (Bytes{0xFA, 0xAA, 0xFA, 0xAB}));
    EXPECT_EQ(c.read(), Bytes{});
}

TEST(Ft232hEmulation, AnswersComeOnSendImmediateOrAFullBuffer)
{
    Chip c;
    // CS high, clocks idle: 16 fill bytes full duplex.
    Bytes cmd = {0x80, 0x08, 0x0B, 0x31, 0x0F, 0x00};
    cmd.insert(cmd.end(), 16, 0xFF);
    ASSERT_EQ(c.write(cmd), static_cast<int>(cmd.size()));
    EXPECT_EQ(c.read().size(), 0u);
    c.write({0x87});
    EXPECT_EQ(c.read(), Bytes(16, 0xFF)) << "no card selected: MISO idles high";

    // 1024 answers fill the buffer: out to USB without 0x87.
    Bytes full = {0x31, 0xFF, 0x03};
    full.insert(full.end(), 1024, 0xFF);
    c.write(full);
    EXPECT_EQ(c.read(2000).size(), 1024u);
}

TEST(Ft232hEmulation, WriteStallsWhileTheAnswerBufferIsFullAndUnread)
{
    Chip c;
    // 3000 answers in one write: the processor stops at 1024 and the
    // command buffer takes 1 KiB more; the USB write then times out.
    Bytes big = {0x31, 0xB7, 0x0B};
    big.insert(big.end(), 3000, 0xFF);
    EXPECT_EQ(c.write(big), -1);
    EXPECT_STREQ(c.calls.errorString(c.calls.device), "usb bulk write failed");

    // Within the command buffer's room the write is taken and goes on as
    // the host reads.
    Chip d;
    Bytes fits = {0x31, 0xFE, 0x07};
    fits.insert(fits.end(), 2047, 0xFF);
    fits.push_back(0x87);
    EXPECT_EQ(d.write(fits), static_cast<int>(fits.size()));
    EXPECT_EQ(d.read(4096).size(), 1024u);
    EXPECT_EQ(d.read(4096).size(), 1023u);
}

// Loopback on (0x84): the answer is what went out, so both ways can be
// checked byte for byte. Written then read, the chip takes 1 KiB of answer
// a round trip; with the read pending, all of it in one.
TEST(Ft232hEmulation, PipelinedTransferReturnsTheBytesOfWriteThenRead)
{
    const std::size_t sizes[] = {1, 1023, 1024, 1025, 65536, 65536 + 4000};
    for (const std::size_t n : sizes) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i)
            data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
        // Data commands of at most 64 KiB, then 0x87.
        const auto commands = [&](std::size_t from, std::size_t count) {
            Bytes b = {0x84};
            for (std::size_t at = from; at < from + count; at += 65536) {
                const std::size_t k = std::min<std::size_t>(65536, from + count - at);
                b.insert(b.end(), {0x31, static_cast<std::uint8_t>(k - 1), static_cast<std::uint8_t>((k - 1) >> 8)});
                b.insert(b.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + k));
            }
            b.push_back(0x87);
            return b;
        };

        Chip sync;
        Bytes written;
        for (std::size_t at = 0; at < n; at += 1024) {
            const std::size_t k = std::min<std::size_t>(1024, n - at);
            ASSERT_GT(sync.write(commands(at, k)), 0) << n;
            for (Bytes got; written.size() < at + k;) {
                got = sync.read(4096);
                ASSERT_FALSE(got.empty()) << n << " bytes: stuck at " << written.size();
                written.insert(written.end(), got.begin(), got.end());
            }
        }

        Chip piped;
        const Bytes all = commands(0, n);
        Bytes in(n);
        const int got = piped.calls.writeRead(piped.calls.device, all.data(), static_cast<int>(all.size()), in.data(),
                                              static_cast<int>(n), 2000);
        EXPECT_EQ(got, static_cast<int>(n));
        EXPECT_EQ(in, data) << n << " bytes pipelined";
        EXPECT_EQ(in, written) << n << " bytes";
        EXPECT_EQ(piped.read(), Bytes{}) << n << " bytes: nothing left over";

        const auto& s = piped.chip.stats();
        const auto& w = sync.chip.stats();
        EXPECT_EQ(s.roundTrips, 1u) << n;
        EXPECT_EQ(w.roundTrips, (n + 1023) / 1024) << n;
        EXPECT_EQ(s.bytes, w.bytes) << n;
        EXPECT_DOUBLE_EQ(s.wireSeconds, w.wireSeconds) << n;
        // At the power-up 6 MHz the clock is far slower than USB: 1 ms
        // once, where write then read pays it each KiB.
        EXPECT_NEAR(s.overheadSeconds, 0.001, 1e-12) << n;
    }
}

TEST(Ft232hEmulation, PipelinedTransferCostsItsUsbTimeWhenThatIsLonger)
{
    // 20,000 low-byte commands clock nothing: 60,000 bytes of commands at
    // 40 MB/s are 1.5 ms of USB on top of the round trip.
    Chip c;
    Bytes b;
    for (int i = 0; i < 20000; ++i)
        b.insert(b.end(), {0x80, 0x08, 0x0B});
    b.insert(b.end(), {0x81, 0x87}); // the low byte read back: one answer byte
    std::uint8_t in = 0;
    EXPECT_EQ(c.calls.writeRead(c.calls.device, b.data(), static_cast<int>(b.size()), &in, 1, 2000), 1);
    EXPECT_EQ(in, 0xFC) << "SCK, MOSI low and CS high as driven; ADBUS2 and up, inputs, read high";
    const double usb = (60002 + 1 + 2) / Ft232h::kUsbBytesPerSecond;
    EXPECT_NEAR(c.chip.stats().overheadSeconds, 0.001 + usb, 1e-12);
    EXPECT_EQ(c.chip.stats().wireSeconds, 0.0);
}

TEST(Ft232hEmulation, PipelinedTransferFailsAsTheChipWould)
{
    struct Case {
        const char* name;
        std::function<void(Chip&)> arrange;
        Bytes commands;
        int asked;
        int result;
        const char* error;
    };
    Bytes tooMuch = {0x31, 0xB7, 0x0B}; // 3000 answers
    tooMuch.insert(tooMuch.end(), 3000, 0xFF);
    const Case cases[] = {
        // The read is satisfied after 100 bytes; the rest fills the buffer
        // and the write stalls as a synchronous one does.
        {"answer beyond the read", [](Chip&) {}, tooMuch, 100, -1,
         "usb bulk write timed out: the chip stopped taking commands"},
        // No 0x87: the tail stays in the chip.
        {"no send immediate", [](Chip&) {}, {0x31, 0x09, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0, "all fine"},
        {"unplugged", [](Chip& c) { c.chip.unplug(); }, {0x87}, 1, -1, "usb bulk read failed"},
        {"closed", [](Chip& c) { c.calls.close(c.calls.device); }, {0x87}, 1, -666, "USB device unavailable"},
    };
    for (const Case& k : cases) {
        Chip c;
        k.arrange(c);
        Bytes in(static_cast<std::size_t>(k.asked));
        EXPECT_EQ(c.calls.writeRead(c.calls.device, k.commands.data(), static_cast<int>(k.commands.size()),
                                    in.data(), k.asked, 2000),
                  k.result)
            << k.name;
        EXPECT_STREQ(c.calls.errorString(c.calls.device), k.error) << k.name;
    }
}

TEST(Ft232hEmulation, ChipSelectFollowsAdbus3AsAnOutput)
{
    struct Case {
        std::uint8_t value;
        std::uint8_t direction;
        bool selected;
    };
    const Case cases[] = {
        {0x00, 0x0B, true},  // driven low
        {0x08, 0x0B, false}, // driven high
        {0x00, 0x03, false}, // an input: the card's pull-up keeps CS high
        {0xF7, 0xFF, true},  // other pins high, ADBUS3 low
    };
    for (const Case& k : cases) {
        Chip c;
        c.write({0x80, k.value, k.direction});
        EXPECT_EQ(c.chip.cardSelected(), k.selected) << int(k.value) << "/" << int(k.direction);
    }
}

TEST(Ft232hEmulation, ClockFromDivisorAndBase)
{
    struct Case {
        Bytes commands;
        std::uint32_t hz;
    };
    const Case cases[] = {
        {{}, 6'000'000},                               // power-up: 12 MHz base, divisor 0
        {{0x8A}, 30'000'000},                          // 60 MHz base
        {{0x8A, 0x86, 0x01, 0x00}, 15'000'000},
        {{0x8A, 0x86, 0x4A, 0x00}, 400'000},
        {{0x86, 0x4A, 0x00}, 80'000},                  // divide-by-5 left on
        {{0x8A, 0x86, 0xFF, 0xFF}, 457},
        {{0x8A, 0x8B, 0x86, 0x01, 0x00}, 3'000'000},
    };
    for (const Case& k : cases) {
        Chip c;
        c.write(k.commands);
        EXPECT_EQ(c.chip.clockHz(), k.hz);
    }
}

TEST(Ft232hEmulation, CardAnswersCmd0WhenSelected)
{
    Chip c;
    // 80 clocks with CS high, then CS low and CMD0 with its check byte 0x95.
    Bytes cmd = {0x8A, 0x86, 0x4A, 0x00, 0x80, 0x08, 0x0B, 0x11, 0x09, 0x00};
    cmd.insert(cmd.end(), 10, 0xFF);
    const Bytes frame = {0x80, 0x00, 0x0B, 0x31, 0x07, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x95, 0xFF, 0xFF, 0x87};
    cmd.insert(cmd.end(), frame.begin(), frame.end());
    c.write(cmd);
    const Bytes in = c.read();
    ASSERT_EQ(in.size(), 8u);
    EXPECT_EQ(in[7], 0x01) << "R1 idle after one fill byte";
    // 18 bytes clocked at 400 kHz, one round trip.
    const auto& s = c.chip.stats();
    EXPECT_EQ(s.bytes, 18u);
    EXPECT_NEAR(s.wireSeconds, 18 * 8 / 400e3, 1e-12);
    EXPECT_EQ(s.roundTrips, 1u);
    EXPECT_NEAR(s.overheadSeconds, 0.001, 1e-12);
    EXPECT_EQ(s.calls, 2u);
}

TEST(Ft232hEmulation, UnpluggedTransfersFailAsLibftdiDoes)
{
    Chip c;
    c.chip.unplug();
    EXPECT_EQ(c.write({0x87}), -1);
    EXPECT_STREQ(c.calls.errorString(c.calls.device), "usb bulk write failed");
    EXPECT_EQ(c.read().size(), 0u);
    EXPECT_STREQ(c.calls.errorString(c.calls.device), "usb bulk read failed");
}

TEST(Ft232hEmulation, TheBackendOpensItAndCountsTheSameRoundTrips)
{
    mmc::sim::SimOptions options;
    auto t = mmc::emul::openSimFt232h(options);
    EXPECT_EQ(t->describe(), "sim via ft232h");
    EXPECT_EQ(t->clockHz(), 400'000u);
    t->select();
    const Bytes frame = {0x40, 0x00, 0x00, 0x00, 0x00, 0x95};
    t->exchange(frame.data(), nullptr, frame.size());
    Bytes in(4);
    const Bytes fills(4, 0xFF);
    t->exchange(fills.data(), in.data(), in.size());
    EXPECT_EQ(in[1], 0x01);
    const auto s = t->stats();
    EXPECT_EQ(s.roundTrips, 3u); // the sync check before and after the set-up, and this
    EXPECT_STREQ(s.callName, "USB transfers");
    EXPECT_EQ(s.calls, 6u);
    EXPECT_NEAR(s.overheadSeconds, 0.003, 1e-12);
    EXPECT_NEAR(s.wireSeconds, 10 * 8 / 400e3, 1e-12);
}

// A CMD18 run of 32 blocks on the backend over the chip reads what the card
// holds, as the plain byte front does, in a few round trips: the frame and
// R1, the stream in one pipelined transfer, CMD12 and its busy wait.
TEST(Ft232hEmulation, Cmd18RunOf32BlocksIsOnePipelinedStream)
{
    const std::string image = testing::TempDir() + "ft232h_run.img";
    std::vector<char> bytes(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 + (i >> 9));
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    mmc::sim::SimOptions options;
    options.image = image; // an MMC: after CMD59 a block damaged on the way is a failed read

    const auto run = [&](mmc::SpiTransport& t) {
        mmc::Card card(t);
        EXPECT_EQ(card.initMMC(), 0x00);
        Bytes blocks(32 * 512);
        const auto before = t.stats().roundTrips;
        const mmc::RunOutcome r = card.readRun(100, 32, blocks.data());
        EXPECT_EQ(r.good(), 32u);
        return std::pair{blocks, t.stats().roundTrips - before};
    };
    auto usb = mmc::emul::openSimFt232h(options);
    ASSERT_EQ(usb->targetClockHz(), 15'000'000u);
    const auto [viaUsb, trips] = run(*usb);
    auto spi = mmc::sim::openSimSpi(options);
    const auto [viaSpi, unused] = run(*spi);
    EXPECT_EQ(viaUsb, viaSpi);
    EXPECT_TRUE(std::equal(viaUsb.begin(), viaUsb.end(), bytes.begin() + 100 * 512,
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    EXPECT_EQ(usb->clockHz(), 15'000'000u);
    // 17 when each round trip carried at most 1 KiB of answer.
    EXPECT_LE(trips, 3u);
    std::remove(image.c_str());
}

TEST(Ft232hEmulation, SpeedOutOfReachRefusedAtOpen)
{
    mmc::sim::SimOptions options;
    options.speed = 40'000'000;
    EXPECT_THROW(mmc::emul::openSimFt232h(options), mmc::PortError);
}

} // namespace
