// The FTDI MPSSE backend through a fake libftdi: what it asks of libftdi
// while opening, byte for byte; the divisor for each speed; how exchanges
// become USB writes and reads; and the sentence of every failure.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mmcbench/ftdi_mpsse.h"
#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"

namespace {

namespace ftdi = mmc::ftdi;
using Bytes = std::vector<std::uint8_t>;

// Each byte becomes two upper-case digits, with a single space between bytes and none at either
// end, so {0x00, 0x02} gives "00 02". The expected bitmode log entries depend on exactly this
// spacing.
std::string hex(const std::uint8_t* b, std::size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += std::string(i ? " " : "") + digits[b[i] >> 4] + digits[b[i] & 15];
    return s;
}

// libftdi as a script: it logs every call, lists `devices`, fails where
// `fail` says, and answers reads from `answers` in pieces of at most `piece`.
struct FakeFtdi {
    // The default is one FT232H on bus 1 at address 4, which is where the "001/004" in the
    // expected descriptions and sentences comes from.
    std::vector<ftdi::DeviceInfo> devices{{0x0403, 0x6014, 1, 4}};
    // The key is the short name passed to check(), such as "open" or "read", not the logged entry
    // with its arguments. An entry stays in force, so every later call of that name fails too.
    std::map<std::string, std::pair<int, std::string>> fail; // call name -> code, error string
    // Opening consumes these four bytes, two for each sync check. A test that wants answers for
    // its own exchange therefore sets them after openOn(), while a test of a failed check replaces
    // them before it.
    std::deque<std::uint8_t> answers{0xFA, 0xAA, 0xFA, 0xAA};  // the sync checks' echoes first
    int type = ftdi::chip::k232h;                              // ftdi->type once opened
    // Limits readData only; writeRead ignores it. The default is larger than any read made here,
    // so answers come whole unless a test lowers it.
    std::size_t piece = 1 << 20;
    // Setting this does not delay the very next answer, because pendingEmpty is still 0 then. The
    // empty reads start after the first read that passes the countdown.
    int emptyReads = 0; // reads that bring nothing before each answer
    std::vector<std::string> log;
    std::vector<Bytes> writes;
    // What errorString returns. check() replaces it only on a scripted failure, and nothing sets
    // it back afterwards.
    std::string error = "all fine";

    // Logs before looking for a failure, so a call that fails still shows in the log. Returns 0
    // when nothing is scripted for the name; otherwise it stores the error text for errorString
    // and returns the scripted code.
    int check(const std::string& name, const std::string& entry)
    {
        log.push_back(entry);
        const auto f = fail.find(name);
        if (f == fail.end())
            return 0;
        error = f->second.second;
        return f->second.first;
    }

    // Builds the call table handed to ftdi::open. The lambdas capture nothing and reach this
    // object through the device pointer they are given, so the fake must stay at the same address
    // and outlive any transport opened on it.
    ftdi::Calls calls()
    {
        ftdi::Calls c;
        c.device = this;
        c.setInterface = [](void* d, int i) { return me(d).check("setInterface", "setInterface " + std::to_string(i)); };
        // Fills at most `room` entries but returns the number of devices there are, so the result
        // can be larger than what was written to `out`.
        c.listDevices = [](void* d, ftdi::DeviceInfo* out, int room) {
            auto& f = me(d);
            if (const int r = f.check("list", "list"); r < 0)
                return r;
            for (int i = 0; i < room && i < static_cast<int>(f.devices.size()); ++i)
                out[i] = f.devices[static_cast<std::size_t>(i)];
            return static_cast<int>(f.devices.size());
        };
        c.openString = [](void* d, const char* s) { return me(d).check("open", std::string("open ") + s); };
        c.chipType = [](void* d) { return me(d).type; };
        c.usbReset = [](void* d) { return me(d).check("reset", "reset"); };
        c.setBitmode = [](void* d, std::uint8_t mask, std::uint8_t mode) {
            const std::uint8_t b[] = {mask, mode};
            return me(d).check("bitmode", "bitmode " + hex(b, 2));
        };
        c.setLatencyTimer = [](void* d, std::uint8_t ms) { return me(d).check("latency", "latency " + std::to_string(ms)); };
        c.flush = [](void* d) { return me(d).check("flush", "flush"); };
        // The bytes are copied before the failure check, so a refused write is still recorded in
        // `writes`. A write that succeeds takes all n bytes; partial writes are not simulated.
        c.writeData = [](void* d, const std::uint8_t* b, int n) {
            auto& f = me(d);
            f.writes.emplace_back(b, b + n);
            const int r = f.check("write", "write " + std::to_string(n));
            return r < 0 ? r : n;
        };
        // A scripted failure comes first, then the empty reads, then real bytes. Once `answers` is
        // used up the call returns 0 rather than an error, which is how a chip that has gone
        // silent looks to the reader.
        c.readData = [](void* d, std::uint8_t* b, int n) {
            auto& f = me(d);
            if (const int r = f.check("read", "read " + std::to_string(n)); r < 0)
                return r;
            if (f.pendingEmpty > 0) {
                --f.pendingEmpty;
                return 0;
            }
            // Reloaded on each read that gets past the countdown, so the next answer is again
            // preceded by emptyReads empty reads.
            f.pendingEmpty = f.emptyReads;
            int k = 0;
            while (k < n && static_cast<std::size_t>(k) < f.piece && !f.answers.empty()) {
                b[k++] = f.answers.front();
                f.answers.pop_front();
            }
            return k;
        };
        // Stands for the pipelined exchange: one call records the whole output and hands back up
        // to nIn bytes at once. Running out of answers gives a short count, not an error code, so
        // the caller has to compare the count with nIn.
        c.writeRead = [](void* d, const std::uint8_t* out, int nOut, std::uint8_t* in, int nIn, int silenceMs) {
            auto& f = me(d);
            f.writes.emplace_back(out, out + nOut);
            f.silenceMs = silenceMs;
            if (const int r = f.check("writeRead", "writeRead " + std::to_string(nOut) + " " + std::to_string(nIn));
                r < 0)
                return r;
            int k = 0;
            while (k < nIn && !f.answers.empty()) {
                in[k++] = f.answers.front();
                f.answers.pop_front();
            }
            return k;
        };
        c.close = [](void* d) { return me(d).check("close", "close"); };
        c.errorString = [](void* d) { return me(d).error.c_str(); };
        // Does not go through check(), so it cannot be scripted to fail. Tests count this entry to
        // prove that the table is given back exactly once.
        c.release = [](void* d) { me(d).log.push_back("release"); };
        return c;
    }

