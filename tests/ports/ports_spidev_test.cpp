// The spidev backend on a fake device layer: the set-up ioctls at open, one
// SPI_IOC_MESSAGE(1) per exchange with a real transmit buffer, the queue of
// unanswered bytes, splitting at bufsiz, the clock, and the sentence for
// each way of failing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_device.h"
#include "mmcbench/card_bus.h"
#include "mmcbench/spidev.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Three distinct numbers let the recorded closes tell the SPI device, the GPIO chip and the line
// request apart.
constexpr int kSpiFd = 7;
constexpr int kChipFd = 8;
constexpr int kRequestFd = 9;

// The names serve twice: as entries in the call list and as keys of failWith, so a fault must be
// entered under exactly this spelling.
std::string ioctlName(unsigned long request)
{
    return fakes::ioctlName(request, {{SPI_IOC_WR_MODE, "WR_MODE"},
                                      {SPI_IOC_WR_LSB_FIRST, "WR_LSB_FIRST"},
                                      {SPI_IOC_WR_BITS_PER_WORD, "WR_BITS_PER_WORD"},
                                      {SPI_IOC_WR_MAX_SPEED_HZ, "WR_MAX_SPEED_HZ"},
                                      {SPI_IOC_MESSAGE(1), "MESSAGE"},
                                      {GPIO_GET_CHIPINFO_IOCTL, "CHIPINFO"},
                                      {GPIO_V2_GET_LINEINFO_IOCTL, "LINEINFO"},
                                      {GPIO_V2_GET_LINE_IOCTL, "GET_LINE"},
                                      {GPIO_V2_LINE_SET_VALUES_IOCTL, "SET_VALUES"}});
}

// A spidev device and GPIO chip that record what they are asked and fail
// on demand (errno by call name; 0: succeed). A message's answer is its
// transmit bytes plus one, so the tests see which bytes came back where.
struct FakeLayer {
    struct Message {
        Bytes tx;         // empty when tx_buf was null
        bool rx = false;  // an rx_buf was given
        std::uint32_t len = 0;
        std::uint32_t speed = 0;
        std::uint8_t bits = 0;
        bool operator==(const Message&) const = default;
    };

    std::vector<std::string> calls; // "open /dev/spidev0.0", "MESSAGE", "close 9", ...
    std::vector<Message> messages;
    std::vector<std::uint32_t> speeds; // every WR_MAX_SPEED_HZ
    // Keys are "open PATH" for an open and the ioctl's name for the rest.
    std::map<std::string, int> failWith;
    // A line entered here makes GET_LINE fail busy by itself; no entry in failWith is needed.
    std::map<std::uint32_t, std::string> heldBy;
    std::vector<std::uint64_t> csLevels; // every SET_VALUES: the CS bit
    // Each starts at a value other than the one the set-up should write (0, 0 and 8), so a skipped
    // ioctl shows.
    std::uint8_t mode = 0xFF, lsbFirst = 0xFF, bits = 0;
    gpio_v2_line_request lineRequest{};
    std::uint32_t chipLines = 54;
    std::optional<std::string> bufsiz = std::nullopt;
    // Shortens only the returned count; the message is still recorded and answered in full.
    int shortBy = 0; // a message reports this many bytes fewer

    static int fail(int error) { return fakes::fail(error); }
    // Gives 0 for a call without an entry, so callers can test and fetch the fault in one
    // condition.
    int failing(const std::string& name) const
    {
        const auto it = failWith.find(name);
        return it == failWith.end() ? 0 : it->second;
    }

    int open(const char* path)
    {
        const std::string p = path;
        // Recorded ahead of the fault, so a failed open is in the list too.
        calls.push_back("open " + p);
        if (const int e = failing("open " + p))
            return fail(e);
        // The path alone decides the descriptor: whatever does not contain "spidev" counts as a
        // GPIO chip.
        return p.find("spidev") != std::string::npos ? kSpiFd : kChipFd;
    }

