// The io backend with its system calls faked: it asks ioperm for the three
// registers at the base only, refuses set-uid and bad bases, explains each
// refusal, and uses base for data and base + 1 for status. No real port
// instruction runs here.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_device.h"
#include "mmcbench/parport.h"

namespace {

// Records port permission requests and port accesses separately, so a test can show that a refusal
// came before either of them.
struct FakeCpu {
    struct Ioperm {
        unsigned long from, count;
        int turnOn;
        bool operator==(const Ioperm&) const = default;
    };
    struct Access {
        char kind; // 'O' outb, 'I' inb
        // Stored port first, whereas the write call takes the value first; the lambda swaps them.
        std::uint16_t port;
        std::uint8_t value;
        bool operator==(const Access&) const = default;
    };
    std::vector<Ioperm> ioperms;
    std::vector<Access> accesses;
    int iopermErrno = 0;
    // Equal ids mean the program is not set-uid, so an open with these defaults goes through.
    unsigned uid = 0, euid = 0;
    std::uint8_t status = 0;
};

FakeCpu cpu;

constexpr mmc::IoCalls kFakeCalls{
    [](unsigned long from, unsigned long count, int turnOn) {
        cpu.ioperms.push_back({from, count, turnOn});
        // Only turning access on can fail; giving the ports back succeeds whatever iopermErrno
        // holds.
        if (cpu.iopermErrno && turnOn) {
            errno = cpu.iopermErrno;
            return -1;
        }
        return 0;
    },
    [] { return cpu.uid; },
    [] { return cpu.euid; },
    [](std::uint8_t value, std::uint16_t port) { cpu.accesses.push_back({'O', port, value}); },
    [](std::uint16_t port) {
        cpu.accesses.push_back({'I', port, cpu.status});
        return cpu.status;
    },
};

class IoPortTest : public testing::Test {
protected:
    void SetUp() override { cpu = FakeCpu{}; }

    static std::string openError(unsigned base)
    {
        return fakes::refusal([&] { mmc::openIoPort(base, kFakeCalls); });
    }
};

TEST_F(IoPortTest, DataAtBaseStatusAtBasePlusOne)
{
    auto port = mmc::openIoPort(0x278, kFakeCalls);
    // Three ports from 0x278 are 0x278 to 0x27A, asked for in a single call.
    EXPECT_EQ(cpu.ioperms, (std::vector<FakeCpu::Ioperm>{{0x278, 3, 1}}));
    cpu.status = 0x10;
    port->writeData(0x07);
    EXPECT_EQ(port->readStatus(), 0x10);
    EXPECT_EQ(cpu.accesses, (std::vector<FakeCpu::Access>{{'O', 0x278, 0x07}, {'I', 0x279, 0x10}}));
    port.reset();
    // Destroying the port gives back the same range it asked for, with turnOn 0.
    EXPECT_EQ(cpu.ioperms.back(), (FakeCpu::Ioperm{0x278, 3, 0}));
}

TEST_F(IoPortTest, BaseBounds)
{
    struct Case {
        unsigned base;
        bool accepted;
    };
    // The edges of the rule: 0xFFFC is the last multiple of 4 in 16 bits, and its three ports end
    // at 0xFFFE. 0xFC is a multiple of 4 but below 0x100, 0x37A leaves a remainder of 2, and
    // 0x10000 is a multiple of 4 but too high.
    const Case cases[] = {{0x378, true}, {0x100, true}, {0xFFFC, true}, {0xBC, false}, {0xFC, false},
                          {0x379, false}, {0x37A, false}, {0xFFFD, false}, {0x10000, false}, {0, false}};
    for (const Case& c : cases) {
        SetUp();
        const std::string message = openError(c.base);
        EXPECT_EQ(message.empty(), c.accepted) << std::hex << "base 0x" << c.base << ": " << message;
        if (!c.accepted) {
            EXPECT_NE(message.find("multiple of 4 from 0x100 to 0xFFFC"), std::string::npos) << message;
            // A bad base is refused before the kernel is asked for anything.
            EXPECT_TRUE(cpu.ioperms.empty()) << std::hex << "base 0x" << c.base;
        }
    }
}

TEST_F(IoPortTest, RefusesSetUidBeforeAskingForPorts)
{
    // A real user of 1000 with an effective user of 0 is what a set-uid root program sees.
    cpu.uid = 1000;
    cpu.euid = 0;
    EXPECT_NE(openError(0x378).find("set-uid"), std::string::npos);
    EXPECT_TRUE(cpu.ioperms.empty());
}

TEST_F(IoPortTest, IopermFailuresAreSentences)
{
    struct Case {
        int error;
        const char* expected;
    };
    const Case cases[] = {
        {EPERM, "Direct access to the ports at 0x378 was refused: it needs CAP_SYS_RAWIO (run as root) "
                "or the kernel is locked down; use --port ppdev instead."},
        {ENOSYS, "Direct access to the ports at 0x378 is not possible: this kernel has no ioperm; "
                 "use --port ppdev instead."},
        {EINVAL, "Direct access to the ports at 0x378 failed: Invalid argument."},
    };
    for (const Case& c : cases) {
        SetUp();
        cpu.iopermErrno = c.error;
        EXPECT_EQ(openError(0x378), c.expected);
        // Touching a port without permission would fault on a real CPU, so after a refusal no
        // access may follow.
        EXPECT_TRUE(cpu.accesses.empty());
    }
}

} // namespace
