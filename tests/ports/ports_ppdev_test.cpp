// The ppdev backend on a fake device layer: the calls it makes, one ioctl
// per access, and the sentence for each way of failing.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h> // before linux/ppdev.h, which uses its _IO macros
#include <linux/ppdev.h>
#include <string>
#include <vector>

#include "fake_device.h"
#include "mmcbench/parport.h"

namespace {

// What the fake device saw and how it is told to fail (0: succeed).
struct FakeDevice : fakes::DeviceFile {
    // Fails PPCLAIM only. accessErrno fails both the data write and the status read, and a failing
    // open is set through the base's openErrno.
    int claimErrno = 0;
    int accessErrno = 0;
    std::vector<unsigned char> written;
    unsigned char status = 0;
};

FakeDevice fake;
constexpr int kFd = 7;

int fakeOpen(const char* path, int flags) { return fake.open(path, flags, kFd); }

int fakeIoctl(int fd, unsigned long request, void* argument)
{
    // Recorded before the fault is chosen, so a failed claim still shows in the list of calls.
    fake.calls.push_back({fakes::ioctlName(request, {{PPCLAIM, "PPCLAIM"},
                                                     {PPRELEASE, "PPRELEASE"},
                                                     {PPWDATA, "PPWDATA"},
                                                     {PPRSTATUS, "PPRSTATUS"}}),
                          fd});
    // PPRELEASE falls through to 0 and so cannot fail here, as does a request the fake has no name
    // for.
    const int error = request == PPCLAIM ? fake.claimErrno
                      : request == PPWDATA || request == PPRSTATUS ? fake.accessErrno
                                                                   : 0;
    if (error)
        return fakes::fail(error);
    // Reached only without a fault, so fake.written lists just the bytes that the device took.
    if (request == PPWDATA)
        fake.written.push_back(*static_cast<unsigned char*>(argument));
    // The ioctl's return value only tells success, so the status byte goes back through the
    // pointer.
    if (request == PPRSTATUS)
        *static_cast<unsigned char*>(argument) = fake.status;
    return 0;
}

int fakeClose(int fd) { return fake.close(fd); }

const mmc::DeviceCalls kFakeCalls{fakeOpen, fakeIoctl, fakeClose};

class PpdevTest : public testing::Test {
protected:
    // The fake is a global shared by all tests, so it is replaced before each one; the table test
    // calls this again for every row.
    void SetUp() override { fake = FakeDevice{}; }

    // The message of the PortError that opening throws, or "" when it opens.
    static std::string openError(const std::string& device = "/dev/parport1")
    {
        return fakes::refusal([&] { mmc::openPpdev(device, kFakeCalls); });
    }
};

using Calls = std::vector<FakeDevice::Call>;

TEST_F(PpdevTest, OpensClaimsAccessesOnceEachAndReleases)
{
    auto port = mmc::openPpdev("/dev/parport1", kFakeCalls);
    EXPECT_EQ(fake.openedPath, "/dev/parport1");
    EXPECT_EQ(fake.openedFlags, O_RDWR | O_CLOEXEC);
    // The port is claimed while opening, so the first access needs no further set-up.
    EXPECT_EQ(fake.calls, (Calls{{"open"}, {"PPCLAIM", kFd}}));

    fake.calls.clear();
    fake.status = 0x5A;
    port->writeData(0x05);
    // The whole byte comes back as the device gave it, with no bit masked or moved.
    EXPECT_EQ(port->readStatus(), 0x5A);
    port->writeData(0x00);
    // Two writes with a read between them give exactly three ioctls in that order: nothing is
    // merged, cached or delayed.
    EXPECT_EQ(fake.calls, (Calls{{"PPWDATA", kFd}, {"PPRSTATUS", kFd}, {"PPWDATA", kFd}}));
    EXPECT_EQ(fake.written, (std::vector<unsigned char>{0x05, 0x00}));

    fake.calls.clear();
    port.reset();
    // The claim is given up while the descriptor is still open, since PPRELEASE needs it.
    EXPECT_EQ(fake.calls, (Calls{{"PPRELEASE", kFd}, {"close", kFd}}));
}

TEST_F(PpdevTest, EachOpenFailureSaysWhatToDo)
{
    struct Case {
        int error;
        // Chooses which call fails. The same errno can need another sentence at another step, and
        // ENXIO is tried at both to show that it gives the same one.
        bool atClaim;
        const char* expected;
    };
    // The first two texts are only the beginnings of longer messages.
    const Case cases[] = {
        {ENOENT, false, "/dev/parport1 does not exist: load the ppdev module (modprobe ppdev)"},
        {EACCES, false, "No permission to open /dev/parport1: add your user to the group lp"},
        {ENXIO, false, "Cannot use /dev/parport1: no such port, or another driver holds it."},
        {ENODEV, false, "Cannot use /dev/parport1: no such port, or another driver holds it."},
        {ENXIO, true, "Cannot use /dev/parport1: no such port, or another driver holds it."},
        {EBUSY, true, "Cannot use /dev/parport1: no such port, or another driver holds it."},
        {EIO, false, "Cannot open /dev/parport1: Input/output error."},
        {EINVAL, true, "Cannot claim /dev/parport1 (PPCLAIM): Invalid argument."},
        {ENOTTY, true, "/dev/parport1 is not a parallel port device: name a /dev/parportN device."},
    };
    for (const Case& c : cases) {
        SetUp();
        (c.atClaim ? fake.claimErrno : fake.openErrno) = c.error;
        const std::string message = openError();
        SCOPED_TRACE(std::string(c.atClaim ? "PPCLAIM" : "open") + " errno " + std::to_string(c.error));
        // Looks for the text anywhere in the message, as some rows give just a part of it. If the
        // open went through, message is empty and the search fails as well.
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        // A port that was opened but not claimed is closed again, never released.
        if (c.atClaim)
            EXPECT_EQ(fake.calls, (Calls{{"open"}, {"PPCLAIM", kFd}, {"close", kFd}}));
        else
            EXPECT_EQ(fake.calls, (Calls{{"open"}}));
    }
}

TEST_F(PpdevTest, AFailedAccessMidRunThrows)
{
    auto port = mmc::openPpdev("/dev/parport1", kFakeCalls);
    // Set once the port is claimed, so the failure belongs to the write and the read.
    fake.accessErrno = EIO;
    try {
        port->writeData(0x01);
        FAIL() << "write did not throw";
    } catch (const mmc::PortError& e) {
        EXPECT_STREQ(e.what(), "Writing the data register of /dev/parport1 failed: Input/output error; "
                               "check that the port is still there.");
    }
    // The first failure does not disable the port object: the read is still tried and throws by
    // itself.
    EXPECT_THROW(port->readStatus(), mmc::PortError);
    EXPECT_TRUE(fake.written.empty());
}

} // namespace
