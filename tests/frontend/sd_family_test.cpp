// Every card family, with the card checking CRCs and without, through every
// button on the simulated card: start-up, the blocks read and where the
// command frames point, the scan's end, the decoded registers and the test
// write in the image file. Then the address limits: a 64 GiB SDXC card on a
// sparse image, and byte-addressed cards that cannot reach 4 GiB.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mmcbench/cli.h"
#include "mmcbench/pins.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

namespace {

using mmc::ButtonId;
using mmc::CardFamily;
using Bytes = std::vector<std::uint8_t>;

// Passes every access on and picks the command frames out of what the host
// clocks out with chip select low: a frame starts with 01xxxxxx where the
// host was sending fill bytes (or had just selected the card), so the data
// token and a written block's bytes are not taken for one.
class FrameTap final : public mmc::Port {
public:
    struct Frame {
        unsigned index;
        std::uint32_t argument;
        bool operator==(const Frame&) const = default;
    };
    explicit FrameTap(mmc::Port& inner) : inner_(inner) {}

    void writeData(std::uint8_t value) override
    {
        inner_.writeData(value);
        if (value & mmc::pins::kChipSelect) {
            bits_ = 0;
            frame_.clear();
            afterFill_ = true;
        } else if ((value & mmc::pins::kClock) && !(last_ & mmc::pins::kClock)) {
            shift_ = static_cast<std::uint8_t>(shift_ << 1 | ((value & mmc::pins::kMosi) ? 1 : 0));
            if (++bits_ == 8) {
                bits_ = 0;
                take(shift_);
            }
        }
        last_ = value;
    }
    std::uint8_t readStatus() override { return inner_.readStatus(); }

    std::vector<Frame> frames;

private:
    void take(std::uint8_t b)
    {
        if (frame_.empty() && !(afterFill_ && (b & 0xC0) == 0x40)) {
            afterFill_ = b == 0xFF;
            return;
        }
        frame_.push_back(b);
        if (frame_.size() < 6)
            return;
        frames.push_back({frame_[0] & 0x3Fu, static_cast<std::uint32_t>(frame_[1]) << 24 | frame_[2] << 16 |
                                                 frame_[3] << 8 | frame_[4]});
        frame_.clear();
        afterFill_ = false;
    }

    mmc::Port& inner_;
    std::uint8_t last_ = 0;
    std::uint8_t shift_ = 0;
    unsigned bits_ = 0;
    bool afterFill_ = true;
    Bytes frame_;
};

// The simulated card opened as the program opens it, a tap on its wire and
// the session on top, started with "init MMC".
struct Bench {
    explicit Bench(const std::string& portText) : card(mmc::openPort(portText, "")), tap(*card), session(tap, screen)
    {
        session.FormCreate();
        session.Button2Click(screen.boxes);
    }
    // The operation alone: log, status and frames start empty.
    void press(ButtonId id, const mmc::Boxes& boxes = {})
    {
        screen.log.clear();
        screen.status.clear();
        tap.frames.clear();
        session.press(id, boxes);
    }
    Bytes buffer() const { return {session.sectorBuffer().begin(), session.sectorBuffer().begin() + 512}; }
    bool logHas(const std::string& line) const
    {
        return std::find(screen.log.begin(), screen.log.end(), line) != screen.log.end();
    }

