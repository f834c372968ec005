// The window's Port menu: where it sits, its items from the list, the
// choice through the window (opened, checked, remembered), a port that
// fails, Speed..., and the buttons while no port is open. Settings go to a
// file of the test's own, never the user's.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "mmcbench/cli.h"
#include "mmcbench/form1.h"
#include "mmcbench/port_menu.h"

namespace {

using mmc::ListedPort;
using mmc::PortItem;

// A machine with a parallel port and an FT232H that needs permission.
mmc::ListCalls fakeMachine()
{
    // The calls that look at the machine are replaced, so the list is the same wherever the tests
    // run. Each one answers for the two ports only; a search for other files or a GPIO chip finds
    // nothing.
    mmc::ListCalls c;
    c.files = [](const std::string& dir, const std::string& prefix) {
        return dir == "/dev" && prefix == "parport" ? std::vector<std::string>{"/dev/parport0"}
                                                    : std::vector<std::string>{};
    };
    // 0 is success as for access(), so the parallel port is listed without a note about
    // permission.
    c.access = [](const std::string&) { return 0; };
    c.gpioChip = [](const std::string&) { return std::optional<mmc::GpioChipInfo>(); };
    c.usbDevices = [] { return std::vector<mmc::UsbDevice>{{1, 7, 0x0403, 0x6014}}; };
    // The false is what makes the item end in "(no permission)" and gives it the sentence in its
    // tooltip.
    c.usbDetail = [](const mmc::UsbDevice&) { return mmc::UsbDetail{"FT5ZQ1", "", false}; };
    return c;
}

// The form and its Port menu over the fake machine; opening a real port
// text works only for the sim (anything else fails as a missing device would).
struct Window {
    // settings takes its path from dir, so dir must stay declared above it. The file is new for
    // each Window, so no test sees a port remembered by another.
    Window() : settings(dir.filePath("settings.ini"), QSettings::IniFormat)
    {
        form = std::make_unique<TForm1>();
        form->quit = [] {};
        mmc::PortMenu::Hooks hooks;
        hooks.list = fakeMachine();
        hooks.open = [this](const std::string& text) {
            // Recorded before the throw, so opened lists failed attempts too.
            opened.push_back(text);
            if (!text.starts_with("sim"))
                throw mmc::PortError(text + " does not exist.");
            return mmc::openTransport(text, "");
        };
        // Keeps the speed that the dialog would offer and returns the test's answer; nullopt
        // stands for a cancelled dialog.
        hooks.askSpeed = [this](const QString& current) {
            speedAsked = current;
            return speedAnswer;
        };
        menu = std::make_unique<mmc::PortMenu>(*form, settings, hooks);
    }
    ~Window()
    {
        // Left to themselves the members would go the other way round, the menu before the form,
        // because menu is declared after it.
        form.reset(); // as the program: the form first
        menu.reset();
    }
    // Finds an item by its port text or by its caption: "ppdev:/dev/parport0" matches the data,
    // "Simulated card" and "Speed..." the caption. Null when there is none, and most callers use
    // the result unchecked, so a renamed caption crashes the test.
    QAction* item(const QString& text) const
    {
        for (QAction* a : menu->menu()->actions())
            if (a->data().toString() == text || a->text() == text)
                return a;
        return nullptr;
    }
    // Gives a list and not just the first, so that two items checked at once would fail the
    // comparison.
    QStringList checked() const
    {
        QStringList list;
        for (QAction* a : menu->menu()->actions())
            if (a->isChecked())
                list << a->text();
        return list;
    }