    static FakeFtdi& me(void* d) { return *static_cast<FakeFtdi*>(d); }
    // Empty reads still owed before the next answer; counted down by readData and reloaded from
    // emptyReads.
    int pendingEmpty = 0;
    int silenceMs = 0; // as the last writeRead was given it
};

// `rest` is the port text after "ftdi", for example ":d:001/004,interface=B"; empty means all
// defaults. The transport keeps using the fake until it is destroyed, so declare the fake before
// the transport in the same scope.
std::unique_ptr<mmc::SpiTransport> openOn(FakeFtdi& fake, const std::string& rest = "")
{
    return ftdi::open(ftdi::parseChoice(rest), fake.calls());
}

// The transport lives in an inner scope so that its destruction, with the closing write, "close"
// and "release", is already in the log when the log is compared.
TEST(FtdiOpen, SetsTheChipUpAsAn135Shows)
{
    FakeFtdi fake;
    {
        auto t = openOn(fake);
        EXPECT_EQ(t->describe(), "ftdi FT232H at 001/004 interface A");
        // The bus starts at the 400 kHz set up while opening. The target of 15 MHz is the default
        // speed, which takes effect only when setClock asks for it.
        EXPECT_EQ(t->clockHz(), 400'000u);
        EXPECT_EQ(t->targetClockHz(), 15'000'000u);
    }
    // The order matters as much as the entries: the interface is set before the device is opened,
    // and bitmode 00 00 goes before 00 02. The whole log is compared, so any added, dropped or
    // moved call fails here.
    const std::vector<std::string> calls = {
        "setInterface 1", "list", "open d:001/004", "reset",
        "bitmode 00 00",  // reset the command processor
        "bitmode 00 02",  // MPSSE
        "latency 1", "flush",
        "write 2", "read 2", // AA 87 answered FA AA
        "write 12", "read 2", // the set-up, then the check once more
        "write 3",            // closing: the pins as inputs
        "close", "release"};
    EXPECT_EQ(fake.log, calls);
    // One write for the first sync check, one for the set-up with the second check at its end, and
    // one for closing. ASSERT stops here on a different count, before the indexing below could go
    // out of range.
    ASSERT_EQ(fake.writes.size(), 3u);
    EXPECT_EQ(fake.writes[0], (Bytes{0xAA, 0x87}));
    EXPECT_EQ(fake.writes[2], (Bytes{0x80, 0x08, 0x00}));
    // 60 MHz base, adaptive and three-phase clocking off, loopback off,
    // divisor 74 (400 kHz), CS high with SCK, MOSI and CS outputs.
    EXPECT_EQ(fake.writes[1], (Bytes{0x8A, 0x97, 0x8D, 0x85, 0x86, 0x4A, 0x00, 0x80, 0x08, 0x0B, 0xAA, 0x87}));
}

// Without a named device the chip kind decides, not the place in the list: in the first case the
// FT232H is listed last and still wins. A chip without MPSSE, such as 0403:6001, is passed over. A
// named device is opened as written, even when the list is empty or holds several of the same
// kind.
TEST(FtdiOpen, TakesTheFirstFt232hThenFt2232hThenFt4232h)
{
    struct Case {
        std::vector<ftdi::DeviceInfo> devices;
        std::string rest;
        std::string opened;
        std::string interface;
    };
    const Case cases[] = {
        {{{0x0403, 0x6011, 1, 2}, {0x0403, 0x6010, 1, 3}, {0x0403, 0x6014, 2, 9}}, "", "open d:002/009", "setInterface 1"},
        {{{0x0403, 0x6011, 1, 2}, {0x0403, 0x6010, 1, 3}}, ",interface=B", "open d:001/003", "setInterface 2"},
        {{{0x0403, 0x6001, 1, 1}, {0x0403, 0x6011, 3, 7}}, "", "open d:003/007", "setInterface 1"},
        {{{0x0403, 0x6014, 1, 4}, {0x0403, 0x6014, 1, 5}}, ":s:0x0403:0x6014:FT1X", "open s:0x0403:0x6014:FT1X",
         "setInterface 1"},
        {{}, ":i:0x0403:0x6010:1,interface=B", "open i:0x0403:0x6010:1", "setInterface 2"},
    };
    for (const Case& c : cases) {
        FakeFtdi fake;
        fake.devices = c.devices;
        // The returned transport is dropped, so it closes at once. The checks below therefore look
        // at the start of the log: entry 0 is setInterface, entry 1 the listing and entry 2 the
        // open.
        openOn(fake, c.rest);
        ASSERT_GE(fake.log.size(), 3u) << c.rest;
        EXPECT_EQ(fake.log[0], c.interface) << c.rest;
        EXPECT_EQ(fake.log[2], c.opened) << c.rest;
    }
}

// The rate is 30,000,000 / (divisor + 1), rounded down, with the smallest divisor that does not
// exceed the rate asked for. For 399,999 Hz, divisor 74 would give 400,000, which is too fast, so
// 75 is taken: 30,000,000 / 76 = 394,736.
TEST(FtdiClock, DivisorForEachSpeed)
{
    struct Case {
        std::uint32_t asked;
        std::uint16_t divisor;
        std::uint32_t hz;
    };
    // The cases sit on both sides of each step. At the slow end 458 Hz needs divisor 65502, while
    // 457 Hz would need more than 16 bits and stops at 65535, which gives 457 Hz. Lower requests,
    // even 0, get that same slowest clock; requests above 30 MHz get divisor 0.
    const Case cases[] = {
        {30'000'000, 0, 30'000'000}, {40'000'000, 0, 30'000'000}, {29'999'999, 1, 15'000'000},
        {25'000'000, 1, 15'000'000}, {15'000'000, 1, 15'000'000}, {14'999'999, 2, 10'000'000},
        {10'000'000, 2, 10'000'000}, {400'000, 74, 400'000},      {399'999, 75, 394'736},
        {1'000'000, 29, 1'000'000},  {458, 65502, 457},           {457, 65535, 457},
        {1, 65535, 457},             {0, 65535, 457},
    };
    for (const Case& c : cases) {
        const ftdi::Clock k = ftdi::clockFor(c.asked);
        EXPECT_EQ(k.divisor, c.divisor) << c.asked << " Hz";
        EXPECT_EQ(k.hz, c.hz) << c.asked << " Hz";
        // The result may not be faster than asked, except that requests below the slowest rate
        // still get 457 Hz; hence the max().
        EXPECT_LE(k.hz, std::max<std::uint32_t>(c.asked, 457)) << c.asked << " Hz";
    }
}

TEST(FtdiClock, SetClockQueuesTheDivisorAndStaysAtOrBelowSpeed)
{
    FakeFtdi fake;
    auto t = openOn(fake, ",speed=12000000");
    EXPECT_EQ(t->targetClockHz(), 12'000'000u);
    // The card's 25 MHz: speed= is lower, and 12 MHz rounds down to 10 MHz.
    EXPECT_EQ(t->setClock(25'000'000), 10'000'000u);
    EXPECT_EQ(t->clockHz(), 10'000'000u);
    // The full comparison of the write below proves this: a second divisor command would show up
    // as three more bytes in front of the data.
    EXPECT_EQ(t->setClock(10'000'000), 10'000'000u); // no change: nothing more queued
    // The exchange reads one byte back, and the default answers were used up by the sync checks.
    fake.answers = {0x00};
    std::uint8_t fill = 0xFF;
    std::uint8_t in = 0;
    t->exchange(&fill, &in, 1);
    // One write carries the queued divisor (86, then 2 with the low byte first), a one-byte
    // full-duplex command whose length field is length minus one, so 00 00, and 87 at the end to
    // have the answer sent at once.
    EXPECT_EQ(fake.writes.back(), (Bytes{0x86, 0x02, 0x00, 0x31, 0x00, 0x00, 0xFF, 0x87}));
}

// Select and write-only exchanges are only queued; the first exchange that wants bytes back sends
// everything in one USB write and then reads. This is what makes a command and its response cost
// one round trip instead of two or three.
TEST(FtdiBatch, CommandFrameAndItsAnswerInOneRoundTrip)
{
    FakeFtdi fake;
    auto t = openOn(fake);
    // Opening has already written, so the tests compare against this count rather than an absolute
    // one.
    const std::size_t writes = fake.writes.size();
    const Bytes frame = {0x51, 0x00, 0x00, 0x02, 0x00, 0xFF}; // CMD17, argument 0x200
    const Bytes fills(8, 0xFF);
    // Answers only for the eight fill bytes. The frame goes out with the write-only command 11,
    // which returns nothing, so its six bytes must not be expected in the answer.
    fake.answers = {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    t->select();
    t->exchange(frame.data(), nullptr, frame.size());
    EXPECT_EQ(fake.writes.size(), writes) << "nothing waits for the frame's answer: it stays queued";
    Bytes in(8);
    t->exchange(fills.data(), in.data(), in.size());
    ASSERT_EQ(fake.writes.size(), writes + 1);
    const Bytes expected = {0x80, 0x00, 0x0B,                         // CS low
                            0x11, 0x05, 0x00, 0x51, 0x00, 0x00, 0x02, 0x00, 0xFF, // write only: the frame
                            0x31, 0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // full duplex: 8 fills
                            0x87};
    EXPECT_EQ(fake.writes.back(), expected);
    EXPECT_EQ(in, (Bytes{0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(fake.log.back(), "read 8");
    const auto s = t->stats();
    EXPECT_EQ(s.roundTrips, 3u); // the two sync checks and this
    // The 6 frame bytes plus the 8 fills. Command bytes, length fields and the sync checks'
    // traffic are not counted.
    EXPECT_EQ(s.bytes, 14u);
    EXPECT_EQ(s.csChanges, 1u);
    EXPECT_EQ(s.calls, 4u + 2u); // set-up: two writes, two reads; this: a write, a read
}

// An answer of up to 1 KiB is written first and then read, and the read loop has to cope with
// short and empty reads without losing its place in the buffer.
TEST(FtdiBatch, AnswerWithinTheChipsBufferIsWrittenThenReadInPieces)
{
    FakeFtdi fake;
    auto t = openOn(fake);
    const std::size_t writes = fake.writes.size();
    const std::size_t n = 1000;
    Bytes out(n, 0xFF);
    Bytes answer(n);
    // The answer varies from byte to byte, so a piece stored at the wrong offset shows up in the
    // comparison.
    for (std::size_t i = 0; i < n; ++i)
        answer[i] = static_cast<std::uint8_t>(i * 7);
    fake.answers.assign(answer.begin(), answer.end());
    fake.piece = 510; // a high-speed packet's data
    fake.emptyReads = 2;
    Bytes in(n);
    t->exchange(out.data(), in.data(), n);
    EXPECT_EQ(in, answer);
    ASSERT_EQ(fake.writes.size(), writes + 1);
    // A reference into `writes`: it stays valid only as long as nothing more is written, so all
    // exchanges come before it.
    const Bytes& w = fake.writes.back();
    ASSERT_EQ(w.size(), 3 + n + 1);
    // The length field holds 999 = 0x03E7, low byte first.
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 3), (Bytes{0x31, 0xE7, 0x03}));
    EXPECT_EQ(w.back(), 0x87);
    // The first read asks for all 1000 bytes and gets 510. The next asks for the remaining 490,
    // comes back empty twice and is filled on the third try, which gives the three "read 490"
    // entries below.
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "read 1000"), 1);
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "read 490"), 3) << "the rest after two empty reads";
    // Short and empty reads belong to the same round trip; they raise the number of calls, not of
    // trips.
    EXPECT_EQ(t->stats().roundTrips, 2u + 1u);
}

