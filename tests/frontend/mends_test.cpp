// What a demanding user found on a noisy wire and odd cards: a damaged
// command that hit another block, a read back blamed for the wire, a
// refused CMD13 decoded as R2, a busy card read as an answer, a trace that
// filled a disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

#include "run_binary.h"

namespace {

using mmc::ButtonId;

struct Bench {
    explicit Bench(const std::string& port) : transport(mmc::openTransport(port, "")), session(*transport, screen)
    {
        session.FormCreate();
    }
    void press(ButtonId id, const mmc::Boxes& boxes = {}) { session.press(id, boxes); }
    std::unique_ptr<mmc::SpiTransport> transport;
    mmc::ScreenModel screen;
    mmc::Session session;
};

std::string tempImage(const std::string& name)
{
    const std::string path = testing::TempDir() + "mmc_mends_" + std::to_string(::getpid()) + "_" + name;
    std::remove(path.c_str());
    return path;
}

std::vector<char> readAt(const std::string& path, std::uint64_t offset, std::size_t n)
{
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> bytes(n);
    f.read(bytes.data(), static_cast<std::streamsize>(n));
    return bytes;
}

// A transport whose wire flips bit 4 of the CMD24 argument's second byte on
// its way to the card: 0x00E20000 arrives as 0x00F20000.
class ArgumentFlip final : public mmc::ForwardingTransport {
public:
    explicit ArgumentFlip(mmc::SpiTransport& inner) : ForwardingTransport(&inner) {}
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        std::vector<std::uint8_t> sent(out, out + n);
        if (n >= 6 && sent[0] == 0x40 + 24)
            sent[2] ^= 0x10;
        inner().exchange(sent.data(), in, n);
    }
};

// The MMC path turns CRC checks on: a command a flipped bit changed is
// refused, never run on another block. Before, such a write put the test
// block at 0xF20000 and said "Write success" and "read back: same".
TEST(Mends, ADamagedMmcWriteNeverHitsAnotherBlock)
{
    for (const char* family : {"mmc", "sdsc"}) {
        const std::string image = tempImage(std::string("z16-") + family + ".img");
        {
            Bench b("sim:" + image + ",size=16M,via=spi,card=" + family);
            b.press(ButtonId::Button2);
            ArgumentFlip wire(*b.transport);
            mmc::ScreenModel screen;
            mmc::Session s(wire, screen);
            s.card().setKind(b.session.card().kind());
            s.press(ButtonId::Button15, {});
            EXPECT_EQ(screen.status, "Received error: 8") << family << ": R1 com CRC error, nothing written";
        }
        const auto block = readAt(image, 0xF20000, 4);
        EXPECT_FALSE(block[0] == 'I' && block[1] == 'J' && block[2] == 'K' && block[3] == 'L')
            << family << ": the test block landed at 0xF20000";
        std::remove(image.c_str());
    }
}

// A transport that damages one byte in the middle of every CMD17 answer: the
// card holds the right block, the read back never sees it intact.
class DamagingTap final : public mmc::ForwardingTransport {
public:
    explicit DamagingTap(mmc::SpiTransport& inner) : ForwardingTransport(&inner) {}
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        inner().exchange(out, in, n);
        if (in && n > 400 && out[0] == 0x40 + 17) { // frame, R1, token and block in one exchange
            in[300] ^= 0x10;
            ++damaged;
        }
    }
    unsigned damaged = 0;
};

TEST(Mends, AReadBackThatNeverArrivesIntactBlamesTheWireNotTheWrite)
{
    for (const char* family : {"mmc", "sdhc"}) {
        Bench b(std::string("sim,card=") + family + ",via=spi");
        b.press(ButtonId::Button2);
        DamagingTap tap(*b.transport);
        mmc::ScreenModel screen;
        mmc::Session s(tap, screen);
        s.card().setKind(b.session.card().kind());
        s.press(ButtonId::Button15, {});
        EXPECT_EQ(tap.damaged, 4u) << family << ": the read back and three more tries";
        EXPECT_EQ(screen.status, "Write delay of 1 Write success") << family;
        EXPECT_EQ(screen.log, (std::vector<std::string>{"write sector 00 E2 00 00",
                                                        "read back failed: check bytes do not match, the wire is "
                                                        "unreliable"}))
            << family;
    }
}

// R1 0x09 (idle, com CRC error): CMD13 was not executed, so only R1 is decoded.
TEST(Mends, ARefusedStatusReadDecodesR1Alone)
{
    Bench b("sim,card=sdhc,crc,init-busy=5000");
    b.press(ButtonId::Button2); // the SD start-up never ends: frames go out without CRC7 again
    b.press(ButtonId::Button3);
    EXPECT_EQ(b.screen.status, "Status 09FF");
    EXPECT_EQ(b.screen.log, (std::vector<std::string>{"index 1 09", "index 2 FF", "R1: in idle state",
                                                      "R1: com CRC error",
                                                      "No second status byte: the card answered R1 only"}));
}

// A write that left the card busy: the next command waits for it first.
TEST(Mends, TheNextCommandWaitsForACardTheWriteLeftBusy)
{
    struct Case {
        const char* port;
        std::string status; // of the read after the write
    };
    const Case cases[] = {
        {"sim,card=sdhc,busy=200000", "read sector $E2$00$00 address E20000"},
        {"sim,card=sdhc,busy=200000,via=spi", "read sector $E2$00$00 address E20000"},
        {"sim,card=mmc,busy=150000", "read sector $E2$00$00 address E20000"},
        {"sim,card=sdhc,busy=4000000000", "Card still busy: the last write has not finished programming"},
    };
    for (const Case& c : cases) {
        Bench b(c.port);
        b.press(ButtonId::Button2);
        b.press(ButtonId::Button15);
        mmc::Boxes boxes;
        boxes.Edit4 = "$E2";
        b.press(ButtonId::Button9, boxes);
        EXPECT_EQ(b.screen.status, c.status) << c.port;
        if (c.status.starts_with("read sector")) {
            EXPECT_EQ(b.session.sectorBuffer()[0], 'I') << c.port << ": the test block, not busy bytes";
        }
    }
}

TEST(Mends, ATraceStopsAtItsSizeLimitAndSaysSo)
{
    const std::string vcd = tempImage("scan.vcd");
    const auto r = mmc::test::runBinary({"--port", "sim,size=1M", "--trace", vcd, "--trace-max", "256K", "--script", "-"},
                                        "press init MMC\npress read continuous\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("log: Trace stopped at its size limit; --trace-max SIZE sets another"), std::string::npos)
        << r.out.substr(0, 2000);
    const auto size = std::filesystem::file_size(vcd);
    EXPECT_GE(size, 256u << 10);
    EXPECT_LT(size, (256u << 10) + (128u << 10)) << "stopped within one flush of the limit";
    std::remove(vcd.c_str());

    const auto bad = mmc::test::runBinary({"--port", "sim", "--trace-max", "12Q", "--script", "-"}, "");
    EXPECT_EQ(bad.exitCode, 2);
}

} // namespace