    QTemporaryDir dir;
    QSettings settings;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<mmc::PortMenu> menu;
    std::vector<std::string> opened;
    QString speedAsked;
    std::optional<QString> speedAnswer;
};

TEST(PortMenu, SitsBesideTheCardButtonClearOfTheControls)
{
    Window w;
    w.form->show();
    QToolButton* const button = w.menu->button();
    EXPECT_EQ(button->text(), "&Port");
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->geometry().top(), w.form->CardMenuButton->geometry().top());
    // The form may be shrunk to this client size, where the button still has to be fully visible.
    EXPECT_TRUE(QRect(0, 0, 577, 413).contains(button->geometry())) << "inside the smallest client";
    const QWidget* controls[] = {w.form->Button1, w.form->Edit2,    w.form->Button2,  w.form->Memo1,
                                 w.form->Button9, w.form->Button5,  w.form->Button8,  w.form->Button10,
                                 w.form->Button11, w.form->Edit1,   w.form->Edit3,    w.form->Button21,
                                 w.form->Edit4,   w.form->Button15, w.form->Button17, w.form->Edit5,
                                 w.form->Button3, w.form->ScanProgress, w.form->CardMenuButton};
    for (const QWidget* c : controls)
        EXPECT_FALSE(button->geometry().intersects(c->geometry())) << c->objectName().toStdString();
}

TEST(PortMenu, AltPOpensIt)
{
    Window w;
    w.form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.form.get()));
    bool shown = false;
    // The menu runs its own loop while open: look, then close it.
    QTimer::singleShot(200, [&] {
        shown = w.menu->menu()->isVisible();
        w.menu->menu()->close();
    });
    QTest::keyClick(w.form.get(), Qt::Key_P, Qt::AltModifier);
    // If the menu did not open, the timer fires in here, shown stays false and the check fails
    // after 2 seconds. The wait must be longer than the timer's 200 ms, since the timer's function
    // refers to local variables.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown; }, 2000));
}

TEST(PortMenu, ItemsAreTheListedPortsTheSimulatedCardAndSpeed)
{
    Window w;
    QStringList texts;
    for (QAction* a : w.menu->menu()->actions())
        texts << a->text();
    // The order counts. The empty text is the separator before "Speed...", and three spaces part a
    // port's text from its description.
    EXPECT_EQ(texts, (QStringList{"ppdev:/dev/parport0   parallel port",
                                  "ftdi:s:0x0403:0x6014:FT5ZQ1   FT232H, serial FT5ZQ1, bus 1 address 7 (no permission)",
                                  "Simulated card", "", "Speed..."}));
    EXPECT_TRUE(w.checked().isEmpty()) << "no port open";
    EXPECT_FALSE(w.item("Speed...")->isEnabled());
    // The caption has room only for the short note; the tooltip carries the full sentence, built
    // here from the same device values as in fakeMachine().
    EXPECT_EQ(w.item("ftdi:s:0x0403:0x6014:FT5ZQ1")->toolTip().toStdString(),
              mmc::usbProblem({1, 7, 0x0403, 0x6014}, {"FT5ZQ1", "", false}));
}

TEST(PortMenu, ChoosingThroughTheWindowOpensChecksAndRemembers)
{
    Window w;
    // Without a port the click must end at once with the sentence in the status line. Had an
    // operation begun, busy() would be true.
    w.form->Button2->click(); // init MMC with no port
    EXPECT_EQ(w.form->Edit1->text(), mmc::kNoPortText);
    EXPECT_FALSE(w.form->busy());

    w.item("Simulated card")->trigger();
    EXPECT_EQ(w.opened, std::vector<std::string>{"sim"});
    EXPECT_TRUE(w.form->hasPort());
    EXPECT_EQ(w.menu->portText(), "sim");
    EXPECT_EQ(w.checked(), QStringList{"Simulated card"});
    EXPECT_EQ(w.settings.value(mmc::kPortSetting).toString(), "sim");
    EXPECT_EQ(mmc::PortMenu::remembered(w.settings), "sim");
    EXPECT_FALSE(w.item("Speed...")->isEnabled()) << "the sim on its lines has no clock to set";

    // The buttons work on the port now.
    QSignalSpy finished(w.form.get(), &TForm1::operationFinished);
    w.form->Button2->click();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(w.form->session().started());
    EXPECT_TRUE(w.form->Memo1->toPlainText().contains("MMC initialized")) << w.form->Memo1->toPlainText().toStdString();
}