// Until the read was pipelined this answer took two round trips of at most
// 1 KiB each; now the whole answer comes in one.
TEST(FtdiBatch, BlockReadIsOnePipelinedRoundTrip)
{
    FakeFtdi fake;
    auto t = openOn(fake);
    const std::size_t writes = fake.writes.size();
    const std::size_t n = 1500; // more than the chip's 1 KiB answer buffer
    Bytes out(n, 0xFF);
    Bytes answer(n);
    for (std::size_t i = 0; i < n; ++i)
        answer[i] = static_cast<std::uint8_t>(i * 7);
    fake.answers.assign(answer.begin(), answer.end());
    t->select();
    Bytes in(n);
    t->exchange(out.data(), in.data(), n);
    EXPECT_EQ(in, answer);
    ASSERT_EQ(fake.writes.size(), writes + 1);
    const Bytes& w = fake.writes.back();
    // Three bytes for CS, three for the data command's header, the 1500 data bytes and the closing
    // 87 make the 1507 in the log entry. The length field is 1499 = 0x05DB.
    ASSERT_EQ(w.size(), 3 + 3 + n + 1u);
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 6), (Bytes{0x80, 0x00, 0x0B, 0x31, 0xDB, 0x05})) << "CS low queued in front";
    EXPECT_EQ(w.back(), 0x87);
    EXPECT_EQ(fake.log.back(), "writeRead 1507 1500");
    EXPECT_EQ(fake.silenceMs, ftdi::kSilenceMs);
    const auto s = t->stats();
    EXPECT_EQ(s.roundTrips, 2u + 1u);
    // Four calls from opening, then a single one: the pipelined exchange is one call where write
    // then read would take at least two.
    EXPECT_EQ(s.calls, 4u + 1u);
}

