// sigrok's SPI and SD-card (SPI mode) decoders over a VCD trace of the
// simulated card, and a session whose trace can be switched on for one
// operation. Tests skip when sigrok-cli is not on PATH.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/trace_port.h"

namespace mmc::test {

// What sdcard_spi made of a capture.
struct Decoded {
    struct Command {
        unsigned index;
        unsigned long argument;
        bool app = false;      // ACMD: the command after CMD55
        unsigned long crc7 = 0; // the frame's CRC7, without its end bit
    };
    std::vector<Command> commands;
    std::vector<unsigned> r1;
    std::vector<std::vector<unsigned>> blocks; // "Block data" of a read or a write
    bool dataAccepted = false;
    std::vector<std::uint8_t> hostBytes;       // the SPI decoder's MOSI bytes, chip select low
    std::string output;                        // sigrok-cli's whole output, for failure messages
};

inline bool haveSigrok() { return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0; }

// The number after `key` on the line, in the given base; false when the key is absent.
inline bool numberAfter(const std::string& line, const std::string& key, int base, unsigned long& value)
{
    const auto at = line.find(key);
    if (at == std::string::npos)
        return false;
    std::size_t used = 0;
    try {
        value = std::stoul(line.substr(at + key.size()), &used, base);
    } catch (const std::exception&) {
        return false;
    }
    return used > 0;
}

// "Block data: [0, 1, 2, ...]" -> the numbers.
inline std::vector<unsigned> numberList(const std::string& text)
{
    std::vector<unsigned> numbers;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        numbers.push_back(static_cast<unsigned>(std::stoul(item)));
    return numbers;
}

inline Decoded decode(const std::string& vcd)
{
    Decoded d;
    const std::string command = "sigrok-cli -I vcd -i '" + vcd +
                                "' -P spi:clk=clk:mosi=mosi:miso=miso:cs=cs,sdcard_spi -A spi=mosi-data,sdcard_spi 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return d;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        d.output.append(chunk, n);
    ::pclose(pipe);

    // Lines look like "spi-1: 51" and "sdcard_spi-1: Command: CMD17 (READ_SINGLE_BLOCK)".
    std::istringstream lines(d.output);
    for (std::string line; std::getline(lines, line);) {
        unsigned long n = 0;
        const std::string hostBytePrefix = "spi-1: ";
        if (line.starts_with(hostBytePrefix) && line.size() == hostBytePrefix.size() + 2) {
            if (numberAfter(line, hostBytePrefix, 16, n))
                d.hostBytes.push_back(static_cast<std::uint8_t>(n));
        } else if (numberAfter(line, "Command: CMD", 10, n)) {
            d.commands.push_back({static_cast<unsigned>(n), 0});
        } else if (numberAfter(line, "Command: ACMD", 10, n)) {
            d.commands.push_back({static_cast<unsigned>(n), 0, true});
        } else if (numberAfter(line, "Argument: 0x", 16, n) && !d.commands.empty()) {
            d.commands.back().argument = n;
        } else if (numberAfter(line, "CRC7: 0x", 16, n) && !d.commands.empty()) {
            d.commands.back().crc7 = n;
        } else if (numberAfter(line, "R1: 0x", 16, n)) {
            d.r1.push_back(static_cast<unsigned>(n));
        } else if (const auto at = line.find("Block data: ["); at != std::string::npos) {
            d.blocks.push_back(numberList(line.substr(at + 13, line.rfind(']') - at - 13)));
        } else if (line.find("Data accepted") != std::string::npos) {
            d.dataAccepted = true;
        }
    }
    return d;
}

// A port handed to openTrace without giving it away.
class Borrowed final : public mmc::Port {
public:
    explicit Borrowed(mmc::Port& port) : port_(port) {}
    void writeData(std::uint8_t value) override { port_.writeData(value); }
    std::uint8_t readStatus() override { return port_.readStatus(); }

private:
    mmc::Port& port_;
};

// The simulated card with a trace that can be switched on for one operation,
// so that the start-up before a read or a write stays out of its capture.
class TracedSession {
public:
    explicit TracedSession(const std::string& portText) : card_(mmc::openPort(portText, "")), session_(tap_, screen_)
    {
        session_.FormCreate();
    }

    void startTrace(const std::string& path) { tap_.trace = mmc::openTrace(std::make_unique<Borrowed>(*card_), path); }
    void stopTrace() { tap_.trace.reset(); } // flushes the file

    mmc::Session& session() { return session_; }
    mmc::ScreenModel& screen() { return screen_; }

private:
    struct Tap final : mmc::Port {
        explicit Tap(mmc::Port& port) : card(port) {}
        mmc::Port& card;
        std::unique_ptr<mmc::Port> trace;
        mmc::Port& target() { return trace ? *trace : card; }
        void writeData(std::uint8_t value) override { target().writeData(value); }
        std::uint8_t readStatus() override { return target().readStatus(); }
    };

    std::unique_ptr<mmc::Port> card_;
    Tap tap_{*card_};
    mmc::ScreenModel screen_;
    mmc::Session session_;
};

class SigrokDecode : public testing::Test {
protected:
    void SetUp() override
    {
        if (!haveSigrok())
            GTEST_SKIP() << "sigrok-cli is not on PATH";
    }

    static std::string tempPath(const std::string& name) { return testing::TempDir() + "mmc_sigrok_" + name; }
};

inline std::size_t count(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& frame)
{
    std::size_t n = 0;
    for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), frame.begin(), frame.end())) != bytes.end(); ++it)
        ++n;
    return n;
}

// A 1 MiB card image written to `path` whose bytes differ from block to
// block and within a block: byte i is i * step + i / 512. Its bytes.
inline std::vector<char> writeImage(const std::string& path, unsigned step = 131)
{
    std::vector<char> bytes(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * step + (i >> 9));
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Block `block` of an image, as the decoder lists a block's data.
inline std::vector<unsigned> blockOf(const std::vector<char>& bytes, std::size_t block)
{
    std::vector<unsigned> data;
    for (std::size_t i = block * 512; i < (block + 1) * 512; ++i)
        data.push_back(static_cast<unsigned char>(bytes[i]));
    return data;
}

inline std::string describe(const Decoded& d) { return "sigrok-cli said:\n" + d.output.substr(0, 4000); }

// A command with its argument, R1 0x00, and its data block; `commands`
// counts the commands of the capture.
inline void expectOneBlockCommand(const Decoded& d, unsigned index, unsigned argument, const std::vector<unsigned>& block,
                           std::size_t commands = 1)
{
    ASSERT_EQ(d.commands.size(), commands) << describe(d);
    EXPECT_EQ(d.commands[0].index, index);
    EXPECT_EQ(d.commands[0].argument, argument);
    ASSERT_FALSE(d.r1.empty()) << describe(d);
    EXPECT_EQ(d.r1[0], 0x00u);
    ASSERT_FALSE(d.blocks.empty()) << describe(d);
    EXPECT_EQ(d.blocks[0], block); // the decoder follows the first block only
}

} // namespace mmc::test
