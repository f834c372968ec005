// Listing the device-file ports over a fake /dev: present, no permission,
// none; a GPIO chip's label only asked where it may be.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

#include "mmcbench/gpio.h"
#include "mmcbench/parport.h"
#include "mmcbench/port_list.h"
#include "mmcbench/spidev.h"

namespace {

// A fake /dev: its files, the errno of each access check, the chips' info.
struct FakeDev {
    // Files are reported in this order, with no sorting, and the expected lists below rely on it.
    std::vector<std::string> paths;
    // Maps a path to its errno; a path that is missing here counts as accessible and gets 0.
    std::map<std::string, int> denied;
    std::map<std::string, mmc::GpioChipInfo> chips;
    std::set<std::string> asked; // chips whose info was read

    // The callbacks hold a pointer to this object, so it must outlive the returned calls and stay
    // where it is.
    mmc::ListCalls calls()
    {
        mmc::ListCalls c;
        // A plain prefix match on the joined text: "/dev" and "parport" keep /dev/parport0 and
        // drop /dev/null.
        c.files = [this](const std::string& dir, const std::string& prefix) {
            std::vector<std::string> out;
            for (const auto& p : paths)
                if (p.starts_with(dir + "/" + prefix))
                    out.push_back(p);
            return out;
        };
        c.access = [this](const std::string& path) { return denied.contains(path) ? denied.at(path) : 0; };
        c.gpioChip = [this](const std::string& path) -> std::optional<mmc::GpioChipInfo> {
            // Noted before the lookup, so a chip without an entry in chips still counts as asked.
            asked.insert(path);
            if (!chips.contains(path))
                return std::nullopt;
            return chips.at(path);
        };
        c.usbDevices = [] { return std::vector<mmc::UsbDevice>{}; };
        c.usbDetail = [](const mmc::UsbDevice&) { return mmc::UsbDetail{}; };
        return c;
    }
};

// Taken by reference so that a test can read dev.asked afterwards. The three listers append to one
// vector, which puts ppdev first, then gpio, then spidev, whatever the order of the paths.
std::vector<mmc::ListedPort> listAll(FakeDev& dev)
{
    std::vector<mmc::ListedPort> out;
    const mmc::ListCalls calls = dev.calls();
    mmc::listPpdev(calls, out);
    mmc::listGpio(calls, out);
    mmc::listSpidev(calls, out);
    return out;
}

TEST(PortList, DeviceFilesAreListedAsTheirPortTextsWithWhatStandsInTheWay)
{
    FakeDev dev;
    // /dev/null belongs to no lister and must not turn up in the result.
    dev.paths = {"/dev/parport0", "/dev/parport1", "/dev/gpiochip0", "/dev/gpiochip1", "/dev/gpiochip2",
                 "/dev/spidev0.0", "/dev/spidev0.1", "/dev/null"};
    // EACCES and EPERM must both lead to the same permission sentence.
    dev.denied = {{"/dev/parport1", EACCES}, {"/dev/gpiochip1", EACCES}, {"/dev/spidev0.1", EPERM}};
    // gpiochip1 has a label here although access to it is denied, so its plain "GPIO chip" text
    // below shows that the label was not used. The empty label of gpiochip2 is an answer, unlike a
    // chip that gives none.
    dev.chips = {{"/dev/gpiochip0", {"pinctrl-bcm2835", 54}}, {"/dev/gpiochip1", {"raspberrypi-exp-gpio", 8}},
                 {"/dev/gpiochip2", {"", 4}}};
    const std::string noPermission = "no permission: join the group that owns ";
    const std::vector<mmc::ListedPort> want = {
        {"ppdev:/dev/parport0", "parallel port", ""},
        {"ppdev:/dev/parport1", "parallel port", noPermission + "/dev/parport1 (ls -l /dev/parport1)"},
        {"gpio:/dev/gpiochip0", "GPIO chip pinctrl-bcm2835, 54 lines", ""},
        {"gpio:/dev/gpiochip1", "GPIO chip", noPermission + "/dev/gpiochip1 (ls -l /dev/gpiochip1)"},
        {"gpio:/dev/gpiochip2", "GPIO chip without a label, 4 lines", ""},
        {"spidev:/dev/spidev0.0", "SPI controller", ""},
        {"spidev:/dev/spidev0.1", "SPI controller", noPermission + "/dev/spidev0.1 (ls -l /dev/spidev0.1)"},
    };
    EXPECT_EQ(listAll(dev), want);
    // A chip this user may not open is not asked for its label.
    EXPECT_EQ(dev.asked, (std::set<std::string>{"/dev/gpiochip0", "/dev/gpiochip2"}));
}

TEST(PortList, OtherAccessFailuresAreNamedAndAChipThatCannotBeAskedStaysPlain)
{
    FakeDev dev;
    dev.paths = {"/dev/parport0", "/dev/gpiochip3"};
    // An errno other than the two permission ones is shown as the system's own text for it.
    // gpiochip3 is accessible but has no entry in chips, so it is listed without label or line
    // count, and that is no problem to report.
    dev.denied = {{"/dev/parport0", ENXIO}};
    const std::vector<mmc::ListedPort> want = {
        {"ppdev:/dev/parport0", "parallel port", "No such device or address"},
        {"gpio:/dev/gpiochip3", "GPIO chip", ""},
    };
    EXPECT_EQ(listAll(dev), want);
}

TEST(PortList, NothingPresentListsNothing)
{
    FakeDev dev;
    EXPECT_TRUE(listAll(dev).empty());
}

TEST(PortList, UsbProblemsNameTheNodeAndTheDriver)
{
    // The 1 and the 7 come back in the node's path as 001/007, padded to three digits.
    const mmc::UsbDevice d{1, 7, 0x0403, 0x6014};
    // Neither a missing permission nor a driver name, so there is no problem; the "A1" does not
    // show.
    EXPECT_EQ(mmc::usbProblem(d, {"A1", "", true}), "");
    EXPECT_EQ(mmc::usbProblem(d, {"", "", false}),
              "no permission: /dev/bus/usb/001/007 is not writable for this user; install the udev rules "
              "(60-mmc-bench.rules)");
    EXPECT_EQ(mmc::usbProblem(d, {"", "ftdi_sio", true}),
              "claimed by the kernel driver ftdi_sio, which opening the port detaches");
    // With both problems the permission comes first and "; " joins the two.
    EXPECT_EQ(mmc::usbProblem(d, {"", "ftdi_sio", false}),
              "no permission: /dev/bus/usb/001/007 is not writable for this user; install the udev rules "
              "(60-mmc-bench.rules); claimed by the kernel driver ftdi_sio, which opening the port detaches");
}

TEST(PortList, TextPutsThePortTextsInAColumn)
{
    // The longest port text has 19 characters and two spaces follow it, so "sim" is padded with
    // 18. A problem is joined to its description by "; ", and an empty one adds nothing.
    EXPECT_EQ(mmc::listText({{"ppdev:/dev/parport0", "parallel port", ""}, {"sim", "simulated card", ""},
                             {"gpio:/dev/gpiochip1", "GPIO chip", "no permission: x"}}),
              "ppdev:/dev/parport0  parallel port\n"
              "sim                  simulated card\n"
              "gpio:/dev/gpiochip1  GPIO chip; no permission: x\n");
    // No ports give no text at all, not even a line end.
    EXPECT_EQ(mmc::listText({}), "");
}

} // namespace
