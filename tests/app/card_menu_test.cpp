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

#include "fake_card.h"
#include "mmcbench/form1.h"
#include "mmcbench/session.h"

namespace {

using mmc::ButtonId;
using mmc::test::FakeCard;
using mmc::test::Gate;

struct Window {
    explicit Window(Gate* gate = nullptr)
    {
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
    EXPECT_EQ(menu->text(), "Card");
    EXPECT_EQ(w.form->CardMenu->title(), "Card");
    EXPECT_EQ(menu->menu(), w.form->CardMenu);
    EXPECT_EQ(menu->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_TRUE(QRect(0, 0, 577, 413).contains(menu->geometry())) << "inside the smallest client";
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
    const Item items[] = {
        {ButtonId::CardReport, "Card report", "CardReport", "card report"},
        {ButtonId::SaveImage, "Save image...", "SaveImage", "save image..."},
        {ButtonId::VerifyImage, "Verify against image...", "VerifyImage", "verify against image..."},
        {ButtonId::RestoreImage, "Restore image...", "RestoreImage", "restore image..."},
    };
    ASSERT_EQ(static_cast<std::size_t>(actions.size()), mmc::kCardMenu.size());
    ASSERT_EQ(std::size(items), mmc::kCardMenu.size());
    for (std::size_t i = 0; i < std::size(items); ++i) {
        SCOPED_TRACE(items[i].text);
        EXPECT_EQ(actions[static_cast<qsizetype>(i)]->text(), items[i].text);
        EXPECT_EQ(actions[static_cast<qsizetype>(i)]->objectName(), items[i].name);
        EXPECT_EQ(w.form->menuAction(items[i].id), actions[static_cast<qsizetype>(i)]);
        EXPECT_EQ(w.form->menuActionByCaption(items[i].caption), actions[static_cast<qsizetype>(i)]);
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
    gate.close();
    report->trigger();
    ASSERT_TRUE(gate.waitForWaiter()) << "held at its first port access, off the GUI thread";
    EXPECT_TRUE(w.form->busy());
    EXPECT_FALSE(report->isEnabled());
    EXPECT_FALSE(w.form->Button5->isEnabled());
    EXPECT_TRUE(w.form->Button1->isEnabled()) << "halt stays live";
    report->trigger(); // disabled: nothing
    gate.open();
    ASSERT_TRUE(finished.wait(5000));
    QTest::qWait(50);
    EXPECT_EQ(finished.count(), 1) << "one operation ran";
    EXPECT_TRUE(report->isEnabled());
    EXPECT_EQ(w.card.commands(mmc::cmd::SEND_CID), 1u);
    // The fake card sends its CSD (all but READ_BL_LEN zero: 4 blocks) and
    // no other register block: the report says so and ends.
    EXPECT_TRUE(w.form->Memo1->toPlainText().startsWith("Card: MMC, byte addresses, 2 KiB, 4 blocks\nCID: read failed"))
        << w.form->Memo1->toPlainText().toStdString();
    EXPECT_EQ(w.form->Edit1->text(), "Card report incomplete: CID read failed");
    EXPECT_EQ(w.card.guiThreadAccesses.load(), 1u) << "only FormCreate's write runs on the GUI thread";
}

TEST(CardMenu, AButtonsOperationDisablesTheMenuItem)
{
    Gate gate;
    Window w(&gate);
    QSignalSpy finished(w.form.get(), &TForm1::operationFinished);
    gate.close();
    w.form->Button5->click();
    ASSERT_TRUE(gate.waitForWaiter());
    EXPECT_FALSE(w.form->menuAction(ButtonId::CardReport)->isEnabled());
    gate.open();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(w.form->menuAction(ButtonId::CardReport)->isEnabled());
}

} // namespace
