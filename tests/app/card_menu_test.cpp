// The window's Card menu: where it sits (clear of the seventeen controls),
// its items from the table, and "Card report" run on the worker like a
// button, disabled while any operation runs.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QFontMetrics>
#include <QScrollBar>
#include <QTextBlock>
#include <QKeySequence>
#include <QSet>
#include <QTimer>

#include "fake_card.h"
#include "mmcbench/cli.h"
#include "mmcbench/form1.h"
#include "mmcbench/session.h"

namespace {

using mmc::ButtonId;
using mmc::test::FakeCard;
using mmc::test::Gate;

// The card is declared before the form, so the form is destroyed first and never outlives the card
// it was given.
struct Window {
    explicit Window(Gate* gate = nullptr)
    {
        // The gate must be in place before the form is built, because building it already writes
        // to the port.
        card.gate = gate;
        form = std::make_unique<TForm1>(card);
        form->quit = [] {};
    }
    FakeCard card;
    std::unique_ptr<TForm1> form;
};

TEST(CardMenu, SitsInFreeSpaceAndTakesNoFocus)
{
    Window w;
    w.form->show();
    QToolButton* const menu = w.form->CardMenuButton;
    EXPECT_EQ(menu->text(), "&Card");
    EXPECT_EQ(w.form->CardMenu->title(), "&Card");
    EXPECT_EQ(menu->menu(), w.form->CardMenu);
    // With no focus policy the button is left out of the Tab order, and a click on it leaves the
    // focus where it was.
    EXPECT_EQ(menu->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_TRUE(QRect(0, 0, 577, 413).contains(menu->geometry())) << "inside the smallest client";
    // The seventeen controls and the scan progress bar; a control added to the window has to be
    // added here to be checked for overlap.
    const QWidget* controls[] = {w.form->Button1, w.form->Edit2,    w.form->Button2,  w.form->Memo1,
                                 w.form->Button9, w.form->Button5,  w.form->Button8,  w.form->Button10,
                                 w.form->Button11, w.form->Edit1,   w.form->Edit3,    w.form->Button21,
                                 w.form->Edit4,   w.form->Button15, w.form->Button17, w.form->Edit5,
                                 w.form->Button3, w.form->ScanProgress};
    for (const QWidget* c : controls)
        EXPECT_FALSE(menu->geometry().intersects(c->geometry())) << c->objectName().toStdString();
}

TEST(CardMenu, ItemsComeFromTheTable)
{
    Window w;
    const QList<QAction*> actions = w.form->CardMenu->actions();
    struct Item {
        ButtonId id;
        const char* text;    // as the menu shows it
        const char* name;
        const char* caption; // as script mode and --press name it
    };
    // In menu order, since each entry is compared with the action at the same index. The caption
    // is the text without its ampersand and in lower case: "C&heck card..." is found as "check
    // card...".
    const Item items[] = {
        {ButtonId::CardReport, "&Card report", "CardReport", "card report"},
        {ButtonId::SaveImage, "&Save image...", "SaveImage", "save image..."},
        {ButtonId::VerifyImage, "&Verify against image...", "VerifyImage", "verify against image..."},
        {ButtonId::RestoreImage, "&Restore image...", "RestoreImage", "restore image..."},
        {ButtonId::CheckCard, "C&heck card...", "CheckCard", "check card..."},
        {ButtonId::CheckCardFully, "Check card &fully...", "CheckCardFully", "check card fully..."},
    };
    // Both sizes are asserted, not just expected, because the loop below indexes the actions by
    // the position of the expected items.
    ASSERT_EQ(static_cast<std::size_t>(actions.size()), mmc::kCardMenu.size());
    ASSERT_EQ(std::size(items), mmc::kCardMenu.size());
    for (std::size_t i = 0; i < std::size(items); ++i) {
        SCOPED_TRACE(items[i].text);
        EXPECT_EQ(actions[static_cast<qsizetype>(i)]->text(), items[i].text);
        EXPECT_EQ(actions[static_cast<qsizetype>(i)]->objectName(), items[i].name);
        EXPECT_EQ(w.form->menuAction(items[i].id), actions[static_cast<qsizetype>(i)]);
        EXPECT_EQ(w.form->menuActionByCaption(items[i].caption), actions[static_cast<qsizetype>(i)]);
        // The ids of menu items share an enum with the buttons, but looking one up as a button
        // must find nothing.
        EXPECT_EQ(w.form->button(items[i].id), nullptr);
    }
    EXPECT_EQ(w.form->menuActionByCaption("read CSD"), nullptr) << "a button, not a menu item";
}

TEST(CardMenu, CardReportRunsOnTheWorkerAndDisablesTheControlsMeanwhile)
{
    Gate gate;
    Window w(&gate);
    w.form->show();
    QAction* const report = w.form->menuAction(ButtonId::CardReport);
    QSignalSpy finished(w.form.get(), &TForm1::operationFinished);
    // Closed only after the form is built: the write made while building runs on the GUI thread,
    // and holding that would block the test itself.
    gate.close();
    report->trigger();
    // Once the worker is known to be held, the operation cannot finish, so the checks of the busy
    // state below do not race with it.
    ASSERT_TRUE(gate.waitForWaiter()) << "held at its first port access, off the GUI thread";
    EXPECT_TRUE(w.form->busy());
    EXPECT_FALSE(report->isEnabled());
    EXPECT_FALSE(w.form->Button5->isEnabled());
    EXPECT_TRUE(w.form->Button1->isEnabled()) << "halt stays live";
    report->trigger(); // disabled: nothing
    gate.open();
    ASSERT_TRUE(finished.wait(5000));
    // Time for a wrongly started second operation to finish and be counted; without the wait the
    // count of one would prove little.
    QTest::qWait(50);
    EXPECT_EQ(finished.count(), 1) << "one operation ran";
    EXPECT_TRUE(report->isEnabled());
    // The fake card does not answer with a CID, so the command count shows the full number of
    // tries before the report gave up.
    EXPECT_EQ(w.card.commands(mmc::cmd::SEND_CID), mmc::kRegisterTries) << "a register the report relies on is tried again";
    // The fake card sends its CSD (all but READ_BL_LEN zero: 4 blocks) and
    // no other register block: the report says so and ends.
    EXPECT_TRUE(w.form->Memo1->toPlainText().startsWith("Card: MMC\nCard: byte addresses\nCapacity: 2 KiB (4 blocks)\nCID: read failed"))
        << w.form->Memo1->toPlainText().toStdString();
    EXPECT_EQ(w.form->Edit1->text(), "Card report incomplete: CID read failed");
    // The report's own port accesses would raise this count if any of them ran on the GUI thread.
    EXPECT_EQ(w.card.guiThreadAccesses.load(), 1u) << "only FormCreate's write runs on the GUI thread";
}

// The other direction of the same rule: here a button starts the operation and the menu item has
// to wait for it.
TEST(CardMenu, AButtonsOperationDisablesTheMenuItem)
{
    Gate gate;
    Window w(&gate);
    QSignalSpy finished(w.form.get(), &TForm1::operationFinished);
    gate.close();
    w.form->Button5->click();
    // The worker is held at the port, so the item is looked at while the operation is certainly
    // still running.
    ASSERT_TRUE(gate.waitForWaiter());
    EXPECT_FALSE(w.form->menuAction(ButtonId::CardReport)->isEnabled());
    gate.open();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(w.form->menuAction(ButtonId::CardReport)->isEnabled());
}

} // namespace

TEST(CardMenu, AltCOpensItAndEachItemHasItsOwnMnemonic)
{
    Window w;
    w.form->show();
    // Shortcuts act only in an active window, so the window has to be on screen and activated
    // before the key is sent.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.form.get()));
    w.form->activateWindow();
    EXPECT_EQ(QKeySequence::mnemonic(w.form->CardMenuButton->text()), QKeySequence(Qt::ALT | Qt::Key_C));
    // Two items with the same letter would make the key ambiguous. "Check card..." uses H because
    // "Card report" already has C.
    QSet<QKeySequence> seen;
    for (QAction* a : w.form->CardMenu->actions()) {
        const QKeySequence key = QKeySequence::mnemonic(a->text());
        EXPECT_FALSE(key.isEmpty()) << a->text().toStdString();
        EXPECT_FALSE(seen.contains(key)) << "two items share " << key.toString().toStdString();
        seen.insert(key);
    }
    // Queued before the key press, since the open menu keeps control until it closes; the timer
    // fires inside the menu's loop, and without it the key press below would not return.
    QTimer::singleShot(0, [&] {
        // The menu is up (it runs its own loop): Escape closes it again.
        QWidget* popup = QApplication::activePopupWidget();
        EXPECT_EQ(popup, w.form->CardMenu);
        // If the menu did not open, the expectation above has already failed, and there is no
        // widget to send the key to.
        if (popup)
            QTest::keyClick(popup, Qt::Key_Escape);
    });
    // Sent to another control, which shows that the shortcut works from anywhere in the window and
    // not just on the menu button.
    QTest::keyClick(w.form->Button2, Qt::Key_C, Qt::AltModifier);
    QTest::qWait(50);
    EXPECT_FALSE(w.form->CardMenu->isVisible());
}

// Each family's report: no line wraps in the log, and it is shown from its top.
TEST(CardMenu, TheReportFitsTheLogLineByLineAndShowsItsTop)
{
    for (const char* family : {"mmc", "sdv1", "sdsc", "sdhc", "sdxc"}) {
        SCOPED_TRACE(family);
        // Declared before the form so that it outlives it, as the form works on this transport.
        const auto transport = mmc::openTransport(std::string("sim,card=") + family, "");
        TForm1 form(*transport);
        form.quit = [] {};
        form.show();
        QSignalSpy finished(&form, &TForm1::operationFinished);
        form.Button2->click();
        // Each operation is waited for by itself, because the menu item is disabled while the
        // first one runs and triggering it then would do nothing.
        ASSERT_TRUE(finished.wait(10000));
        form.menuAction(ButtonId::CardReport)->trigger();
        ASSERT_TRUE(finished.wait(10000));
        // Lets pending layout and scroll events run before the log is measured.
        QTest::qWait(20);
        const QFontMetrics metrics(form.Memo1->font());
        const int width = mmc::logTextWidth(*form.Memo1);
        int lines = 0;
        // Each log line is one text block. The character limit alone is not enough, since a line
        // within it can still be too wide in pixels for the font in use, so both are checked.
        for (QTextBlock b = form.Memo1->document()->begin(); b.isValid(); b = b.next(), ++lines) {
            EXPECT_LE(static_cast<std::size_t>(b.text().size()), mmc::kReportWidth) << b.text().toStdString();
            EXPECT_LE(metrics.horizontalAdvance(b.text()), width) << b.text().toStdString();
        }
        // Guards the loop above, which would also pass on an almost empty log.
        EXPECT_GT(lines, 20);
        EXPECT_GT(form.Memo1->verticalScrollBar()->maximum(), 0) << "longer than the log shows";
        EXPECT_EQ(form.Memo1->verticalScrollBar()->value(), 0) << "scrolled to its first line";
        EXPECT_TRUE(form.Memo1->toPlainText().startsWith("Card: "));
    }
}