// Which way an exchange goes and how it is cut: write then read up to the
// chip's 1 KiB buffer, pipelined beyond it in pieces of a quarter second of
// the clock, each piece data commands of up to 64 KiB back to back.
TEST(FtdiBatch, ExchangeSizesTakeTheirRoundTrips)
{
    struct Case {
        std::size_t n;
        std::uint32_t hz;
        std::vector<std::string> calls; // from the exchange on
    };
    // Each data command costs 3 bytes and each piece one final 87. So 65537 bytes take two
    // commands: 65537 + 6 + 1 = 65544. At 30 MHz a quarter second holds 30,000,000 / 8 / 4 =
    // 937,500 bytes, which need 15 commands: 937,500 + 45 + 1 = 937,546. At 10 kHz a quarter
    // second is only 312 bytes, so the exchange falls back to 1 KiB pieces.
    const Case cases[] = {
        {1, 15'000'000, {"write 5", "read 1"}},
        {1023, 15'000'000, {"write 1027", "read 1023"}},
        {1024, 15'000'000, {"write 1028", "read 1024"}},
        {1025, 15'000'000, {"writeRead 1029 1025"}},
        {65536, 15'000'000, {"writeRead 65540 65536"}},
        {65537, 15'000'000, {"writeRead 65544 65537"}},
        {70000, 15'000'000, {"writeRead 70007 70000"}},
        // 30 MHz: 937,500 bytes a round trip, in 15 data commands.
        {1'000'000, 30'000'000, {"writeRead 937546 937500", "writeRead 62504 62500"}},
        // 400 kHz: 12,500 bytes in 0.25 s.
        {30000, 400'000, {"writeRead 12504 12500", "writeRead 12504 12500", "writeRead 5004 5000"}},
        // Below 32 kHz a piece would not pass 1 KiB: written then read.
        {2048, 10'000, {"write 1028", "read 1024", "write 1028", "read 1024"}},
    };
    for (const Case& c : cases) {
        FakeFtdi fake;
        auto t = openOn(fake, ",speed=" + std::to_string(c.hz));
        t->setClock(c.hz);
        std::uint8_t b = 0xFF;
        fake.answers = {0x00};
        // Flushes what setClock queued. Otherwise the divisor command would lead the measured
        // exchange, change its write sizes and trip the check that every command is 31.
        t->exchange(&b, &b, 1); // the divisor goes out with it
        const auto before = t->stats().roundTrips;
        Bytes out(c.n);
        Bytes answer(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            out[i] = static_cast<std::uint8_t>(i);
            // Adding i >> 8 keeps the pattern from repeating every 256 bytes, so answer pieces put
            // back in the wrong order are noticed.
            answer[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
        }
        fake.answers.assign(answer.begin(), answer.end());
        // Taken after the warm-up exchange, so that only the calls of the measured exchange are
        // compared.
        const std::size_t from = fake.log.size();
        const std::size_t writes = fake.writes.size();
        Bytes in(c.n);
        t->exchange(out.data(), in.data(), c.n);
        EXPECT_EQ(in, answer) << c.n << " bytes at " << c.hz;
        EXPECT_EQ(std::vector<std::string>(fake.log.begin() + static_cast<std::ptrdiff_t>(from), fake.log.end()),
                  c.calls)
            << c.n << " bytes at " << c.hz;
        // The bytes sent are the bytes given, in data commands of 64 KiB but
        // the last of each piece, which ends in send immediate.
        Bytes sent;
        // Walks through each write as a chain of commands and gathers their data, which checks the
        // cutting without a table of expected bytes for every size.
        for (std::size_t i = writes; i < fake.writes.size(); ++i) {
            const Bytes& w = fake.writes[i];
            ASSERT_EQ(w.back(), 0x87);
            // The condition leaves out the last byte, the 87 checked just above. After a
            // well-formed last command `at` stands exactly on it and the loop ends.
            for (std::size_t at = 0; at + 1 < w.size();) {
                ASSERT_EQ(w[at], 0x31) << "at " << at;
                // The length field is length minus one with the low byte first: FF FF means 255 +
                // 256 * 255 + 1 = 65536.
                const std::size_t k = w[at + 1] + 256u * w[at + 2] + 1;
                ASSERT_LE(at + 3 + k, w.size() - 1);
                // True when more than the final 87 follows this command, so it is not the last one
                // of its piece and must be full.
                if (at + 3 + k + 1 < w.size()) {
                    EXPECT_EQ(k, 65536u) << "a data command before the last of a piece";
                }
                sent.insert(sent.end(), w.begin() + static_cast<std::ptrdiff_t>(at + 3),
                            w.begin() + static_cast<std::ptrdiff_t>(at + 3 + k));
                at += 3 + k;
            }
        }
        EXPECT_EQ(sent, out) << c.n << " bytes at " << c.hz;
        // A round trip is counted where an answer comes in: once for "read" and once for
        // "writeRead". A plain "write" adds none.
        const auto trips = std::count_if(c.calls.begin(), c.calls.end(), [](const std::string& call) {
            return call.starts_with("read ") || call.starts_with("writeRead ");
        });
        EXPECT_EQ(t->stats().roundTrips - before, static_cast<std::uint64_t>(trips))
            << c.n << " bytes at " << c.hz;
    }
}

// Write-only data is normally held back in the queue, but not without limit: this much goes out by
// itself. The 70,000 bytes become commands of 65,536 and 4,464 bytes, the second with length field
// 4463 = 0x116F.
TEST(FtdiBatch, LongWriteOnlyDataIsCutAt64KiB)
{
    FakeFtdi fake;
    auto t = openOn(fake);
    const std::size_t writes = fake.writes.size();
    const std::size_t n = 70'000;
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i);
    t->exchange(out.data(), nullptr, n);
    ASSERT_EQ(fake.writes.size(), writes + 1) << "64 KiB queued: sent without waiting for an answer";
    const Bytes& w = fake.writes.back();
    ASSERT_EQ(w.size(), 3 + 65536 + 3 + 4464u);
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 3), (Bytes{0x11, 0xFF, 0xFF}));
    EXPECT_EQ(w[3 + 65535], 0xFF); // byte 65535 of the data
    // The second header starts after the first header and its data, at 3 + 65536 = 65539.
    EXPECT_EQ(Bytes(w.begin() + 65539, w.begin() + 65542), (Bytes{0x11, 0x6F, 0x11}));
    // The first data byte of the second command is byte 65536 of the input, whose low eight bits
    // are 0; it proves that no byte is lost or doubled at the cut.
    EXPECT_EQ(w[65542], static_cast<std::uint8_t>(65536));
    // Both come from the sync checks while opening.
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "read 2"), 2) << "no read for write-only data";
}

