// The emulated FT232H on its own: what its command processor answers to
// raw MPSSE bytes, when answers reach USB, chip select from ADBUS3, the
// clock from the divisor, a write that stalls; then the backend's real code
// on it, counting the same round trips.
#include <gtest/gtest.h>

#include <vector>

#include "mmcbench/ft232h.h"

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
    EXPECT_EQ(s.roundTrips, 2u); // the sync check and this
    EXPECT_STREQ(s.callName, "USB transfers");
    EXPECT_EQ(s.calls, 5u);
    EXPECT_NEAR(s.overheadSeconds, 0.002, 1e-12);
    EXPECT_NEAR(s.wireSeconds, 10 * 8 / 400e3, 1e-12);
}

TEST(Ft232hEmulation, SpeedOutOfReachRefusedAtOpen)
{
    mmc::sim::SimOptions options;
    options.speed = 40'000'000;
    EXPECT_THROW(mmc::emul::openSimFt232h(options), mmc::PortError);
}

} // namespace
