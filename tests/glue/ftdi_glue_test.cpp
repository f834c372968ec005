// The FTDI glue (libftdi_calls.cpp) under the real libftdi1, whose libusb
// calls reach an FTDI chip modelled at the USB level: its descriptors
// (bcdDevice tells libftdi the chip type), its vendor requests, bulk
// packets with the two modem-status bytes in front of every IN packet, a
// latency timer that sends a status-only packet when nothing else comes,
// and the emulated FT232H's MPSSE engine with the simulated card behind it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <ftdi.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "glue_fixture.h"
#include "mmcbench/card.h"
#include "mmcbench/ft232h.h"
#include "mmcbench/ftdi_mpsse.h"
#include "mmcbench/libftdi_calls.h"
#include "mmcbench/port.h"

namespace {

using glue::Bytes;
using namespace std::chrono_literals;

// FTDI's vendor requests (the chip's, as libftdi sends them).
constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kReset = 0x00;   // value 0: reset; 1: purge RX; 2: purge TX
constexpr std::uint8_t kBaudRate = 0x03;
constexpr std::uint8_t kLatency = 0x09;
constexpr std::uint8_t kBitmode = 0x0B; // value: mode << 8 | mask

// The modem status the chip puts in front of each IN packet.
constexpr std::uint8_t kStatus0 = 0x32;
constexpr std::uint8_t kStatus1 = 0x60;

struct Request {
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    bool operator==(const Request&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Request& r)
{
    return o << "{" << int(r.request) << ", " << r.value << ", " << r.index << "}";
}

struct ChipKind {
    std::uint16_t product;
    std::uint16_t bcdDevice;
    int interfaces;
};
constexpr ChipKind kFt232h{0x6014, 0x0900, 1};
constexpr ChipKind kFt2232h{0x6010, 0x0700, 2};
constexpr ChipKind kFt4232h{0x6011, 0x0800, 4};
constexpr ChipKind kFt2232c{0x6010, 0x0500, 2};
constexpr ChipKind kFt232r{0x6001, 0x0600, 1};

// An FTDI chip at bus 1 address 4. The interface the host claims drives
// the one MPSSE engine (the emulated FT232H's), so a test of interface B
// checks that requests and endpoints are B's.
class FtdiChip final : public fakeusb::Device {
public:
    FtdiChip(ChipKind kind, std::uint16_t packet, const mmc::sim::SimOptions& card)
        : engine_(card), calls_(engine_.calls())
    {
        descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
        descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
        descriptor.bcdUSB = 0x0200;
        descriptor.bMaxPacketSize0 = 64;
        descriptor.idVendor = 0x0403;
        descriptor.idProduct = kind.product;
        descriptor.bcdDevice = kind.bcdDevice;
        descriptor.iManufacturer = 1;
        descriptor.iProduct = 2;
        descriptor.iSerialNumber = 3;
        descriptor.bNumConfigurations = 1;
        strings = {{1, "FTDI"}, {2, "Single RS232-HS"}, {3, "FTGLUE01"}};
        for (int i = 0; i < kind.interfaces; ++i)
            interfaces.push_back({{{static_cast<std::uint8_t>(0x81 + 2 * i), packet},
                                   {static_cast<std::uint8_t>(0x02 + 2 * i), packet}}});
        bus = 1;
        address = 4;
    }

    int control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index, unsigned char*,
                std::uint16_t length) override
    {
        requests.push_back({request, value, index});
        // The baud rate's wIndex carries divisor bits (and, on a chip of
        // one interface, no interface).
        const bool ours = request == kBaudRate ? (index & 0xFF) == claimed_ + 1 || (index & 0xFF) == 0
                                               : index == claimed_ + 1;
        if (type != kVendorOut || length != 0 || !ours)
            return LIBUSB_ERROR_PIPE; // the chip stalls what it does not know
        void* d = calls_.device;
        switch (request) {
        case kReset: return (value == 0 ? calls_.usbReset(d) : calls_.flush(d)) < 0 ? LIBUSB_ERROR_PIPE : 0;
        case kLatency:
            latency_ = std::chrono::milliseconds(value & 0xFF);
            return calls_.setLatencyTimer(d, static_cast<std::uint8_t>(value)) < 0 ? LIBUSB_ERROR_PIPE : 0;
        case kBitmode:
            return calls_.setBitmode(d, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)) < 0
                       ? LIBUSB_ERROR_PIPE
                       : 0;
        default: return 0; // baud rate and the like: serial mode only
        }
    }