    int ioctl(int fd, unsigned long request, void* argument)
    {
        const std::string name = ioctlName(request);
        calls.push_back(name);
        // One check covers every ioctl, and it comes before the switch so that a failed call
        // changes no recorded setting.
        if (const int e = failing(name))
            return fail(e);
        switch (request) {
        case SPI_IOC_WR_MODE: mode = *static_cast<std::uint8_t*>(argument); return 0;
        case SPI_IOC_WR_LSB_FIRST: lsbFirst = *static_cast<std::uint8_t*>(argument); return 0;
        case SPI_IOC_WR_BITS_PER_WORD: bits = *static_cast<std::uint8_t*>(argument); return 0;
        case SPI_IOC_WR_MAX_SPEED_HZ: speeds.push_back(*static_cast<std::uint32_t*>(argument)); return 0;
        case SPI_IOC_MESSAGE(1): {
            EXPECT_EQ(fd, kSpiFd);
            const auto& t = *static_cast<const spi_ioc_transfer*>(argument);
            Message m;
            m.len = t.len;
            m.rx = t.rx_buf != 0;
            m.speed = t.speed_hz;
            m.bits = t.bits_per_word;
            // spi_ioc_transfer carries its buffers as 64-bit integers, so they are cast back to
            // pointers here.
            const auto* tx = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(t.tx_buf));
            // Without a transmit buffer tx stays empty although len is set, so a test can tell a
            // null buffer from one full of zeros.
            if (tx)
                m.tx.assign(tx, tx + t.len);
            auto* rx = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(t.rx_buf));
            // The sum wraps in 8 bits: 0x51 is answered by 0x52 and 0xFF by 0x00. The loop does
            // nothing when no answer is wanted.
            for (std::uint32_t i = 0; rx && i < t.len; ++i)
                rx[i] = static_cast<std::uint8_t>((tx ? tx[i] : 0) + 1);
            messages.push_back(m);
            // A successful message returns the number of bytes clocked, so with shortBy 1 a
            // transfer of 4 bytes reports 3 without setting errno.
            return static_cast<int>(t.len) - shortBy;
        }
        case GPIO_GET_CHIPINFO_IOCTL: static_cast<gpiochip_info*>(argument)->lines = chipLines; return 0;
        case GPIO_V2_GET_LINEINFO_IOCTL: {
            auto& info = *static_cast<gpio_v2_line_info*>(argument);
            // Only held lines are changed, so a free one keeps the flags the caller passed in.
            if (const auto it = heldBy.find(info.offset); it != heldBy.end()) {
                info.flags = GPIO_V2_LINE_FLAG_USED;
                std::strncpy(info.consumer, it->second.c_str(), sizeof info.consumer - 1);
            }
            return 0;
        }
        case GPIO_V2_GET_LINE_IOCTL: {
            auto& r = *static_cast<gpio_v2_line_request*>(argument);
            // One held line refuses the whole request, and lineRequest then keeps its earlier
            // content.
            for (std::uint32_t i = 0; i < r.num_lines; ++i)
                if (heldBy.count(r.offsets[i]))
                    return fail(EBUSY);
            // Copied before the descriptor is written, so the copy shows what the backend asked
            // for.
            lineRequest = r;
            r.fd = kRequestFd;
            return 0;
        }
        case GPIO_V2_LINE_SET_VALUES_IOCTL: {
            EXPECT_EQ(fd, kRequestFd);
            const auto& v = *static_cast<const gpio_v2_line_values*>(argument);
            // Chip select is the only line requested, so it is bit 0 whatever its offset on the
            // chip.
            EXPECT_EQ(v.mask, 1u);
            csLevels.push_back(v.bits & 1);
            return 0;
        }
        default: return fail(ENOTTY);
        }
    }

    // The calls capture this, so the fake has to stay at its address and outlive the transport
    // that uses them, including the closes made when that transport is destroyed.
    mmc::SpidevCalls table()
    {
        mmc::SpidevCalls c;
        // The open flags are dropped here; no test in this suite checks them.
        c.device.open = [this](const char* path, int) { return open(path); };
        c.device.ioctl = [this](int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); };
        c.device.close = [this](int fd) {
            calls.push_back("close " + std::to_string(fd));
            return 0;
        };
        c.readFile = [this](const char* path) -> std::optional<std::string> {
            // Fails the test if the backend reads any other file.
            EXPECT_STREQ(path, "/sys/module/spidev/parameters/bufsiz");
            return bufsiz;
        };
        return c;
    }

    // The calls since the last forget().
    std::vector<std::string> since() const { return {calls.begin() + static_cast<std::ptrdiff_t>(mark), calls.end()}; }
    // The call list itself stays whole and only the mark moves on, while messages, levels and
    // speeds are emptied. Settings and faults are kept.
    void forget()
    {
        mark = calls.size();
        messages.clear();
        csLevels.clear();
        speeds.clear();
    }
    // Index in calls of the first entry that since() returns.
    std::size_t mark = 0;
};

