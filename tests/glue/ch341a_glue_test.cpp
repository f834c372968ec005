// The CH341A glue (libusb_calls.cpp) under this binary's libusb: a CH341A
// modelled at the USB level, 32-byte bulk packets each way, a kernel driver
// (spi-ch341) bound to its interface, and the emulated CH341A's command
// interpreter with the simulated card behind it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "glue_fixture.h"
#include "mmcbench/card.h"
#include "mmcbench/ch341a.h"
#include "mmcbench/ch341a_device.h"
#include "mmcbench/libusb_calls.h"
#include "mmcbench/libusb_devices.h"
#include "mmcbench/port.h"

namespace {

using glue::Bytes;
namespace chip = mmc::ch341a::chip;

// 1a86:5512 at bus 1 address 7; each OUT packet is one command packet for
// the emulated chip, each IN packet one of its answers.
class Ch341aChip final : public fakeusb::Device {
public:
    explicit Ch341aChip(const mmc::sim::SimOptions& card) : engine_(card), calls_(engine_.calls())
    {
        descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
        descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
        descriptor.bcdUSB = 0x0110;
        descriptor.bMaxPacketSize0 = 8;
        descriptor.idVendor = chip::kVendor;
        descriptor.idProduct = chip::kProduct;
        descriptor.bcdDevice = 0x0304;
        descriptor.bNumConfigurations = 1;
        interfaces.push_back({{{chip::kEndpointIn, 32}, {chip::kEndpointOut, 32}, {0x81, 8}}});
        bus = mmc::emul::Ch341aDevice::kBus;
        address = mmc::emul::Ch341aDevice::kAddress;
    }

    int control(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, unsigned char*, std::uint16_t) override
    {
        ++controls;
        return LIBUSB_ERROR_PIPE; // the backend speaks on the bulk endpoints only
    }

    int takeOut(std::uint8_t endpoint, const std::uint8_t* data, int n) override
    {
        int taken = 0;
        written.insert(written.end(), data, data + n);
        const int rc = calls_.bulkTransfer(nullptr, endpoint, const_cast<std::uint8_t*>(data), n, &taken, 0);
        return rc == 0 ? n : fakeusb::kStall;
    }

    // The engine's next answer packet, if it has one: a read of its own
    // that ends at once, with an answer or with nothing to send.
    int giveIn(std::uint8_t endpoint, std::uint8_t* data, int room, bool mute) override
    {
        if (mute)
            return fakeusb::kNak;
        mmc::ch341a::UsbTransfer* t = nullptr;
        if (calls_.submitBulk(nullptr, endpoint, data, room, 0, &t) != 0)
            return fakeusb::kStall;
        int actual = 0;
        const int rc = calls_.awaitTransfer(nullptr, t, &actual);
        calls_.freeTransfer(nullptr, t);
        if (rc == mmc::ch341a::usb::kErrorTimeout)
            return fakeusb::kNak;
        return rc == 0 ? actual : fakeusb::kStall;
    }

    void claimed(int interface) override { calls_.claimInterface(nullptr, interface); }

    const std::string& refusal() const { return engine_.refusal(); }

    Bytes written; // every OUT byte
    int controls = 0;

private:
    mmc::emul::Ch341aDevice engine_;
    mmc::ch341a::UsbCalls calls_;
};

class Ch341aGlue : public glue::BusTest {
protected:
    Ch341aChip& plug(const mmc::sim::SimOptions& card = {})
    {
        return static_cast<Ch341aChip&>(fakeusb::bus().plug(std::make_unique<Ch341aChip>(card)));
    }
    static std::unique_ptr<mmc::SpiTransport> open()
    {
        return mmc::ch341a::openCh341a({}, mmc::ch341a::libusbCalls());
    }
    // The packet of the written bytes that starts at a packet boundary `back` packets from the end.
    static Bytes packet(const Bytes& written, std::size_t back)
    {
        const auto end = written.end() - static_cast<std::ptrdiff_t>(back * chip::kPacket);
        return Bytes(end - chip::kPacket, end);
    }
};

TEST_F(Ch341aGlue, ListsTheProgrammerThroughThisBinarysLibusb)
{
    plug();
    const auto devices = mmc::libusbDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].vendor, chip::kVendor);
    EXPECT_EQ(devices[0].product, chip::kProduct);
    EXPECT_EQ(devices[0].bus, 1);
    EXPECT_EQ(devices[0].address, 7);
    EXPECT_EQ(fakeusb::bus().calls().inits, 1);
}