    int takeOut(std::uint8_t endpoint, const std::uint8_t* data, int n) override
    {
        if (endpoint != 0x02 + 2 * claimed_)
            return fakeusb::kStall;
        if (full_)
            return fakeusb::kNak; // the command buffer is full until answers are read
        written.insert(written.end(), data, data + n);
        // The engine takes a write whole and says when its command buffer
        // overflowed; from then on the packets wait for a read.
        if (calls_.writeData(calls_.device, data, n) < 0)
            full_ = true;
        return n;
    }

    int giveIn(std::uint8_t endpoint, std::uint8_t* data, int room, bool mute) override
    {
        if (endpoint != 0x81 + 2 * claimed_)
            return fakeusb::kStall;
        const auto now = fakeusb::Clock::now();
        int n = 0;
        if (room > 2) {
            n = std::max(calls_.readData(calls_.device, data + 2, room - 2), 0);
            if (n > 0)
                full_ = false;
            if (mute)
                n = 0; // the answers are lost on the way
        }
        // Answers go at once; without any, the latency timer sends the status alone.
        if (n == 0 && now - lastIn_ < latency_)
            return fakeusb::kNak;
        data[0] = kStatus0;
        data[1] = kStatus1;
        lastIn_ = now;
        ++inPackets;
        return n + 2;
    }

    void claimed(int interface) override
    {
        claimed_ = interface;
        calls_.setInterface(calls_.device, 1);
        calls_.openString(calls_.device, "d:1/4"); // the engine's own bus place
    }

    std::vector<Request> requests; // every control transfer
    Bytes written;                 // every OUT byte taken
    int inPackets = 0;

private:
    mmc::emul::Ft232h engine_;
    mmc::ftdi::Calls calls_;
    int claimed_ = 0;
    bool full_ = false;
    std::chrono::milliseconds latency_{16}; // the chip's default
    fakeusb::Clock::time_point lastIn_{};
};

class FtdiGlue : public glue::BusTest {
protected:
    FtdiChip& plug(ChipKind kind, std::uint16_t packet = 512, const mmc::sim::SimOptions& card = {})
    {
        return static_cast<FtdiChip&>(fakeusb::bus().plug(std::make_unique<FtdiChip>(kind, packet, card)));
    }

    // The backend over the glue over libftdi; timeoutMs shortens libftdi's
    // 5 s USB timeouts for tests that wait them out.
    static std::unique_ptr<mmc::SpiTransport> open(const mmc::ftdi::Choice& choice = {}, int timeoutMs = 0)
    {
        mmc::ftdi::Calls calls = mmc::ftdi::libftdiCalls();
        if (timeoutMs > 0) {
            auto* ftdi = static_cast<ftdi_context*>(calls.device);
            ftdi->usb_read_timeout = timeoutMs;
            ftdi->usb_write_timeout = timeoutMs;
        }
        return mmc::ftdi::open(choice, calls);
    }

    static mmc::ftdi::Choice choice(char interface, std::uint32_t speed = mmc::ftdi::kDefaultHz)
    {
        mmc::ftdi::Choice c;
        c.interface = interface;
        c.speed = speed;
        return c;
    }
};