// Queued pin changes must not be lost when no exchange follows. Destroying the transport sends
// them together with the closing command in one write, in the order they were asked for: CS low,
// CS high, then the pins as inputs.
TEST(FtdiBatch, ResetSelectsAndDeselectGoesOutWhenClosed)
{
    FakeFtdi fake;
    {
        auto t = openOn(fake);
        t->reset();    // as the line reset: every line low
        t->deselect(); // queued: nothing waits for it
        // Still only the two writes from opening.
        EXPECT_EQ(fake.writes.size(), 2u);
    }
    ASSERT_EQ(fake.writes.size(), 3u);
    // Then ADBUS0-7 as inputs.
    EXPECT_EQ(fake.writes.back(), (Bytes{0x80, 0x00, 0x0B, 0x80, 0x08, 0x0B, 0x80, 0x08, 0x00}));
    EXPECT_EQ(fake.log.back(), "release");
    EXPECT_EQ(fake.log[fake.log.size() - 2], "close");
}

// The request itself does not throw; the next exchange does, with OperationStopped rather than
// PortError, so callers can tell a stop from a failure.
TEST(FtdiBatch, StopRequestEndsAtTheNextExchange)
{
    FakeFtdi fake;
    auto t = openOn(fake);
    t->requestStop();
    std::uint8_t b = 0xFF;
    EXPECT_THROW(t->exchange(&b, &b, 1), mmc::OperationStopped);
}

// Sentences: the start, then what it must go on with; the table is released.
struct Failure {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    // Applied to a fresh fake before opening; it may change the devices, the answers, the chip
    // type or the scripted failures.
    std::function<void(FakeFtdi&)> arrange;
    std::string rest;
    // Compared whole with what(), so a change in wording or punctuation of the message has to be
    // made here too.
    std::string sentence;
};

// Must stay above kFailures, which uses it during its own initialisation; objects in one file are
// initialised in the order they are defined.
const std::string kSees = "libftdi sees 0403:6014 (FT232H) at 001/004";

