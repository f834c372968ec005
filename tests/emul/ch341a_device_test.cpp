// The emulated CH341A: the packets it refuses, the card handed between its
// pin steps and its SPI stream only while chip select is high, and the
// model's price of what the backend did.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mmcbench/ch341a.h"
#include "mmcbench/ch341a_device.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

namespace {

using mmc::emul::Ch341aDevice;
using Bytes = std::vector<std::uint8_t>;
namespace chip = mmc::ch341a::chip;
namespace usb = mmc::ch341a::usb;

// The device's calls, with its interface claimed as the backend claims it.
struct Claimed {
    // The order is fixed: init supplies the context that open needs, open the handle that
    // claimInterface needs. Return codes are not looked at here, so a failure would show up in the
    // first write.
    Claimed()
    {
        calls.init(&context);
        calls.open(context, Ch341aDevice::kBus, Ch341aDevice::kAddress, &handle);
        calls.claimInterface(handle, chip::kInterface);
    }
    // Takes the bytes by value because bulkTransfer wants a pointer to bytes it may change. The
    // result is 0 when the packets are taken; the number of bytes sent is dropped.
    int write(Bytes packets)
    {
        int sent = 0;
        return calls.bulkTransfer(handle, chip::kEndpointOut, packets.data(), static_cast<int>(packets.size()), &sent,
                                  1000);
    }
    Ch341aDevice device{mmc::sim::SimOptions{}};
    mmc::ch341a::UsbCalls calls = device.calls();
    mmc::ch341a::UsbContext* context = nullptr;
    mmc::ch341a::UsbHandle* handle = nullptr;
};

// Builds one full 32-byte packet: the command, the steps, the end mark, then zeros. The command
// and the end mark leave room for at most 30 steps; more would write past the end of the vector.
Bytes pins(const Bytes& steps)
{
    Bytes p(32, 0);
    p[0] = chip::kUioStream;
    std::copy(steps.begin(), steps.end(), p.begin() + 1);
    p[1 + steps.size()] = chip::kUioEnd;
    return p;
}

// Puts several packets into one write. Those before the last are padded to 32 bytes by their
// makers, so the next one begins on a packet boundary.
Bytes join(const std::vector<Bytes>& packets)
{
    Bytes all;
    for (const auto& p : packets)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(Ch341aDevice, RefusesPacketsTheChipWouldNotTake)
{
    struct Case {
        Bytes packet;
        const char* why;
    };
    const Case cases[] = {
        {{0xA5, 0x00}, "command byte 0xA5"},
        {{chip::kSpiStream}, "an SPI stream packet without bytes"},
        {{chip::kUioStream, 0x01, chip::kUioEnd}, "UIO sub-command 0x01"},
        {{chip::kUioStream, 0x3F}, "UIO sub-command 0x3F"},
        {{chip::kI2cStream, 0x74, 0x00}, "I2C stream sub-command 0x74 (no I2C bus here)"},
        {{chip::kI2cStream, 0x65, 0x00}, "dual SPI I/O (I2C stream mode 0x65): the card has one data line each way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A new device for each row, so the refusal text can come only from this packet.
        Claimed chip;
        EXPECT_EQ(chip.write(c.packet), usb::kErrorPipe);
        EXPECT_EQ(chip.device.refusal(), c.why);
    }

    Claimed wrongEndpoint;
    Bytes packet{chip::kSpiStream, 0xFF};
    int sent = 0;
    EXPECT_EQ(wrongEndpoint.calls.bulkTransfer(wrongEndpoint.handle, 0x01, packet.data(), 2, &sent, 1000),
              usb::kErrorPipe);
    EXPECT_EQ(wrongEndpoint.device.refusal(), "a write to endpoint 0x01");

    // This device is neither opened nor claimed, so there is no handle to pass. The endpoint is
    // the right one, which leaves the missing claim as the only reason to refuse.
    Ch341aDevice unclaimed{mmc::sim::SimOptions{}};
    auto calls = unclaimed.calls();
    EXPECT_EQ(calls.bulkTransfer(nullptr, chip::kEndpointOut, packet.data(), 2, &sent, 1000), usb::kErrorPipe);
    EXPECT_EQ(unclaimed.refusal(), "a write to endpoint 0x02 before the interface was claimed");
}

TEST(Ch341aDevice, TakesWhatTheBackendSends)
{
    Claimed chip;
    Bytes mode{chip::kI2cStream, chip::kI2cSet | 0x01, chip::kI2cEnd};
    // Fills the mode packet up to 32 bytes, so that the pin steps joined behind it start a packet
    // of their own.
    mode.resize(32, 0);
    EXPECT_EQ(chip.write(join({mode, pins({chip::kUioOut | 0x37, chip::kUioDir | 0x3F, chip::kUioDelay | 5}),
                               {chip::kSpiStream, 0xFF, 0xFF}})),
              0);
    EXPECT_EQ(chip.device.refusal(), "");
}

// The card changes fronts only while chip select is high; the emulation
// refuses to carry a selected card across.
TEST(Ch341aDevice, CarriesNoSelectedCardAcrossFronts)
{
    // From 0x37 to 0x36, bit 0 goes low and selects the card; 0x3E and back to 0x36 raises and
    // lowers bit 3, the clock. The select line is left low at the end, which is what makes the
    // following stream packet wrong.
    const Bytes selectAndClock = pins({chip::kUioOut | 0x37, chip::kUioDir | 0x3F, chip::kUioOut | 0x36,
                                       chip::kUioOut | 0x3E, chip::kUioOut | 0x36});
    Claimed pinsFirst;
    ASSERT_EQ(pinsFirst.write(selectAndClock), 0);
    EXPECT_EQ(pinsFirst.write({chip::kSpiStream, 0xFF}), usb::kErrorPipe);
    EXPECT_EQ(pinsFirst.device.refusal(), "the SPI stream clocks a card that pin steps left selected");

    Claimed streamFirst;
    // Here the pin steps select the card but give it no clock, so the stream may still take it
    // over. Once the stream has clocked it, the single step to 0x3E raises the clock on the other
    // front and is refused.
    ASSERT_EQ(streamFirst.write(join({pins({chip::kUioOut | 0x37, chip::kUioDir | 0x3F, chip::kUioOut | 0x36}),
                                      {chip::kSpiStream, 0xFF}})),
              0);
    EXPECT_EQ(streamFirst.write(pins({chip::kUioOut | 0x3E})), usb::kErrorPipe);
    EXPECT_EQ(streamFirst.device.refusal(), "pin steps clock a card the SPI stream left selected");
}

// Start-up on pin steps (the line front), registers and blocks on the
// stream (the byte front), start-up again: the card answers right after
// every change of front.
TEST(Ch341aDevice, CardAnswersAcrossEveryChangeOfFront)
{
    for (const char* family : {"mmc", "sdhc"}) {
        SCOPED_TRACE(family);
        mmc::sim::SimOptions options = mmc::sim::parseSimOptions(std::string(",card=") + family);
        auto transport = mmc::emul::openSimCh341a(options);
        mmc::ScreenModel screen;
        mmc::Session session(*transport, screen);
        session.FormCreate();
        // The second round is the point of the loop: it goes back to start-up on pin steps after
        // the card has been read over the stream. One round would test the change in only one
        // direction.
        for (int round = 0; round < 2; ++round) {
            session.press(mmc::ButtonId::Button2, {});
            EXPECT_TRUE(screen.log.back().find("initialized") != std::string::npos) << screen.log.back();
            EXPECT_EQ(transport->clockHz(), chip::kStreamHz);
            session.press(mmc::ButtonId::Button8, {});
            EXPECT_EQ(screen.status.find("Received"), std::string::npos) << screen.status;
            session.press(mmc::ButtonId::Button9, {});
            EXPECT_EQ(screen.status, "read sector $00$00$00 address 0000");
        }
    }
}

// The model counts what was really sent and prices it: 8 bits for each byte at 1.5 MHz, and one
// millisecond for each round trip. 1500 bytes would cost 8 ms on the wire, the same as eight round
// trips.
TEST(Ch341aDevice, ModelPricesBytesAndRoundTrips)
{
    auto transport = mmc::emul::openSimCh341a(mmc::sim::SimOptions{});
    mmc::ScreenModel screen;
    mmc::Session session(*transport, screen);
    session.FormCreate();
    session.press(mmc::ButtonId::Button2, {});
    const mmc::TransportStats s = transport->stats();
    // The counts must be above zero first, because with no traffic the two price checks below
    // would hold as 0 equal to 0.
    EXPECT_GT(s.roundTrips, 0u);
    EXPECT_GT(s.bytes, 0u);
    EXPECT_GT(s.calls, 0u);
    EXPECT_STREQ(s.callName, "USB transfers");
    EXPECT_DOUBLE_EQ(s.wireSeconds, static_cast<double>(s.bytes) * 8 / 1'500'000);
    EXPECT_DOUBLE_EQ(s.overheadSeconds, static_cast<double>(s.roundTrips) * 0.001);
    // A find result of 0 means the line begins with this text; the counts after it are left open
    // because they depend on the traffic.
    EXPECT_EQ(mmc::statsLine(*transport).find("transport: sim via ch341a at 1.50 MHz; "), 0u)
        << mmc::statsLine(*transport);
}

} // namespace