TEST(PortMenu, TheRememberedPortIsReadAsWrittenAlsoFromAHandEditedFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.ini");
    {
        QSettings written(path, QSettings::IniFormat);
        EXPECT_EQ(mmc::PortMenu::remembered(written), std::nullopt);
        written.setValue(mmc::kPortSetting, "sim,via=spi,speed=12.5M");
        EXPECT_EQ(mmc::PortMenu::remembered(written), "sim,via=spi,speed=12.5M");
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // QSettings splits the bare value at its commas into "sim", "via=spi" and "speed=400K".
    // remembered() has to join them again with commas, or only part of the port text would come
    // back.
    file.write("[General]\nport=sim,via=spi,speed=400K\n"); // no quotes: a list to QSettings
    file.close();
    QSettings edited(path, QSettings::IniFormat);
    EXPECT_EQ(mmc::PortMenu::remembered(edited), "sim,via=spi,speed=400K");
}

TEST(PortMenu, APortThatFailsLeavesItsSentenceInTheLogAndNoPortOpen)
{
    Window w;
    // A working port first, so the checks below show that a failed choice also gives up the port
    // that was open before.
    w.item("Simulated card")->trigger();
    ASSERT_TRUE(w.form->hasPort());
    w.item("ppdev:/dev/parport0")->trigger();
    EXPECT_EQ(w.opened, (std::vector<std::string>{"sim", "ppdev:/dev/parport0"}));
    EXPECT_FALSE(w.form->hasPort());
    EXPECT_EQ(w.menu->transport(), nullptr);
    // The sentence is the PortError's own text, thrown by the open hook.
    EXPECT_TRUE(w.form->Memo1->toPlainText().endsWith("ppdev:/dev/parport0 does not exist."))
        << w.form->Memo1->toPlainText().toStdString();
    EXPECT_TRUE(w.checked().isEmpty());
    EXPECT_EQ(w.settings.value(mmc::kPortSetting).toString(), "sim") << "only a port that opened is remembered";
    w.form->Button5->click();
    EXPECT_EQ(w.form->Edit1->text(), mmc::kNoPortText);
}

TEST(PortMenu, SpeedReopensTheByteTransportWithTheNewSpeedAndRemembersIt)
{
    Window w;
    // The false keeps the choice out of the settings, as the check of the null value below shows.
    ASSERT_TRUE(w.menu->choose("sim,via=spi", false));
    EXPECT_EQ(w.checked(), QStringList{"sim,via=spi"}) << "a text not listed is shown as itself";
    EXPECT_TRUE(w.settings.value(mmc::kPortSetting).isNull()) << "not chosen in the menu";
    QAction* speed = w.item("Speed...");
    ASSERT_TRUE(speed->isEnabled());

    w.speedAnswer = QStringLiteral("12.5M");
    speed->trigger();
    // Empty, because the port text names no speed and this transport has none of its own to offer.
    EXPECT_EQ(w.speedAsked, "");
    // The answer is added to the open port's text as an option, and the port is opened again with
    // it. This choice is remembered even though the port itself did not come from the menu.
    EXPECT_EQ(w.menu->portText(), "sim,via=spi,speed=12.5M");
    EXPECT_EQ(w.settings.value(mmc::kPortSetting).toString(), "sim,via=spi,speed=12.5M");

    // The dialog offers the speed now set; a bad one keeps the open port.
    w.speedAnswer = QStringLiteral("fast");
    w.item("Speed...")->trigger();
    EXPECT_EQ(w.speedAsked, "12.5M");
    EXPECT_EQ(w.menu->portText(), "sim,via=spi,speed=12.5M");
    EXPECT_TRUE(w.form->hasPort());
    EXPECT_TRUE(w.form->Memo1->toPlainText().endsWith("The sim option speed needs a rate in Hz, plain or with K or M "
                                                      "(400K, 12.5M, 30M), or auto, not 'fast'."));
    // Cancelled: nothing changes.
    w.speedAnswer = std::nullopt;
    // Compared with the count just before, so the check does not depend on how many opens the
    // steps above made.
    const auto opens = w.opened.size();
    w.item("Speed...")->trigger();
    EXPECT_EQ(w.opened.size(), opens);
}

TEST(PortMenu, TheButtonIsDisabledWhileAnOperationRuns)
{
    Window w;
    ASSERT_TRUE(w.menu->choose("sim", false));
    QSignalSpy finished(w.form.get(), &TForm1::operationFinished);
    w.form->Button2->click();
    // Read straight after the click, before any events run, so the operation cannot have been
    // reported as ended yet.
    EXPECT_FALSE(w.menu->button()->isEnabled());
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(w.menu->button()->isEnabled());
}

TEST(PortItems, ShowTheOpenPortCheckedOnceAndTheSimulatedCardLast)
{
    // The problem text is cut at its colon for the caption: "no permission: join x" gives "(no
    // permission)", while the tooltip keeps all of it.
    const std::vector<ListedPort> listed = {{"ppdev:/dev/parport0", "parallel port", ""},
                                            {"gpio:/dev/gpiochip0", "GPIO chip", "no permission: join x"},
                                            {"sim", "simulated card", ""}};
    const PortItem parport{"ppdev:/dev/parport0", "ppdev:/dev/parport0   parallel port", "", false};
    const PortItem gpio{"gpio:/dev/gpiochip0", "gpio:/dev/gpiochip0   GPIO chip (no permission)",
                        "no permission: join x", false};
    const PortItem sim{"sim", "Simulated card", "", false};
    // Takes its item by value, so the unchecked originals stay usable in the later comparisons.
    auto checked = [](PortItem item) {
        item.checked = true;
        return item;
    };
    EXPECT_EQ(mmc::portItems(listed, ""), (std::vector<PortItem>{parport, gpio, sim}));
    EXPECT_EQ(mmc::portItems(listed, "sim"), (std::vector<PortItem>{parport, gpio, checked(sim)}));
    EXPECT_EQ(mmc::portItems(listed, "ppdev:/dev/parport0"), (std::vector<PortItem>{checked(parport), gpio, sim}));
    // An open port that is not in the list is put first, with its own text as caption, so there is
    // still one checked item.
    EXPECT_EQ(mmc::portItems(listed, "spidev,speed=1M"),
              (std::vector<PortItem>{{"spidev,speed=1M", "spidev,speed=1M", "", true}, parport, gpio, sim}));
    // The simulated card is offered even when the list is empty, and the comparisons above show
    // that a listed "sim" does not add it twice.
    EXPECT_EQ(mmc::portItems({}, ""), (std::vector<PortItem>{sim}));
}

TEST(PortItems, SpeedIsOfferedForAByteTransportWithSpeed)
{
    // Three kinds of answer: a speed to offer, an empty one where a speed can be set but none is
    // known, and nullopt where there is none to set. A speed in the text wins over the default:
    // "spidev" gives 10M, with speed=400K it gives 400K. An unknown port text gives nullopt too.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"spidev", "10M"},
        {"spidev:0.1,speed=400K", "400K"},
        {"ftdi", "15M"},
        {"sim,via=ft232h,speed=30M", "30M"},
        {"sim,via=spi", ""},       // no default of its own: the transport's
        {"sim", std::nullopt},     // on its lines: no clock to set
        {"ch341a", std::nullopt},  // a fixed clock
        {"ppdev", std::nullopt},
        {"nonsense", std::nullopt},
    };
    for (const auto& [text, speed] : cases)
        EXPECT_EQ(mmc::portSpeed(text), speed) << text;
}

} // namespace