// The code alone does not settle the sentence: an open that returns -3 may mean that the device
// was not found or that its configuration is held, and -11 a malformed description or a driver
// that was not detached. The scripted error texts are therefore part of each case, not decoration.
const Failure kFailures[] = {
    {"NoDevice", [](FakeFtdi& f) { f.devices.clear(); }, "",
     "No FT232H, FT2232H or FT4232H is plugged in (libftdi sees no FTDI chip): plug the adapter in, or name it as "
     "ftdi:i:VID:PID."},
    {"OnlyChipsWithoutMpsse", [](FakeFtdi& f) { f.devices = {{0x0403, 0x6001, 1, 2}, {0x0403, 0x6015, 1, 3}}; }, "",
     "No FT232H, FT2232H or FT4232H is plugged in (libftdi sees 0403:6001 (FT232R or FT245R, no MPSSE) at 001/002, "
     "0403:6015 (FT-X series, no MPSSE) at 001/003): plug the adapter in, or name it as ftdi:i:VID:PID."},
    {"ListingFails", [](FakeFtdi& f) { f.fail["list"] = {-5, "libusb_get_device_list() failed"}; }, "",
     "No FT232H, FT2232H or FT4232H is plugged in (libftdi sees nothing: it cannot list the USB devices): plug the "
     "adapter in, or name it as ftdi:i:VID:PID."},
    {"SeveralNoneNamed", [](FakeFtdi& f) { f.devices = {{0x0403, 0x6014, 1, 4}, {0x0403, 0x6014, 1, 7}}; }, "",
     "There are several FT232H (libftdi sees 0403:6014 (FT232H) at 001/004, 0403:6014 (FT232H) at 001/007): name one, "
     "as ftdi:d:001/004 or ftdi:s:0x0403:0x6014:SERIAL."},
    {"NamedNotFound", [](FakeFtdi& f) { f.fail["open"] = {-3, "device not found"}; }, ":i:0x0403:0x6010",
     "There is no FTDI device i:0x0403:0x6010 on USB (" + kSees +
         "): check the description (lsusb shows bus, address and ids), or leave it out."},
    {"NoPermission", [](FakeFtdi& f) { f.fail["open"] = {-4, "usb_open() failed"}; }, "",
     "No permission to open the FTDI device FT232H at 001/004 interface A: install the package's udev rule "
     "(60-mmc-bench.rules gives the logged-in user access), then unplug and replug the adapter."},
    {"NoPermissionToDetach", [](FakeFtdi& f) { f.fail["open"] = {-8, "inappropriate permissions on device!"}; }, "",
     "No permission to open the FTDI device FT232H at 001/004 interface A: install the package's udev rule "
     "(60-mmc-bench.rules gives the logged-in user access), then unplug and replug the adapter."},
    {"SerialDriverHoldsIt",
     [](FakeFtdi& f) {
         f.fail["open"] = {-5, "unable to claim usb device. Make sure the default FTDI driver is not in use"};
     },
     "",
     "The kernel's serial driver (ftdi_sio) or another program holds the FTDI device FT232H at 001/004 interface "
     "A and it could not be detached: close whatever uses its /dev/ttyUSB port, or run 'sudo rmmod ftdi_sio', then "
     "try again."},
    {"SyncAnsweredWrongly", [](FakeFtdi& f) { f.answers = {0xFA, 0xAB}; }, "",
     "The FTDI device FT232H at 001/004 interface A failed the MPSSE synchronisation check (sent AA, got FA AB, "
     "expected FA AA): use an FT232H, FT2232H or interface A or B of an FT4232H, and unplug and replug it."},
    {"SyncNotAnswered", [](FakeFtdi& f) { f.answers.clear(); }, "",
     "The FTDI device FT232H at 001/004 interface A failed the MPSSE synchronisation check (sent AA, got "
     "nothing, expected FA AA): use an FT232H, FT2232H or interface A or B of an FT4232H, and unplug and replug it."},
    // A bad command in the set-up (an FT2232C/D taking 0x8A as one) puts its
    // FA ahead of the second echo.
    {"SetUpAnsweredAsBadCommand", [](FakeFtdi& f) { f.answers = {0xFA, 0xAA, 0xFA, 0x8A}; }, "",
     "The FTDI device FT232H at 001/004 interface A failed the MPSSE synchronisation check after the set-up (sent "
     "AA, got FA 8A, expected FA AA): use an FT232H, FT2232H or interface A or B of an FT4232H, and unplug and "
     "replug it."},
    {"Ft2232cNamedByItsIds", [](FakeFtdi& f) { f.type = ftdi::chip::k2232c; }, ":i:0x0403:0x6010",
     "The FTDI device i:0x0403:0x6010 is an FT2232C/D, whose MPSSE lacks the 60 MHz clock and the commands 8A, 97 "
     "and 8D of the FT232H, FT2232H and FT4232H: wire the card to one of those."},
    {"Ft2232dFoundFirst",
     [](FakeFtdi& f) {
         // The ids 0403:6010 pass for an FT2232H when the device is picked from the list; only the
         // chip type read after opening tells the older chip apart, so the refusal comes after a
         // successful open.
         f.devices = {{0x0403, 0x6010, 2, 5}};
         f.type = ftdi::chip::k2232c;
     },
     ",interface=B",
     "The FTDI device d:002/005 is an FT2232C/D, whose MPSSE lacks the 60 MHz clock and the commands 8A, 97 and 8D "
     "of the FT232H, FT2232H and FT4232H: wire the card to one of those."},
    {"Ft232rNamedByItsIds", [](FakeFtdi& f) { f.type = ftdi::chip::kR; }, ":i:0x0403:0x6001",
     "The FTDI device i:0x0403:0x6001 is an FT232R or FT245R, whose MPSSE lacks the 60 MHz clock and the commands "
     "8A, 97 and 8D of the FT232H, FT2232H and FT4232H: wire the card to one of those."},
    // ftdi_usb_open_string's codes, each as libftdi 1.5 returns it.
    {"DescriptionMalformed", [](FakeFtdi& f) { f.fail["open"] = {-11, "illegal description format"}; },
     ":i:0x0403x:0x6014",
     "libftdi cannot read the device description 'i:0x0403x:0x6014': write it as d:BUS/ADDR, i:VID:PID[:INDEX] or "
     "s:VID:PID:SERIAL (ids in decimal, or hex with 0x)."},
    {"DriverNotDetached", [](FakeFtdi& f) { f.fail["open"] = {-11, "libusb_detach_kernel_driver() failed"}; }, "",
     "The kernel's serial driver (ftdi_sio) or another program holds the FTDI device FT232H at 001/004 interface "
     "A and it could not be detached: close whatever uses its /dev/ttyUSB port, or run 'sudo rmmod ftdi_sio', then "
     "try again."},
    {"ConfigurationHeld",
     [](FakeFtdi& f) {
         // The same code as in NamedNotFound, told apart by the error text.
         f.fail["open"] = {-3, "unable to set usb configuration. Make sure the default FTDI driver is not in use"};
     },
     "",
     "The kernel's serial driver (ftdi_sio) or another program holds the FTDI device FT232H at 001/004 interface "
     "A and it could not be detached: close whatever uses its /dev/ttyUSB port, or run 'sudo rmmod ftdi_sio', then "
     "try again."},
    {"UsbCannotList", [](FakeFtdi& f) { f.fail["open"] = {-2, "libusb_get_device_list() failed"}; }, ":d:1/4",
     "libusb cannot list the USB devices (libftdi: libusb_get_device_list() failed, code -2): check that USB works "
     "on this machine (lsusb)."},
    {"ResetWhileOpening", [](FakeFtdi& f) { f.fail["open"] = {-6, "ftdi_usb_reset failed"}; }, "",
     "Opening the FTDI device FT232H at 001/004 interface A failed at its first commands (libftdi: ftdi_usb_reset "
     "failed, code -6): unplug and replug the adapter, then try again."},
    {"DescriptorUnread", [](FakeFtdi& f) { f.fail["open"] = {-9, "libusb_get_device_descriptor() failed"}; }, "",
     "Cannot open the FTDI device FT232H at 001/004 interface A (libftdi: libusb_get_device_descriptor() failed, "
     "code -9): unplug and replug the adapter, then try again."},
    {"SetUpRefused", [](FakeFtdi& f) { f.fail["latency"] = {-3, "USB device unavailable"}; }, "",
     "The FTDI device FT232H at 001/004 interface A refused a latency timer of 1 ms (libftdi: USB device "
     "unavailable, code -3): unplug and replug the adapter, then try again."},
    {"SpeedZero", [](FakeFtdi&) {}, ",speed=0",
     "The FTDI clock speed=0 is out of reach: give a rate from 458 to 30000000 Hz (30 MHz)."},
    {"SpeedAbove30MHz", [](FakeFtdi&) {}, ",speed=30000001",
     "The FTDI clock speed=30000001 is out of reach: give a rate from 458 to 30000000 Hz (30 MHz)."},
    {"Ft232hHasNoInterfaceB", [](FakeFtdi&) {}, ",interface=B", "An FT232H has interface A only: leave out interface=B."},
    {"Ft4232hInterfaceCHasNoMpsse", [](FakeFtdi& f) { f.devices = {{0x0403, 0x6011, 1, 2}}; }, ",interface=C",
     "Interface C of an FT4232H has no MPSSE engine: wire the card to interface A or B and name it."},
    {"Ft2232hHasNoInterfaceD", [](FakeFtdi&) {}, ":i:0x0403:0x6010,interface=D",
     "An FT2232H has interfaces A and B only: give interface=A or interface=B."},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Failure. Without it a failing case would be printed as raw bytes.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

// Holds no state of its own; it only gives the test below its parameter.
class FtdiFailure : public testing::TestWithParam<Failure> {};

// ftdi::open takes over the call table even when it throws. Each way of failing, including those
// refused before any device is opened, must end with exactly one "release" as the last call.
TEST_P(FtdiFailure, SaysWhatToDoAndReleasesLibftdi)
{
    FakeFtdi fake;
    GetParam().arrange(fake);
    try {
        openOn(fake, GetParam().rest);
        // Reached only if opening succeeds where it should have thrown; without it such a case
        // would pass the try block unnoticed.
        ADD_FAILURE() << "opened";
    } catch (const mmc::PortError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().sentence);
    }
    // Calling back() on an empty log would be undefined, so the test ends here in that case.
    ASSERT_FALSE(fake.log.empty());
    EXPECT_EQ(fake.log.back(), "release");
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "release"), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryOne, FtdiFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// The failure is scripted after opening, so the set-up passes and the error strikes in a running
// exchange. One byte goes through write and read, 2000 bytes through the pipelined call, and each
// path has to give the same kind of sentence with libftdi's text and code.
TEST(FtdiFailure, UnpluggedMidRunIsAPortError)
{
    struct Case {
        const char* call;
        std::size_t n; // the exchange: beyond 1 KiB it is pipelined
        int code;
        const char* why;
        std::string sentence;
    };
    const Case cases[] = {
        {"write", 1, -1, "usb bulk write failed",
         "The FTDI device FT232H at 001/004 interface A stopped answering (libftdi: usb bulk write failed, code "
         "-1): check that it is still plugged in, then start again."},
        {"read", 1, -1, "usb bulk read failed",
         "The FTDI device FT232H at 001/004 interface A stopped answering (libftdi: usb bulk read failed, code "
         "-1): check that it is still plugged in, then start again."},
        {"writeRead", 2000, -1, "usb bulk read failed",
         "The FTDI device FT232H at 001/004 interface A stopped answering (libftdi: usb bulk read failed, code "
         "-1): check that it is still plugged in, then start again."},
        {"writeRead", 2000, -666, "USB device unavailable",
         "The FTDI device FT232H at 001/004 interface A stopped answering (libftdi: USB device unavailable, code "
         "-666): check that it is still plugged in, then start again."},
    };
    for (const Case& c : cases) {
        FakeFtdi fake;
        auto t = openOn(fake);
        // Still in force when the transport is destroyed at the end of the pass, so closing must
        // not let an error escape from the destructor.
        fake.fail[c.call] = {c.code, c.why};
        // Enough answers for the whole exchange, so that the scripted failure and not a lack of
        // bytes is what ends it.
        fake.answers.assign(c.n, 0x00);
        Bytes b(c.n, 0xFF);
        try {
            t->exchange(b.data(), b.data(), c.n);
            ADD_FAILURE() << c.call << ": no error";
        } catch (const mmc::PortError& e) {
            EXPECT_EQ(std::string(e.what()), c.sentence);
        }
    }
}