// With spi-ch341 bound the glue detaches it, claims the interface and sets
// the chip up; on close it releases the interface, then attaches the driver
// again. Without one it attaches nothing.
TEST_F(Ch341aGlue, OpensDetachingTheKernelDriverAndAttachesItAgainOnClose)
{
    for (const bool driver : {true, false}) {
        SCOPED_TRACE(driver ? "spi-ch341 bound" : "no driver");
        fakeusb::bus().reset();
        Ch341aChip& c = plug();
        c.interfaces[0].kernelDriver = driver;
        {
            auto t = open();
            EXPECT_FALSE(c.interfaces[0].kernelDriver);
            EXPECT_TRUE(fakeusb::bus().claimed_[0]);
            EXPECT_EQ(t->describe(), "CH341A at bus 1 address 7");
            // Single SPI I/O, then the resting pins and their directions.
            ASSERT_EQ(c.written.size(), 2 * chip::kPacket);
            const Bytes mode = {chip::kI2cStream, 0x61, chip::kI2cEnd};
            const Bytes pins = {chip::kUioStream, 0xB7, 0x7F, chip::kUioEnd};
            EXPECT_TRUE(std::equal(mode.begin(), mode.end(), c.written.begin()));
            EXPECT_TRUE(std::equal(pins.begin(), pins.end(), c.written.begin() + chip::kPacket));
        }
        const Bytes inputs = {chip::kUioStream, 0x40, chip::kUioEnd}; // D0-D5 inputs
        const Bytes last = packet(c.written, 0);
        EXPECT_TRUE(std::equal(inputs.begin(), inputs.end(), last.begin()));
        EXPECT_FALSE(fakeusb::bus().claimed_[0]);
        EXPECT_EQ(c.interfaces[0].kernelDriver, driver);
        EXPECT_EQ(c.controls, 0);
        EXPECT_EQ(c.refusal(), "");
        for (const std::string& p : fakeusb::bus().problems())
            ADD_FAILURE() << p;
    }
}

// Start-up on pin steps, then a 32-block CMD18 run on the SPI stream with
// its reads in flight: what the card holds.
TEST_F(Ch341aGlue, RunReadsWhatTheCardHolds)
{
    glue::Image image;
    mmc::sim::SimOptions card;
    card.image = image.path;
    Ch341aChip& c = plug(card);
    auto t = open();
    mmc::Card sd(*t);
    ASSERT_EQ(sd.initMMC(), 0x00);
    EXPECT_EQ(t->clockHz(), chip::kStreamHz);
    Bytes blocks(32 * 512);
    const mmc::RunOutcome r = sd.readRun(100, 32, blocks.data());
    EXPECT_EQ(r.good(), 32u);
    EXPECT_EQ(blocks, image.blocks(100, 32));
    EXPECT_EQ(c.refusal(), "");
}

// An OUT endpoint that halts or NAKs, an IN one that never answers: the
// sentence names libusb's error, nothing hangs, every read in flight is
// cancelled and freed, and the driver goes back.
TEST_F(Ch341aGlue, StalledTransferIsSaid)
{
    struct Case {
        const char* name;
        fakeusb::Fault fault;
        const char* says;
    };
    const Case cases[] = {
        {"OUT halts", fakeusb::Fault::haltOut, "Writing to the CH341A at bus 1 address 7 failed (LIBUSB_ERROR_PIPE)"},
        {"OUT NAKs", fakeusb::Fault::nakOut, "Writing to the CH341A at bus 1 address 7 failed (LIBUSB_ERROR_TIMEOUT)"},
        {"IN silent", fakeusb::Fault::muteIn, "Reading from the CH341A at bus 1 address 7 failed (LIBUSB_ERROR_TIMEOUT)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fakeusb::bus().reset();
        Ch341aChip& c = plug();
        c.interfaces[0].kernelDriver = true;
        {
            auto t = open();
            t->setClock(chip::kStreamHz);
            fakeusb::bus().inject(k.fault, 2 * chip::kPacket);
            const Bytes fill(3000, 0xFF);
            Bytes in(fill.size());
            try {
                t->exchange(fill.data(), in.data(), fill.size());
                ADD_FAILURE() << "no error";
            } catch (const mmc::PortError& e) {
                EXPECT_NE(std::string(e.what()).find(k.says), std::string::npos) << e.what();
            }
        }
        EXPECT_TRUE(c.interfaces[0].kernelDriver);
        for (const std::string& p : fakeusb::bus().problems())
            ADD_FAILURE() << p;
    }
}

// Pulled out with reads in flight: every transfer ends NO_DEVICE, the
// sentence says the programmer is gone, closing neither hangs nor crashes.
TEST_F(Ch341aGlue, UnplugMidRunIsAClearError)
{
    plug();
    {
        auto t = open();
        t->setClock(chip::kStreamHz);
        fakeusb::bus().inject(fakeusb::Fault::unplug, 40 * chip::kPacket);
        const Bytes fill(5000, 0xFF);
        Bytes in(fill.size());
        try {
            t->exchange(fill.data(), in.data(), fill.size());
            ADD_FAILURE() << "no error";
        } catch (const mmc::PortError& e) {
            EXPECT_NE(std::string(e.what()).find("The CH341A at bus 1 address 7 is gone (LIBUSB_ERROR_NO_DEVICE): plug "
                                                 "it in again"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fakeusb::bus().unplugged());
    }
}

} // namespace