// An open transport with its fake, for tests that look only at what happens afterwards.
struct Opened {
    explicit Opened(mmc::SpidevChoice choice = {}, std::optional<std::string> bufsiz = std::nullopt)
    {
        // Set before the open, so the size is in place whenever the backend reads it.
        fake.bufsiz = std::move(bufsiz);
        transport = mmc::openSpidev(choice, fake.table());
        // Drops the set-up calls, so since() starts empty.
        fake.forget();
    }
    // Declared before the transport and so destroyed after it: the closing calls still find a live
    // fake.
    FakeLayer fake;
    std::unique_ptr<mmc::SpiTransport> transport;
};

TEST(SpidevOpen, SetsMode0MsbFirst8BitsAndTheStartUpClockThenRequestsCs)
{
    // Built by hand because Opened would discard the very set-up calls checked here.
    FakeLayer fake;
    auto t = mmc::openSpidev({}, fake.table());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"open /dev/spidev0.0", "WR_MODE", "WR_LSB_FIRST",
                                                    "WR_BITS_PER_WORD", "WR_MAX_SPEED_HZ", "open /dev/gpiochip0",
                                                    "CHIPINFO", "GET_LINE"}));
    EXPECT_EQ(fake.mode, SPI_MODE_0);
    EXPECT_EQ(fake.lsbFirst, 0);
    EXPECT_EQ(fake.bits, 8);
    // The device starts at 400 kHz although the target is 10 MHz; the higher rate waits for
    // setClock.
    EXPECT_EQ(fake.speeds, std::vector<std::uint32_t>{400000});
    EXPECT_EQ(t->clockHz(), 400000u);
    EXPECT_EQ(t->targetClockHz(), 10000000u);

    // CS alone, as an output driven low like the line reset, named mmc-bench.
    const auto& r = fake.lineRequest;
    ASSERT_EQ(r.num_lines, 1u);
    EXPECT_EQ(r.offsets[0], 25u);
    EXPECT_EQ(r.config.flags, GPIO_V2_LINE_FLAG_OUTPUT);
    EXPECT_STREQ(r.consumer, "mmc-bench");
    ASSERT_EQ(r.config.num_attrs, 1u);
    EXPECT_EQ(r.config.attrs[0].attr.id, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);
    EXPECT_EQ(r.config.attrs[0].attr.values, 0u);
    // Mask 1 with values 0 names bit 0 and asks for it low; with an empty mask the level would not
    // be stated at all.
    EXPECT_EQ(r.config.attrs[0].mask, 1u);

    fake.forget();
    t.reset();
    // Closed in the reverse order of opening: the line request, its chip, then the SPI device.
    EXPECT_EQ(fake.since(), (std::vector<std::string>{"close 9", "close 8", "close 7"}));
}

TEST(SpidevOpen, ASpeedBelow400kHzHoldsForStartUpToo)
{
    FakeLayer fake;
    mmc::SpidevChoice choice;
    // Below the start-up rate, so the lower of the two is used from the beginning.
    choice.speed = 100000;
    auto t = mmc::openSpidev(choice, fake.table());
    EXPECT_EQ(fake.speeds, std::vector<std::uint32_t>{100000});
    // The return value is the rate taken, not the one asked for: 400000 is cut to the limit of
    // 100000.
    EXPECT_EQ(t->setClock(400000), 100000u);
    EXPECT_EQ(fake.speeds.size(), 1u) << "no ioctl for the rate the device has";
}

TEST(SpidevClock, RaisedToTheTargetAtMostAndCarriedByEveryTransfer)
{
    Opened o;
    auto& t = *o.transport;
    const std::uint8_t b[2] = {0xFF, 0xFF};
    std::uint8_t in[2];
    // Shows that a transfer before any setClock does not disturb the first row, which still
    // expects no ioctl.
    t.exchange(b, in, 2);

    struct Row {
        std::uint32_t asked, taken;
        bool ioctl;
    };
    // The rows build on each other. The rate taken is the lower of the one asked and 10 MHz, and
    // an ioctl is due only if it differs from the row before: 25000000 becomes 10000000 and is
    // set, then 10000000 is already there.
    const Row rows[] = {
        {400000, 400000, false},      // start-up: already there
        {25000000, 10000000, true},   // CSD allows more than speed=: speed= wins
        {10000000, 10000000, false},
        {5000000, 5000000, true},     // a card that takes less
        {400000, 400000, true},       // the next start-up
    };
    for (const Row& row : rows) {
        o.fake.forget();
        EXPECT_EQ(t.setClock(row.asked), row.taken) << row.asked;
        EXPECT_EQ(t.clockHz(), row.taken);
        EXPECT_EQ(o.fake.speeds, row.ioctl ? std::vector<std::uint32_t>{row.taken} : std::vector<std::uint32_t>{})
            << row.asked;
        t.exchange(b, in, 2);
        ASSERT_EQ(o.fake.messages.size(), 1u);
        // The rate also travels in each transfer's own speed_hz, so setting it on the device alone
        // would fail here.
        EXPECT_EQ(o.fake.messages[0].speed, row.taken) << row.asked;
    }
}