// Silence is not an error code, so the transport has to notice it by itself. On the short path 3
// of 8 bytes arrive, then "read 5" comes back empty kEmptyReads times before it gives up. On the
// pipelined path a single short count is enough, as the waiting happens inside the call.
TEST(FtdiFailure, AnswerThatStopsComingIsAPortError)
{
    struct Case {
        std::size_t n; // beyond 1 KiB pipelined: the glue waits kSilenceMs itself
        std::string sentence;
        const char* lastCall;
        long calls;
    };
    const Case cases[] = {
        {8,
         "The FTDI device FT232H at 001/004 interface A sent 3 of 8 answer bytes and then nothing: unplug and "
         "replug it, then start again.",
         "read 5", ftdi::kEmptyReads},
        {2000,
         "The FTDI device FT232H at 001/004 interface A sent 3 of 2000 answer bytes and then nothing: unplug and "
         "replug it, then start again.",
         "writeRead 2004 2000", 1},
    };
    for (const Case& c : cases) {
        FakeFtdi fake;
        auto t = openOn(fake);
        fake.answers = {0x01, 0x02, 0x03}; // 3 answer bytes, then nothing
        Bytes fills(c.n, 0xFF);
        Bytes in(c.n);
        try {
            t->exchange(fills.data(), in.data(), in.size());
            ADD_FAILURE() << c.n << ": no error";
        } catch (const mmc::PortError& e) {
            EXPECT_EQ(std::string(e.what()), c.sentence);
        }
        // Looked at while the transport is still alive, so the closing calls are not in the log
        // yet and the last entry belongs to the failed exchange.
        EXPECT_EQ(fake.log.back(), c.lastCall);
        EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), c.lastCall), c.calls);
    }
}