    std::unique_ptr<mmc::Port> card;
    FrameTap tap;
    mmc::ScreenModel screen;
    mmc::Session session;
};

// A folder of its own for one test's image files.
class ScratchDir {
public:
    ScratchDir()
    {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("mmc-sd-") + test->test_suite_name() + "-" + test->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = std::filesystem::path(testing::TempDir()) / name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// Each block's contents tell its number: a text, then a pattern that
// differs from block to block and within the block.
Bytes stamp(std::uint64_t block)
{
    Bytes b(512);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i * 131 + block * 7 + (i >> 7));
    const std::string text = "block " + std::to_string(block);
    std::copy(text.begin(), text.end(), b.begin());
    return b;
}

// A sparse image file of `size` bytes holding the given blocks' stamps.
void makeImage(const std::string& path, std::uint64_t size, const std::vector<std::uint64_t>& blocks)
{
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    for (auto block : blocks) {
        const Bytes b = stamp(block);
        f.seekp(static_cast<std::streamoff>(block * 512));
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
}

Bytes readImage(const std::string& path, std::uint64_t offset, std::size_t n)
{
    Bytes b(n);
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    EXPECT_EQ(f.gcount(), static_cast<std::streamsize>(n)) << path << " at " << offset;
    return b;
}

// The dump's 16 lines of a block, as "read specific sector" shows them.
std::vector<std::string> dumpOf(const Bytes& block)
{
    std::vector<std::string> lines;
    for (unsigned line = 0; line < 16; ++line)
        lines.push_back(mmc::dumpLine(block.data() + line * 32));
    return lines;
}

struct Family {
    const char* card; // the sim option card=
    CardFamily family;
    const char* ready; // start-up's last line without crc; nullptr: "MMC initialized, CRC on"
    const char* csd;   // the decoded CSD's version line
    const char* name;  // the CID's product name line
    const char* ocr;   // the OCR's status text
    const char* ccs;   // the OCR's CCS line; nullptr: none (an MMC's OCR has no CCS)
    const char* smallCard; // the scan's card: the smallest size the family takes, or near it; nullptr: too big to scan
    std::uint64_t smallSize;
    std::uint64_t imageSize = 32 << 20;                      // the image of "every button"
    const char* capacity = "Capacity 33554432 bytes (32 MiB)"; // its CSD's capacity line
};

const Family kFamilies[] = {
    {"mmc", CardFamily::mmc, nullptr, "CSD v1.2, MMC 3.1-3.31", "Product name 'SIMMMC'", "OCR 80FF8000", nullptr,
     "64K", 64 << 10},
    {"sdv1", CardFamily::sdv1, "SD card initialized: SD 1.x, byte addresses, CRC on",
     "CSD v1.0, SD standard capacity", "Product name 'SD32M'", "OCR 80FF8000", "CCS 0: byte addresses (SDSC)", "64K",
     64 << 10},
    {"sdsc", CardFamily::sdsc, "SD card initialized: SD 2.0 standard capacity (SDSC), byte addresses, CRC on",
     "CSD v1.0, SD standard capacity", "Product name 'SD32M'", "OCR 80FF8000", "CCS 0: byte addresses (SDSC)", "64K",
     64 << 10},
    {"sdhc", CardFamily::sdhc, "SD card initialized: SDHC or SDXC, block addresses, CRC on", "CSD v2.0, SDHC",
     "Product name 'SD32M'", "OCR C0FF8000", "CCS 1: block addresses (SDHC/SDXC)", "512K", 512 << 10},
    // An SDXC card is above 32 GiB: a sparse image of 64 GiB, too big to scan.
    {"sdxc", CardFamily::sdhc, "SD card initialized: SDHC or SDXC, block addresses, CRC on", "CSD v2.0, SDXC",
     "Product name 'SD64G'", "OCR C0FF8000", "CCS 1: block addresses (SDHC/SDXC)", nullptr, 0, 64ull << 30,
     "Capacity 68719476736 bytes (64 GiB)"},
};

void PrintTo(const Family& f, std::ostream* os) { *os << "card=" << f.card; }

class EveryFamily : public testing::TestWithParam<std::tuple<Family, bool>> {
protected:
    const Family& f() const { return std::get<0>(GetParam()); }
    bool crc() const { return std::get<1>(GetParam()); }
    std::string options() const { return std::string(",card=") + f().card + (crc() ? ",crc" : ""); }
    bool blockAddressed() const { return f().family == CardFamily::sdhc; }
    // The CMD17/CMD24 argument for a byte address.
    std::uint32_t argument(std::uint64_t address) const
    {
        return static_cast<std::uint32_t>(blockAddressed() ? address / 512 : address);
    }
};

constexpr std::uint64_t kMarkBlock = 0x91A; // byte 0x123400: Edit4 $12, Edit3 $34
constexpr std::uint64_t kTestAddress = 0x00E20000;

TEST_P(EveryFamily, EveryButton)
{
    ScratchDir dir;
    const std::string image = dir.path("card.img");
    makeImage(image, f().imageSize, {kMarkBlock - 1, kMarkBlock, kMarkBlock + 1, kMarkBlock + 2});
    {
        Bench b("sim:" + image + options());

        // Start-up: CMD1 with the check byte 0xFF is an illegal command to an
        // SD card and a CRC error to any card that checks CRCs.
        const auto& log = b.screen.log;
        ASSERT_FALSE(log.empty());
        if (f().family == CardFamily::mmc && !crc()) {
            EXPECT_EQ(log, std::vector<std::string>{"MMC initialized, CRC on"});
        } else {
            EXPECT_EQ(log.front(), crc() ? "MMC init failed: card answered 9" // CRC error: CMD1 not even judged
                                         : "CMD1: not an MMC (illegal command), trying SD");
            EXPECT_EQ(log.back(), f().ready ? f().ready : "MMC initialized, CRC7 on every command, byte addresses");
        }
        const mmc::CardKind& kind = b.session.card().kind();
        EXPECT_EQ(kind.family, f().family);
        EXPECT_EQ(kind.blockAddressed(), blockAddressed());
        EXPECT_TRUE(kind.crcFrames) << "every frame after start-up carries its CRC7";
        EXPECT_TRUE(kind.crcChecked) << "CMD59 taken, by MMC and SD cards alike";

        // The four registers, decoded as the family has them.
        b.press(ButtonId::Button5);
        EXPECT_TRUE(b.logHas(f().csd)) << testing::PrintToString(b.screen.log);
        EXPECT_TRUE(b.logHas(f().capacity)) << testing::PrintToString(b.screen.log);
        EXPECT_TRUE(b.logHas("CRC7 ok"));
        b.press(ButtonId::Button8);
        EXPECT_TRUE(b.logHas(f().name)) << testing::PrintToString(b.screen.log);
        EXPECT_TRUE(b.logHas(f().family == CardFamily::mmc ? "OEM ID 0x4D42" : "OEM ID 'MB'"));
        b.press(ButtonId::Button11);
        EXPECT_EQ(b.screen.status, f().ocr);
        EXPECT_TRUE(b.logHas("Card powered up"));
        const bool hasCcs =
            std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("CCS "); });
        EXPECT_EQ(hasCcs, f().ccs != nullptr) << testing::PrintToString(b.screen.log);
        if (f().ccs) {
            EXPECT_TRUE(b.logHas(f().ccs)) << testing::PrintToString(b.screen.log);
        }
        b.press(ButtonId::Button3);
        EXPECT_EQ(b.screen.status, "Status 0000");
        EXPECT_TRUE(b.logHas("No error bits set"));

        // "read specific sector": the marked block, its dump, one CMD17.
        mmc::Boxes boxes;
        boxes.Edit4 = "$12";
        boxes.Edit3 = "$34";
        b.press(ButtonId::Button9, boxes);
        EXPECT_EQ(b.screen.status, "read sector $12$34$00 address 123400");
        std::vector<std::string> expected = {"read sector $12$34$00 address 123400"};
        for (const auto& line : dumpOf(stamp(kMarkBlock)))
            expected.push_back(line);
        EXPECT_EQ(b.screen.log, expected);
        EXPECT_EQ(b.buffer(), stamp(kMarkBlock));
        EXPECT_EQ(b.tap.frames, (std::vector<FrameTap::Frame>{{17, argument(0x123400)}}));

        // "read next sector": the block after it, the boxes follow.
        b.press(ButtonId::Button21);
        EXPECT_EQ(b.screen.log, std::vector<std::string>{"Reading address 123600"});
        EXPECT_EQ(b.screen.status, "");
        EXPECT_EQ(b.buffer(), stamp(kMarkBlock + 1));
        EXPECT_EQ(b.screen.boxes.Edit5 + b.screen.boxes.Edit4 + b.screen.boxes.Edit3, "$00$12$36");
        EXPECT_EQ(b.tap.frames, (std::vector<FrameTap::Frame>{{17, argument(0x123600)}}));

        // "write a sector": accepted, CMD13 for the card's word on it, read
        // back, at 0x00E20000 (block 0x7100).
        b.press(ButtonId::Button15);
        EXPECT_EQ(b.screen.log, (std::vector<std::string>{"write sector 00 E2 00 00", "read back: same"}));
        EXPECT_TRUE(b.screen.status.starts_with("Write delay of ")) << b.screen.status;
        EXPECT_TRUE(b.screen.status.ends_with(" Write success")) << b.screen.status;
        EXPECT_EQ(b.tap.frames, (std::vector<FrameTap::Frame>{
                                    {24, argument(kTestAddress)}, {13, 0}, {17, argument(kTestAddress)}}));
    }
    // In the image: the test block at its byte address, its neighbours untouched.
    const auto& block = mmc::Card::testBlock();
    EXPECT_EQ(readImage(image, kTestAddress, 512), Bytes(block.begin(), block.end()));
    EXPECT_EQ(readImage(image, kTestAddress - 512, 512), Bytes(512, 0));
    EXPECT_EQ(readImage(image, kTestAddress + 512, 512), Bytes(512, 0));
    EXPECT_EQ(readImage(image, kMarkBlock * 512, 512), stamp(kMarkBlock));
}

TEST_P(EveryFamily, ScanEndsAtTheCardsEnd)
{
    if (f().smallCard == nullptr)
        GTEST_SKIP() << "the smallest card of the family is above 32 GiB; the sdhc row scans block numbers";
    Bench b(std::string("sim") + options() + ",size=" + f().smallCard);
    b.press(ButtonId::Button17);
    // Blocks 0x200 up to the last, then the two past the end are refused twice each.
    const std::uint64_t size = f().smallSize;
    std::ostringstream summary;
    summary << "Scan summary: last address " << std::uppercase << std::hex << size + 512 << ", " << std::dec
            << size / 512 - 1 << " blocks read, 4 reads past the end, 0 failed reads, 0 CRC disagreements, ";
    ASSERT_FALSE(b.screen.log.empty());
    EXPECT_TRUE(b.screen.log.back().starts_with(summary.str())) << b.screen.log.back();
}

std::string rowName(const testing::TestParamInfo<EveryFamily::ParamType>& info)
{
    return std::string(std::get<0>(info.param).card) + (std::get<1>(info.param) ? "_crc" : "_nocrc");
}

INSTANTIATE_TEST_SUITE_P(SdFamilies, EveryFamily, testing::Combine(testing::ValuesIn(kFamilies), testing::Bool()),
                         rowName);

TEST(LargeCard, SdxcOf64GiBOnASparseImage)
{
    ScratchDir dir;
    const std::string image = dir.path("sdxc.img");
    constexpr std::uint64_t kSize = 64ull << 30;
    constexpr std::uint64_t kLast = kSize - 512; // 0xF_FFFF_FE00, block 0x7FF_FFFF
    auto allocated = [&] {
        struct stat st{};
        EXPECT_EQ(::stat(image.c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    // The card makes its image, then the last block gets its stamp.
    mmc::openPort("sim:" + image + ",card=sdxc,size=64G", "").reset();
    EXPECT_EQ(std::filesystem::file_size(image), kSize);
    EXPECT_LT(allocated(), 1u << 20);
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        const Bytes b = stamp(kLast / 512);
        f.seekp(static_cast<std::streamoff>(kLast));
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    Bench b("sim:" + image + ",card=sdxc");
    EXPECT_EQ(b.screen.log.back(), "SD card initialized: SDHC or SDXC, block addresses, CRC on");
    b.press(ButtonId::Button5);
    EXPECT_TRUE(b.logHas("CSD v2.0, SDXC")) << testing::PrintToString(b.screen.log);
    EXPECT_TRUE(b.logHas("Capacity 68719476736 bytes (64 GiB)")) << testing::PrintToString(b.screen.log);

    mmc::Boxes boxes;
    boxes.Edit5 = "$FFF";
    boxes.Edit4 = "$FF";
    boxes.Edit3 = "$FE";
    b.press(ButtonId::Button9, boxes);
    EXPECT_EQ(b.screen.status, "read sector $FFF$FF$FE$00 address FFFFFFE00") << "Edit5 shown once it is in the address";
    EXPECT_EQ(b.buffer(), stamp(kLast / 512));
    EXPECT_EQ(b.tap.frames, (std::vector<FrameTap::Frame>{{17, 0x7FFFFFF}}));

    // One past the last block: the card refuses it, and the buffer keeps the last block.
    b.press(ButtonId::Button21);
    EXPECT_EQ(b.screen.log, std::vector<std::string>{"Reading address 1000000000"});
    EXPECT_EQ(b.screen.status, "Read failed: command refused, answer 64"); // R1: parameter error
    EXPECT_EQ(b.screen.boxes.Edit5 + b.screen.boxes.Edit4 + b.screen.boxes.Edit3, "$1000$00$00");
    ASSERT_FALSE(b.tap.frames.empty());
    for (const auto& frame : b.tap.frames)
        EXPECT_EQ(frame, (FrameTap::Frame{17, 0x8000000}));
    EXPECT_EQ(b.buffer(), stamp(kLast / 512));

    EXPECT_EQ(std::filesystem::file_size(image), kSize);
    EXPECT_LT(allocated(), 1u << 20);
}

// Byte-addressed cards take the byte address as the argument: at 4 GiB it
// no longer fits, and the read is refused before any frame. A block-addressed
// card gets the block number there.
TEST(AddressReach, ByteAddressedCardsStopBelow4GiB)
{
    const std::string refused = "Read refused: address 100000000 is at or past 4 GiB, beyond this byte-addressed card";
    const std::string pastEnd = "Read failed: command refused, answer 64"; // R1: parameter error
    const std::string lastBlock = "read sector $FF$FF$FE$00 address FFFFFE00";
    struct Row {
        const char* options; // after "sim,card="
        ButtonId button;
        std::uint64_t address; // the address "read specific sector" reads, or the one "read next sector" steps from
        std::string status;
        std::optional<std::uint32_t> argument; // of the CMD17 frames; none: no frame at all
    };
    const Row rows[] = {
        {"mmc", ButtonId::Button9, 0x100000000, refused, std::nullopt},
        {"sdv1", ButtonId::Button9, 0x100000000, refused, std::nullopt},
        {"sdsc", ButtonId::Button9, 0x100000000, refused, std::nullopt},
        {"mmc", ButtonId::Button21, 0xFFFFFE00, refused, std::nullopt},
        // A 4 GiB card: its last block is the last one a byte address reaches.
        {"sdsc,size=4G", ButtonId::Button9, 0xFFFFFE00, lastBlock, 0xFFFFFE00},
        {"sdsc,size=4G", ButtonId::Button21, 0xFFFFFE00, refused, std::nullopt},
        {"sdv1,size=4G,crc", ButtonId::Button21, 0xFFFFFE00, refused, std::nullopt},
        // Block numbers reach on: a 32 MiB card refuses it itself.
        {"sdhc", ButtonId::Button9, 0x100000000, pastEnd, 0x800000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.options) + (row.button == ButtonId::Button9 ? " specific " : " next ") +
                     std::to_string(row.address));
        Bench b(std::string("sim,card=") + row.options);
        mmc::Boxes boxes;
        std::ostringstream hex;
        hex << std::uppercase << std::hex << "$" << (row.address >> 24) << " $" << (row.address >> 16 & 0xFF) << " $"
            << (row.address >> 8 & 0xFF);
        std::istringstream(hex.str()) >> boxes.Edit5 >> boxes.Edit4 >> boxes.Edit3;
        if (row.button == ButtonId::Button21)
            b.session.setCardAddress(row.address);
        b.press(row.button, boxes);
        EXPECT_EQ(b.screen.status, row.status);
        if (!row.argument) {
            EXPECT_TRUE(b.tap.frames.empty()) << b.tap.frames.size() << " frames, first CMD" << b.tap.frames[0].index;
            continue;
        }
        ASSERT_FALSE(b.tap.frames.empty());
        for (const auto& frame : b.tap.frames)
            EXPECT_EQ(frame, (FrameTap::Frame{17, *row.argument}));
    }
}

} // namespace