TEST(SpidevClock, QueuedBytesGoAtTheClockTheyWereQueuedUnder)
{
    Opened o;
    const std::uint8_t fill = 0xFF;
    // No answer is wanted, so the byte is only queued and has not been sent when the clock
    // changes.
    o.transport->exchange(&fill, nullptr, 1);
    o.transport->setClock(10000000);
    ASSERT_EQ(o.fake.messages.size(), 1u);
    EXPECT_EQ(o.fake.messages[0].speed, 400000u);
    // The queue has to be emptied before the ioctl; the other way round the byte would go out at
    // 10 MHz.
    EXPECT_EQ(o.fake.since(), (std::vector<std::string>{"MESSAGE", "WR_MAX_SPEED_HZ"}));
}

TEST(SpidevExchange, OneMessagePerExchangeWithItsBytesAndAnswer)
{
    Opened o;
    const Bytes out = {0x51, 0x00, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0xFF};
    Bytes in(out.size());
    o.transport->exchange(out.data(), in.data(), out.size());
    ASSERT_EQ(o.fake.messages.size(), 1u);
    // The fields are the bytes sent, an answer buffer present, 8 bytes long, 400 kHz and 8 bits
    // per word.
    EXPECT_EQ(o.fake.messages[0], (FakeLayer::Message{out, true, 8, 400000, 8}));
    // Each byte is the sent one plus one, so any shift between the two buffers would show; the
    // three 0xFF wrap to 0x00.
    EXPECT_EQ(in, (Bytes{0x52, 0x01, 0x01, 0x03, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(o.transport->stats().roundTrips, 1u);
    EXPECT_EQ(o.transport->stats().calls, 1u);
}

// Through the card bus, as the card layer drives it: a command frame and
// the wait for its answer are one message, the listening bytes 0xFF.
TEST(SpidevExchange, CardBusFrameAndWaitAreOneMessageFilledWith0xFF)
{
    Opened o;
    mmc::CardBus bus(*o.transport);
    bus.select(); // CS is low since the line reset: no ioctl
    const std::uint8_t frame[6] = {0x51, 0x00, 0x00, 0x02, 0x00, 0xFF};
    bus.send(frame, sizeof frame);
    // The 8 and the 4 both add listening bytes, so the message is 6 + 8 + 4 = 18 long. The fake
    // answers each 0xFF with 0x00, so the wait finds a byte other than 0xFF in that first message.
    bus.waitWhile(0xFF, 8, 4);
    EXPECT_EQ(o.fake.since(), std::vector<std::string>{"MESSAGE"});
    ASSERT_EQ(o.fake.messages.size(), 1u);
    const auto& m = o.fake.messages[0];
    ASSERT_EQ(m.tx.size(), 6u + 8 + 4);
    EXPECT_TRUE(m.rx);
    EXPECT_TRUE(std::equal(frame, frame + 6, m.tx.begin()));
    // The 12 bytes after the frame must be sent as real 0xFF from a buffer; with a null transmit
    // buffer m.tx would be empty.
    EXPECT_EQ(Bytes(m.tx.begin() + 6, m.tx.end()), Bytes(12, 0xFF));
}

TEST(SpidevExchange, UnansweredBytesWaitForTheNextAnswerOrCsChange)
{
    Opened o;
    auto& t = *o.transport;
    const Bytes a = {0x11, 0x12, 0x13}, b = {0x21, 0x22}, c = {0x31, 0x32, 0x33, 0x34};
    // A null answer pointer marks the bytes as unanswered, and these wait in the queue.
    t.exchange(a.data(), nullptr, a.size());
    t.exchange(b.data(), nullptr, b.size());
    EXPECT_TRUE(o.fake.since().empty()) << "nothing sent while no answer is wanted";

    Bytes in(c.size());
    t.exchange(c.data(), in.data(), c.size());
    ASSERT_EQ(o.fake.messages.size(), 1u);
    // Both queued pieces go out ahead of c in their original order, in one message of 3 + 2 + 4 =
    // 9 bytes.
    EXPECT_EQ(o.fake.messages[0].tx, (Bytes{0x11, 0x12, 0x13, 0x21, 0x22, 0x31, 0x32, 0x33, 0x34}));
    // The first five answer bytes belong to a and b and are dropped; the caller's buffer starts at
    // the sixth, 0x31 + 1 = 0x32.
    EXPECT_EQ(in, (Bytes{0x32, 0x33, 0x34, 0x35})) << "the answer to c alone";

    // Before chip select rises the queue goes out, without an rx buffer.
    o.fake.forget();
    t.exchange(b.data(), nullptr, b.size());
    t.deselect();
    // The order matters: raised first, chip select would leave the queued bytes clocked to a card
    // that is no longer selected.
    EXPECT_EQ(o.fake.since(), (std::vector<std::string>{"MESSAGE", "SET_VALUES"}));
    EXPECT_EQ(o.fake.messages.at(0), (FakeLayer::Message{b, false, 2, 400000, 8}));
    EXPECT_EQ(o.fake.csLevels, std::vector<std::uint64_t>{1});

    // A chip-select change to where the line stands costs nothing.
    o.fake.forget();
    // The line is already high from the deselect above, so this makes no call; of the two selects
    // only the first lowers it.
    t.deselect();
    t.select();
    t.select();
    // t is the transport, not the pointer that owns it, so this calls its own reset(), which finds
    // the line low already.
    t.reset();
    EXPECT_EQ(o.fake.since(), std::vector<std::string>{"SET_VALUES"});
    EXPECT_EQ(o.fake.csLevels, std::vector<std::uint64_t>{0});
    // One rise before forget() and one fall after it; the transport's own statistics are not
    // touched by forget().
    EXPECT_EQ(t.stats().csChanges, 2u);
}

TEST(SpidevExchange, SplitsAtTheDriversBufferSize)
{
    struct Row {
        std::optional<std::string> bufsiz; // the file's text; nullopt: unreadable
        std::size_t taken;                 // the buffer size the backend goes by
        std::size_t n;
        std::vector<std::uint32_t> lengths;
    };
    // 150 bytes at 64 go as 64 + 64 + 22, and exactly 64 leave no empty message behind. A file
    // that is unreadable, not a number or 0 falls back to 4096, so 4097 bytes need a second
    // message of one byte. A size above the length splits nothing.
    const Row rows[] = {
        {"64\n", 64, 150, {64, 64, 22}},
        {"64\n", 64, 64, {64}},
        {std::nullopt, 4096, 5000, {4096, 904}},
        {"none\n", 4096, 4097, {4096, 1}},
        {"0\n", 4096, 4096, {4096}},
        {"65536\n", 65536, 5000, {5000}},
    };
    for (const Row& row : rows) {
        const std::string label = row.bufsiz.value_or("unreadable") + " n=" + std::to_string(row.n);
        Opened o({}, row.bufsiz);
        EXPECT_EQ(o.transport->readAhead(), row.taken) << label;
        Bytes out(row.n);
        // The pattern makes misplaced pieces visible: 64-byte pieces start with 0x00, 0xC0 and
        // 0x80.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint8_t>(i * 7);
        Bytes in(row.n);
        o.transport->exchange(out.data(), in.data(), out.size());
        std::vector<std::uint32_t> lengths;
        Bytes sent;
        for (const auto& m : o.fake.messages) {
            lengths.push_back(m.len);
            // Every piece carries an answer buffer, not just the last one.
            EXPECT_TRUE(m.rx) << label;
            sent.insert(sent.end(), m.tx.begin(), m.tx.end());
        }
        EXPECT_EQ(lengths, row.lengths) << label;
        EXPECT_EQ(sent, out) << label;
        // Checks the answer across the seams: each piece has to land right behind the one before
        // it. ASSERT stops at the first wrong byte instead of reporting thousands.
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(in[i], static_cast<std::uint8_t>(out[i] + 1)) << label << " byte " << i;
        // The split does not show in the statistics: 150 bytes in three messages still count as
        // one round trip.
        EXPECT_EQ(o.transport->stats().roundTrips, 1u) << label;
    }
}

TEST(SpidevExchange, NoIoctlOnceAStopWasAsked)
{
    Opened o;
    // The stop is asked for before the exchange and must be noticed ahead of the ioctl, so not one
    // byte goes out.
    o.transport->requestStop();
    const std::uint8_t fill = 0xFF;
    std::uint8_t in;
    EXPECT_THROW(o.transport->exchange(&fill, &in, 1), mmc::OperationStopped);
    EXPECT_TRUE(o.fake.since().empty());
}

TEST(SpidevOpen, EveryRefusalIsOneSentenceAndClosesWhatItOpened)
{
    struct Row {
        const char* label;
        // Gets both the fake and the choice, because some refusals come from the device and others
        // from what the user asked for.
        std::function<void(FakeLayer&, mmc::SpidevChoice&)> arrange;
        std::string sentence;
        std::vector<std::string> closes; // "close N" calls, in order
    };
    const std::string rule = "60-mmc-bench.rules";
    // The closes grow with the progress of the open: none when the SPI device did not open or the
    // speed is refused, 7 once that device is open, and 8 before 7 once the chip is open too.
    // Descriptor 9 does not appear, since no row gets its line granted. Speed 50000001 is one
    // above the limit.
    const Row rows[] = {
        {"no device", [](FakeLayer& f, auto&) { f.failWith["open /dev/spidev0.0"] = ENOENT; },
         "There is no SPI device /dev/spidev0.0: turn SPI on (dtparam=spi=on in config.txt, then reboot) or load the "
         "spidev module (sudo modprobe spidev), then name one of the /dev/spidevB.C devices.",
         {}},
        {"no permission", [](FakeLayer& f, auto&) { f.failWith["open /dev/spidev0.0"] = EACCES; },
         "No permission to open /dev/spidev0.0: add your user to the group spi (usermod -aG spi USER) and log in "
         "again, or install a udev rule with TAG+=\"uaccess\" for /dev/spidev* such as the packaged " + rule + ".",
         {}},
        {"other open error", [](FakeLayer& f, auto&) { f.failWith["open /dev/spidev0.0"] = EIO; },
         "Cannot open /dev/spidev0.0: Input/output error.", {}},
        {"not spidev", [](FakeLayer& f, auto&) { f.failWith["WR_MODE"] = ENOTTY; },
         "/dev/spidev0.0 is not an SPI device: name one of the /dev/spidevB.C devices.", {"close 7"}},
        {"mode refused", [](FakeLayer& f, auto&) { f.failWith["WR_MODE"] = EINVAL; },
         "The SPI controller of /dev/spidev0.0 does not take SPI mode 0 (SPI_IOC_WR_MODE): Invalid argument; wire the "
         "card to another SPI controller.",
         {"close 7"}},
        {"bit order refused", [](FakeLayer& f, auto&) { f.failWith["WR_LSB_FIRST"] = EINVAL; },
         "The SPI controller of /dev/spidev0.0 does not take most significant bit first (SPI_IOC_WR_LSB_FIRST): "
         "Invalid argument; wire the card to another SPI controller.",
         {"close 7"}},
        {"bits refused", [](FakeLayer& f, auto&) { f.failWith["WR_BITS_PER_WORD"] = EINVAL; },
         "The SPI controller of /dev/spidev0.0 does not take 8 bits per word (SPI_IOC_WR_BITS_PER_WORD): Invalid "
         "argument; wire the card to another SPI controller.",
         {"close 7"}},
        {"clock refused", [](FakeLayer& f, auto&) { f.failWith["WR_MAX_SPEED_HZ"] = EINVAL; },
         "The SPI controller of /dev/spidev0.0 does not take a clock of 400 kHz (SPI_IOC_WR_MAX_SPEED_HZ): Invalid "
         "argument; wire the card to another SPI controller.",
         {"close 7"}},
        {"speed 0", [](auto&, mmc::SpidevChoice& c) { c.speed = 0; },
         "speed=0 gives the SPI clock no rate: give speed=HZ from 1 to 50000000 (10 MHz by default).", {}},
        {"speed too high", [](auto&, mmc::SpidevChoice& c) { c.speed = 50000001; },
         "speed=50000001 is above the 50 MHz an SD card can be clocked at: give speed=HZ up to 50000000.", {}},
        {"no GPIO chip", [](FakeLayer& f, auto&) { f.failWith["open /dev/gpiochip0"] = ENOENT; },
         "There is no GPIO chip /dev/gpiochip0: name one of the /dev/gpiochipN devices (ls /dev/gpiochip*).",
         {"close 7"}},
        {"no permission for the chip", [](FakeLayer& f, auto&) { f.failWith["open /dev/gpiochip0"] = EPERM; },
         "No permission to open /dev/gpiochip0: add your user to the group gpio (usermod -aG gpio USER) and log in "
         "again, or install a udev rule with TAG+=\"uaccess\" for /dev/gpiochip* such as the packaged " + rule + ".",
         {"close 7"}},
        {"CS past the chip's end", [](FakeLayer& f, auto&) { f.chipLines = 20; },
         "Line 25 (CS) is past the end of /dev/gpiochip0, which has 20 lines (0 to 19): pick lines below 20.",
         {"close 8", "close 7"}},
        {"CS held by the SPI driver",
         [](FakeLayer& f, mmc::SpidevChoice& c) {
             // The line is moved to 8 to match the holder entered for it; the default is 25, which
             // would not be held.
             c.csLine = 8;
             // This holder's name leads to a remedy about the device tree, unlike the general
             // sentence in the next row.
             f.heldBy[8] = "spi0 CS0";
         },
         "Line 8 (CS) of /dev/gpiochip0 is held by spi0 CS0, the kernel's SPI driver: free it with "
         "dtoverlay=spi0-0cs in config.txt (then reboot), or wire the card's CS to another line and name it with cs=.",
         {"close 8", "close 7"}},
        {"CS held by a program", [](FakeLayer& f, auto&) { f.heldBy[25] = "gpioset"; },
         "Line 25 (CS) of /dev/gpiochip0 is held by gpioset: stop that driver or program, or pick other lines.",
         {"close 8", "close 7"}},
        {"CS request refused", [](FakeLayer& f, auto&) { f.failWith["GET_LINE"] = EINVAL; },
         "Cannot request lines 25 of /dev/gpiochip0: Invalid argument; check that the chip can drive it as an output.",
         {"close 8", "close 7"}},
    };
    for (const Row& row : rows) {
        // A new fake per row, so no fault or call is carried over.
        FakeLayer fake;
        mmc::SpidevChoice choice;
        // Comes before the open, which is where both the faults and the choice take effect.
        row.arrange(fake, choice);
        try {
            mmc::openSpidev(choice, fake.table());
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << row.label << ": opened";
        } catch (const mmc::PortError& e) {
            EXPECT_EQ(std::string(e.what()), row.sentence) << row.label;
        }
        std::vector<std::string> closes;
        for (const auto& c : fake.calls)
            if (c.starts_with("close"))
                closes.push_back(c);
        // Compares the order as well as the set, so closing the SPI device before the chip would
        // fail.
        EXPECT_EQ(closes, row.closes) << row.label;
    }
}

TEST(SpidevRun, AFailedIoctlMidRunIsAPortError)
{
    struct Row {
        const char* label;
        std::function<void(FakeLayer&)> arrange;
        // The action that meets the fault; it runs on a transport that opened without trouble.
        std::function<void(mmc::SpiTransport&)> act;
        std::string sentence;
    };
    const Row rows[] = {
        {"message", [](FakeLayer& f) { f.failWith["MESSAGE"] = EIO; },
         [](mmc::SpiTransport& t) {
             // The same array serves as output and answer.
             std::uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
             t.exchange(b, b, 4);
         },
         "Clocking 4 bytes through /dev/spidev0.0 failed: Input/output error; check that the device is still there."},
        {"short message", [](FakeLayer& f) { f.shortBy = 1; },
         [](mmc::SpiTransport& t) {
             // The ioctl returns 3 for these 4 bytes and sets no errno, yet it has to be reported
             // in the same sentence as EIO.
             std::uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
             t.exchange(b, b, 4);
         },
         "Clocking 4 bytes through /dev/spidev0.0 failed: Input/output error; check that the device is still there."},
        {"queued bytes at a CS change", [](FakeLayer& f) { f.failWith["MESSAGE"] = ESHUTDOWN; },
         [](mmc::SpiTransport& t) {
             const std::uint8_t b[2] = {0xFF, 0xFF};
             // Only queues, so nothing fails here; the error surfaces in the deselect that sends
             // the two bytes, and the sentence counts those.
             t.exchange(b, nullptr, 2);
             t.deselect();
         },
         "Clocking 2 bytes through /dev/spidev0.0 failed: Cannot send after transport endpoint shutdown; check that "
         "the device is still there."},
        {"chip select", [](FakeLayer& f) { f.failWith["SET_VALUES"] = ENODEV; },
         [](mmc::SpiTransport& t) { t.deselect(); },
         "Setting the CS line of /dev/gpiochip0 failed: No such device; check that the chip is still there."},
        {"clock", [](FakeLayer& f) { f.failWith["WR_MAX_SPEED_HZ"] = EIO; },
         [](mmc::SpiTransport& t) { t.setClock(10000000); },
         "Setting the clock to 10 MHz on /dev/spidev0.0 failed: Input/output error; check that the device is still "
         "there."},
    };
    for (const Row& row : rows) {
        Opened o;
        // Applied after the open. WR_MAX_SPEED_HZ is used while opening as well, so an earlier
        // fault would stop the open itself.
        row.arrange(o.fake);
        try {
            row.act(*o.transport);
            ADD_FAILURE() << row.label << ": no error";
        } catch (const mmc::PortError& e) {
            EXPECT_EQ(std::string(e.what()), row.sentence) << row.label;
        }
    }
}

TEST(SpidevText, ParsesDeviceChipSelectAndSpeed)
{
    struct Row {
        // What follows the word spidev in the port text, with its leading colon or comma.
        const char* rest;
        const char* device;
        const char* chip;
        std::uint32_t cs;
        std::uint32_t speed;
        // Defaults to false, so only the row with speed=auto has to name it.
        bool autoSpeed = false;
    };
    const Row rows[] = {
        {"", "/dev/spidev0.0", "/dev/gpiochip0", 25, 10000000},
        {":/dev/spidev1.2", "/dev/spidev1.2", "/dev/gpiochip0", 25, 10000000},
        {":0.1", "/dev/spidev0.1", "/dev/gpiochip0", 25, 10000000},
        {",cs=8", "/dev/spidev0.0", "/dev/gpiochip0", 8, 10000000},
        {",cs=4:17", "/dev/spidev0.0", "/dev/gpiochip4", 17, 10000000},
        {",cs=/dev/gpiochip2:5,speed=20000000", "/dev/spidev0.0", "/dev/gpiochip2", 5, 20000000},
        {":0.0,speed=0", "/dev/spidev0.0", "/dev/gpiochip0", 25, 0}, // refused when it opens
        {",speed=12.5M", "/dev/spidev0.0", "/dev/gpiochip0", 25, 12500000},
        {",speed=400K,cs=7", "/dev/spidev0.0", "/dev/gpiochip0", 7, 400000},
        {",speed=auto", "/dev/spidev0.0", "/dev/gpiochip0", 25, mmc::kSpidevMaxHz, true},
    };
    for (const Row& row : rows) {
        const mmc::SpidevChoice c = mmc::parseSpidevChoice(row.rest);
        // Compares the whole choice, so an option that disturbs another field is noticed.
        EXPECT_EQ(c, (mmc::SpidevChoice{row.device, row.chip, row.cs, row.speed, row.autoSpeed})) << row.rest;
    }

    // In both texts nothing stands between the colon and the end or the comma; the default device
    // is not used in its place.
    const std::pair<const char*, const char*> refused[] = {
        {":", "names no device after the colon"},
        {":,cs=8", "names no device after the colon"},
    };
    for (const auto& [rest, why] : refused) {
        try {
            mmc::parseSpidevChoice(rest);
            ADD_FAILURE() << rest << ": accepted";
        } catch (const mmc::PortTextError& e) {
            // This exception carries the reason as a fragment in why, so that is compared and not
            // the full message.
            EXPECT_EQ(e.why, why) << rest;
        }
    }
    // The options go through the shared parser: its sentences, spidev's forms.
    const std::pair<const char*, const char*> refusedOptions[] = {
        {"x", "The spidev port is written spidev[:DEVICE][,cs=[CHIP:]LINE][,speed=HZ|auto]; 'x' does not start with ':' "
              "or ','."},
        {",cs=", "The spidev option cs needs a line number, optionally after CHIP:, not ''."},
        {",cs=:5", "The spidev option cs needs a chip before the colon of CHIP:LINE, not ':5'."},
        {",cs=8,cs=9", "The spidev option cs is given twice."},
        {",speed=10 M", "The spidev option speed needs a rate in Hz, plain or with K or M (400K, 12.5M, 30M), "
                        "or auto, not '10 M'."},
        {",speed=1,speed=2", "The spidev option speed is given twice."},
        {",mode=3", "Unknown spidev option 'mode=3'; the options are cs=[CHIP:]LINE, speed=HZ|auto."},
        {",", "The spidev options have an empty entry; separate options by single commas."},
    };
    // These refusals are complete sentences and are compared word for word, including the quoted
    // piece of input.
    for (const auto& [rest, sentence] : refusedOptions) {
        try {
            mmc::parseSpidevChoice(rest);
            ADD_FAILURE() << rest << ": accepted";
        } catch (const mmc::PortError& e) {
            EXPECT_STREQ(e.what(), sentence) << rest;
        }
    }
}

} // namespace