TEST(FtdiChoice, ParsesDeviceInterfaceAndSpeed)
{
    struct Case {
        const char* rest;
        ftdi::Choice choice;
    };
    // Fields that are not given keep their defaults: no device, interface A and 15 MHz. Options
    // may come in either order, and K and M stand for 1,000 and 1,000,000. Interface D is accepted
    // here because only opening knows which chip it is for.
    const Case cases[] = {
        {"", {}},
        {":i:0x0403:0x6014", {"i:0x0403:0x6014", 'A', 15'000'000}},
        {":d:001/004,interface=B,speed=10000000", {"d:001/004", 'B', 10'000'000}},
        {":s:0x0403:0x6010:FT4X2,speed=1000", {"s:0x0403:0x6010:FT4X2", 'A', 1000}},
        {",speed=30000000,interface=D", {"", 'D', 30'000'000}},
        {",speed=30M", {"", 'A', 30'000'000}},
        {":d:1/7,speed=400K", {"d:1/7", 'A', 400'000}},
        {",speed=auto", {"", 'A', ftdi::kMaxHz, true}}, // the chip's fastest, settled after start-up
    };
    for (const Case& c : cases)
        EXPECT_EQ(ftdi::parseChoice(c.rest), c.choice) << c.rest;
}

// Parsing settles the form of the text only. A well-formed value that is out of reach, such as
// speed=0, passes here and is refused by ftdi::open. Letters are case-sensitive, so 'a' and 'AUTO'
// are refused, and a lone ":" is an error although leaving the device out altogether is not.
TEST(FtdiChoice, RefusesWhatLibftdiOrTheChipCannotTake)
{
    struct Case {
        const char* rest;
        std::string why; // PortTextError's, to follow "Port 'TEXT' "; or the shared parser's sentence
    };
    const std::string device =
        "names its device in a form libftdi does not know (d:BUS/ADDR, i:VID:PID or s:VID:PID:SERIAL)";
    const std::string hz = "needs a rate in Hz, plain or with K or M (400K, 12.5M, 30M), or auto";
    const std::string unknown = "; the options are interface=A|B|C|D, speed=HZ|auto.";
    const Case cases[] = {
        {"x", "The ftdi port is written ftdi[:DEVICE][,interface=A|B|C|D][,speed=HZ|auto]; 'x' does not start with ':' "
              "or ','."},
        {":", device},
        {":x:1:2", device},
        {":d:1", device},
        {":s:0x0403:0x6014", device},
        {",interface=E", "The ftdi option interface needs A, B, C or D, not 'E'."},
        {",interface=a", "The ftdi option interface needs A, B, C or D, not 'a'."},
        {",speed=15MHz", ("The ftdi option speed " + hz + ", not '15MHz'.")},
        {",speed=", ("The ftdi option speed " + hz + ", not ''.")},
        {",speed=AUTO", ("The ftdi option speed " + hz + ", not 'AUTO'.")},
        {",speed=1000,speed=2000", "The ftdi option speed is given twice."},
        {",latency=1", ("Unknown ftdi option 'latency=1'" + unknown)},
        {",", "The ftdi options have an empty entry; separate options by single commas."},
    };
    for (const Case& c : cases) {
        try {
            ftdi::parseChoice(c.rest);
            ADD_FAILURE() << c.rest << ": taken";
        } catch (const mmc::PortTextError& e) {
            // For this type only the reason is compared, without the port text that goes in front
            // of it; for the plain PortError below it is the whole sentence.
            EXPECT_EQ(e.why, c.why) << c.rest;
        } catch (const mmc::PortError& e) {
            EXPECT_EQ(e.what(), c.why) << c.rest;
        }
    }
}

} // namespace