TEST_F(FtdiGlue, LibftdiCallsThisBinarysLibusbNotTheSystemOne)
{
    // The system's libusb is loaded (libftdi1 needs it), so calls reaching
    // it would go unnoticed but for the counts.
    void* system = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(system, nullptr);
    EXPECT_NE(dlsym(system, "libusb_init"), reinterpret_cast<void*>(&libusb_init));
    dlclose(system);

    plug(kFt232h);
    {
        mmc::ftdi::Calls calls = mmc::ftdi::libftdiCalls(); // ftdi_new: libusb_init
        EXPECT_EQ(fakeusb::bus().calls().inits, 1);
        mmc::ftdi::DeviceInfo seen[4];
        EXPECT_EQ(calls.listDevices(calls.device, seen, 4), 1); // ftdi_usb_find_all
        EXPECT_EQ(seen[0].product, 0x6014);
        EXPECT_EQ(seen[0].bus, 1);
        EXPECT_EQ(seen[0].address, 4);
        calls.release(calls.device); // ftdi_free: libusb_exit
    }
    EXPECT_EQ(fakeusb::bus().calls().exits, 1);
}

// Set-up as the backend orders it, through libftdi's own opening (reset and
// 9600 baud), on each MPSSE chip and interface; closing leaves the pins as
// inputs and the interface released.
TEST_F(FtdiGlue, OpensAndSetsTheChipUp)
{
    struct Case {
        const char* name;
        ChipKind kind;
        char interface;
        std::uint16_t packet;
        bool serialDriver; // ftdi_sio bound: libftdi detaches it
    };
    const Case cases[] = {
        {"FT232H", kFt232h, 'A', 512, false},
        {"FT232H under ftdi_sio", kFt232h, 'A', 512, true},
        {"FT232H on a full-speed port", kFt232h, 'A', 64, false},
        {"FT2232H interface B", kFt2232h, 'B', 512, false},
        {"FT4232H interface A", kFt4232h, 'A', 512, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fakeusb::bus().reset();
        FtdiChip& chip = plug(k.kind, k.packet);
        const int iface = k.interface - 'A';
        chip.interfaces[static_cast<std::size_t>(iface)].kernelDriver = k.serialDriver;
        {
            auto t = open(choice(k.interface));
            EXPECT_EQ(t->clockHz(), 400'000u);
            EXPECT_FALSE(chip.interfaces[static_cast<std::size_t>(iface)].kernelDriver);
            const auto index = static_cast<std::uint16_t>(iface + 1);
            const std::vector<Request> setUp = {
                {kReset, 0, index},     // libftdi's opening
                {kBaudRate, 0, index},
                {kReset, 0, index},     // the backend's
                {kBitmode, 0x0000, index},
                {kBitmode, 0x0200, index},
                {kLatency, 1, index},
                {kReset, 1, index},     // ftdi_tcioflush: TX then RX
                {kReset, 2, index},
            };
            // The baud rate's divisor is libftdi's business.
            std::vector<Request> asked = chip.requests;
            for (Request& r : asked)
                if (r.request == kBaudRate) {
                    r.value = 0;
                    r.index &= 0xFF;
                }
            EXPECT_EQ(asked, setUp);
            // The sync check, then the set-up (60 MHz base, adaptive and
            // three-phase clocking off, loopback off, 400 kHz, CS high) and the check again.
            const Bytes mpsse = {0xAA, 0x87, 0x8A, 0x97, 0x8D, 0x85, 0x86, 0x4A, 0x00, 0x80, 0x08, 0x0B, 0xAA, 0x87};
            EXPECT_EQ(chip.written, mpsse);
        }
        const Bytes close = {0x80, 0x08, 0x00};
        ASSERT_GE(chip.written.size(), close.size());
        EXPECT_TRUE(std::equal(close.begin(), close.end(), chip.written.end() - 3)) << "every pin an input";
        EXPECT_EQ(fakeusb::bus().calls().closes, 1);
        for (const std::string& p : fakeusb::bus().problems())
            ADD_FAILURE() << p;
    }
}

// libftdi tells the chip by bcdDevice; one without the H series' MPSSE is
// refused by name before any command reaches it, and left closed.
TEST_F(FtdiGlue, ChipWithoutTheHSeriesMpsseIsRefusedByName)
{
    struct Case {
        ChipKind kind;
        const char* device; // empty: the first MPSSE chip found
        const char* says;
    };
    const Case cases[] = {
        {kFt2232c, "", "is an FT2232C/D, whose MPSSE lacks the 60 MHz clock"},
        {kFt2232c, "i:0x0403:0x6010", "The FTDI device i:0x0403:0x6010 is an FT2232C/D"},
        {kFt232r, "i:0x0403:0x6001", "is an FT232R or FT245R"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.says);
        fakeusb::bus().reset();
        FtdiChip& chip = plug(k.kind);
        mmc::ftdi::Choice c;
        c.device = k.device;
        try {
            open(c);
            ADD_FAILURE() << "opened";
        } catch (const mmc::PortError& e) {
            EXPECT_NE(std::string(e.what()).find(k.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(chip.written, Bytes{}) << "no MPSSE command sent";
        for (const std::string& p : fakeusb::bus().problems())
            ADD_FAILURE() << p;
    }
}

// Answers of every length around the packet and transfer sizes, by the
// synchronous path (1 KiB and less) and the pipelined one: with the card
// not selected every answer byte is 0xFF, so a status byte left in shows.
TEST_F(FtdiGlue, AnswersComeWithoutTheStatusBytes)
{
    const std::size_t sizes[] = {1, 62, 63, 508, 510, 511, 1020, 1024, 1025, 4080, 4096, 5000, 70000};
    for (const std::uint16_t packet : {512, 64}) {
        fakeusb::bus().reset();
        FtdiChip& chip = plug(kFt232h, packet);
        auto t = open();
        t->setClock(mmc::ftdi::kDefaultHz);
        t->deselect();
        for (const std::size_t n : sizes) {
            const Bytes fill(n, 0xFF);
            Bytes in(n, 0x00);
            t->exchange(fill.data(), in.data(), n);
            const auto wrong = std::find_if(in.begin(), in.end(), [](std::uint8_t b) { return b != 0xFF; });
            EXPECT_EQ(wrong, in.end()) << n << " bytes, " << packet << "-byte packets: byte "
                                       << (wrong - in.begin()) << " is " << int(wrong == in.end() ? 0 : *wrong);
        }
        EXPECT_GT(chip.inPackets, 70000 / (packet - 2)) << "the answers came in many packets";
    }
}

// Start-up and a 32-block CMD18 run read what the card holds: the run is
// one pipelined transfer of 16 KiB and more, carried by many USB packets.
TEST_F(FtdiGlue, PipelinedRunReadsWhatTheCardHolds)
{
    glue::Image image;
    mmc::sim::SimOptions card;
    card.image = image.path;
    for (const std::uint16_t packet : {512, 64}) {
        SCOPED_TRACE(packet);
        fakeusb::bus().reset();
        FtdiChip& chip = plug(kFt232h, packet, card);
        auto t = open();
        mmc::Card c(*t);
        ASSERT_EQ(c.initMMC(), 0x00);
        EXPECT_EQ(t->clockHz(), mmc::ftdi::kDefaultHz);
        const int packetsBefore = chip.inPackets;
        const auto tripsBefore = t->stats().roundTrips;
        Bytes blocks(32 * 512);
        const mmc::RunOutcome r = c.readRun(100, 32, blocks.data());
        EXPECT_EQ(r.good(), 32u);
        EXPECT_EQ(blocks, image.blocks(100, 32));
        EXPECT_LE(t->stats().roundTrips - tripsBefore, 3u);
        EXPECT_GT(chip.inPackets - packetsBefore, static_cast<int>(blocks.size() / (packet - 2u)));
    }
}

// A chip that stops taking commands (its OUT endpoint NAKs until libftdi's
// timeout) or whose endpoint halts: a sentence, no hang, nothing left in
// flight. Small answers go by ftdi_write_data, large ones pipelined.
TEST_F(FtdiGlue, StalledWriteIsSaid)
{
    struct Case {
        const char* name;
        fakeusb::Fault fault;
        std::size_t n;
        std::size_t after; // OUT bytes taken before the fault
        const char* says;
    };
    const Case cases[] = {
        {"NAKs, ftdi_write_data", fakeusb::Fault::nakOut, 100, 0, "(libftdi: usb bulk write failed, code -1)"},
        {"halts, ftdi_write_data", fakeusb::Fault::haltOut, 100, 0, "(libftdi: usb bulk write failed, code -1)"},
        {"NAKs, pipelined", fakeusb::Fault::nakOut, 40000, 8000,
         "(libftdi: usb bulk write timed out: the chip stopped taking commands, code -1)"},
        {"halts, pipelined", fakeusb::Fault::haltOut, 40000, 8000,
         "(libftdi: usb bulk write timed out: the chip stopped taking commands, code -1)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fakeusb::bus().reset();
        plug(kFt232h);
        {
            auto t = open({}, 300);
            t->setClock(mmc::ftdi::kDefaultHz);
            fakeusb::bus().inject(k.fault, k.after);
            const Bytes fill(k.n, 0xFF);
            Bytes in(k.n);
            try {
                t->exchange(fill.data(), in.data(), k.n);
                ADD_FAILURE() << "no error";
            } catch (const mmc::PortError& e) {
                const std::string said = e.what();
                EXPECT_NE(said.find("stopped answering " + std::string(k.says)), std::string::npos) << said;
            }
        }
        for (const std::string& p : fakeusb::bus().problems())
            ADD_FAILURE() << p;
    }
}

// Pulled out mid-run, at a synchronous write or inside a pipelined
// transfer: libusb ends every transfer NO_DEVICE; the backend says so,
// closes without a crash and leaves nothing behind.
TEST_F(FtdiGlue, UnplugMidRunIsAClearError)
{
    struct Case {
        const char* name;
        std::size_t n;
        std::size_t after;
    };
    const Case cases[] = {
        {"at a write", 100, 0},
        {"inside a pipelined transfer", 60000, 20000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fakeusb::bus().reset();
        plug(kFt232h);
        {
            auto t = open();
            t->setClock(mmc::ftdi::kDefaultHz);
            fakeusb::bus().inject(fakeusb::Fault::unplug, k.after);
            const Bytes fill(k.n, 0xFF);
            Bytes in(k.n);
            try {
                t->exchange(fill.data(), in.data(), k.n);
                ADD_FAILURE() << "no error";
            } catch (const mmc::PortError& e) {
                const std::string said = e.what();
                EXPECT_NE(said.find("stopped answering (libftdi: usb bulk write failed, code -1): check that it is "
                                    "still plugged in"),
                          std::string::npos)
                    << said;
            }
            EXPECT_TRUE(fakeusb::bus().unplugged());
        }
        for (const std::string& p : fakeusb::bus().problems())
            ADD_FAILURE() << p;
    }
}

// A chip that takes every command but stops answering: the bytes that came
// are counted and the rest waited for as long as the backend allows.
TEST_F(FtdiGlue, AnswerThatStopsComingIsSaid)
{
    plug(kFt232h);
    {
        auto t = open();
        t->setClock(mmc::ftdi::kDefaultHz);
        t->deselect();
        fakeusb::bus().inject(fakeusb::Fault::muteIn);
        const std::size_t n = 20000;
        const Bytes fill(n, 0xFF);
        Bytes in(n);
        try {
            t->exchange(fill.data(), in.data(), n);
            ADD_FAILURE() << "no error";
        } catch (const mmc::PortError& e) {
            EXPECT_NE(std::string(e.what()).find("sent 0 of 20000 answer bytes and then nothing"), std::string::npos)
                << e.what();
        }
    }
}

} // namespace
