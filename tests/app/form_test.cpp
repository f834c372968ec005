// The operator window: its controls, start-up, the worker that runs the
// card operations, the message box, the scan's stop, halt and close.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include "fake_card.h"
#include "mmcbench/form1.h"
#include "mmcbench/session.h"
#include "mmcbench/text.h"

using mmc::ButtonId;
using mmc::test::FakeCard;
using mmc::test::Gate;

// Failure messages show Qt strings as text.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// Prints a list as { "a" "b" }, so that a failed comparison of logs shows each line in quotes and
// stray blanks at a line's end can be seen.
void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << "{";
    for (const auto& s : l)
        *os << " \"" << s.toStdString() << "\"";
    *os << " }";
}

namespace {

// The log as one string per line. An empty log has to be told apart first: split() on an empty
// string gives a list with one empty string, which would not equal the empty list that tests
// expect of a cleared log.
QStringList logOf(const TForm1& form)
{
    const QString text = form.Memo1->toPlainText();
    return text.isEmpty() ? QStringList{} : text.split(QLatin1Char('\n'));
}

// Brings expected lines to the same type as logOf(), so that the two compare directly and print
// through the PrintTo above.
QStringList qLines(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const auto& l : lines)
        out << QString::fromStdString(l);
    return out;
}

// Tries the control kinds of kControls in turn. A widget of another kind gives "<no text>", which
// no row of the table has as its text, so the comparison fails instead of passing by chance.
QString textOf(const QWidget* w)
{
    if (auto* b = qobject_cast<const QPushButton*>(w))
        return b->text();
    if (auto* e = qobject_cast<const QLineEdit*>(w))
        return e->text();
    if (auto* m = qobject_cast<const QPlainTextEdit*>(w))
        return m->toPlainText();
    return QStringLiteral("<no text>");
}

// What the next modal message box showed; it is closed with its OK button.
struct BoxSeen {
    // Stays false until closeNextMessageBox() has found a box; the other fields mean something
    // only once it is true.
    bool seen = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    QString title;
    QMessageBox::StandardButtons buttons;
    Qt::TextFormat format = Qt::AutoText;
};

// Polls from a timer, because a modal box runs its own event loop and the test's next statement is
// not reached until it closes. The lambda keeps a reference to seen, so the caller's BoxSeen has
// to live until the box has come. The timer belongs to owner and goes with it if no box ever
// shows.
void closeNextMessageBox(QObject* owner, BoxSeen& seen)
{
    auto* timer = new QTimer(owner);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Everything is copied before the click, since the box may be gone once its OK button has
        // closed it.
        seen = {true, box->icon(), box->text(), box->windowTitle(), box->standardButtons(), box->textFormat()};
        // Stopped before the click, so that events handled while the box closes cannot bring a
        // second timeout for the same box.
        timer->stop();
        timer->deleteLater();
        box->button(QMessageBox::Ok)->click();
    });
    timer->start();
}

class FormTest : public ::testing::Test {
protected:
    // Works for the first window too: remake() starts with TearDown(), and resetting an empty form
    // does nothing.
    void SetUp() override { remake(true); }
    void TearDown() override
    {
        // The gate opens before the window goes, so that a worker still held at a port access can
        // go on at once instead of sitting out the gate's five seconds. This also covers a test
        // that left early through a failed ASSERT.
        gate.open();
        form.reset();
    }

    // A new card and a new window on it; halt and close are recorded, not run.
    void remake(bool cardPresent, Gate* cardGate = nullptr)
    {
        // The old window goes first because it was built on a reference to the old card, which the
        // next line destroys. TearDown() also leaves the gate open, which the new window needs for
        // the write it makes while it is constructed.
        TearDown();
        card = std::make_unique<FakeCard>();
        card->present = cardPresent;
        card->gate = cardGate;
        form = std::make_unique<TForm1>(*card);
        // Replaces the real quit, which would end the event loop the tests themselves run in, with
        // a counter.
        form->quit = [this] { ++quits; };
        quits = 0;
    }

    // Clicks the button and waits until its operation has ended.
    bool clickAndWait(QPushButton* button)
    {
        // The spy is connected before the click so that the signal cannot slip by. wait() then
        // runs an event loop, in which the worker's results reach the window; it returns false if
        // no operation ends within five seconds, which is also what a click on a disabled button
        // gives.
        QSignalSpy finished(form.get(), &TForm1::operationFinished);
        button->click();
        return finished.wait(5000);
    }

    // Takes the boxes from left to right as they stand in the window, the highest address byte
    // first: "$03", "$01", "$02" in Edit5, Edit4, Edit3 make the address 0x3010200.
    void setBoxes(const char* e5, const char* e4, const char* e3, const char* e2)
    {
        form->Edit5->setText(QString::fromUtf8(e5));
        form->Edit4->setText(QString::fromUtf8(e4));
        form->Edit3->setText(QString::fromUtf8(e3));
        form->Edit2->setText(QString::fromUtf8(e2));
    }

    // The buttons that have to be disabled while an operation runs: those of kButtons but for
    // Button1, the halt button, which stays live.
    std::vector<QPushButton*> cardButtons() const
    {
        std::vector<QPushButton*> out;
        for (const auto& b : mmc::kButtons)
            if (b.id != ButtonId::Button1)
                out.push_back(form->button(b.id));
        return out;
    }

    // The order of these three matters: members are destroyed in reverse, so the window goes
    // before the card it refers to, and the card before the gate it points to.
    Gate gate;
    std::unique_ptr<FakeCard> card;
    std::unique_ptr<TForm1> form;
    int quits = 0;
};

// ---- the controls --------------------------------------------------------

struct ControlRow {
    const char* name;
    const char* kind;
    const char* text;
    QRect geometry;
    // Reads the public member that should hold this control. The captureless lambdas in the table
    // convert to this pointer, and the test compares the result with the child found by object
    // name.
    QWidget* (*field)(TForm1&);
};

// In tab order.
const ControlRow kControls[] = {
    {"Button1", "QPushButton", "halt", {504, 384, 73, 25}, [](TForm1& f) -> QWidget* { return f.Button1; }},
    {"Edit2", "QLineEdit", "$00", {88, 144, 25, 21}, [](TForm1& f) -> QWidget* { return f.Edit2; }},
    {"Button2", "QPushButton", "init MMC", {24, 16, 73, 25}, [](TForm1& f) -> QWidget* { return f.Button2; }},
    {"Memo1", "QPlainTextEdit", "Memo1", {144, 16, 433, 289}, [](TForm1& f) -> QWidget* { return f.Memo1; }},
    {"Button9", "QPushButton", "read specific sector", {8, 112, 113, 25},
     [](TForm1& f) -> QWidget* { return f.Button9; }},
    {"Button5", "QPushButton", "read CSD", {64, 48, 57, 25}, [](TForm1& f) -> QWidget* { return f.Button5; }},
    {"Button8", "QPushButton", "read CID", {8, 48, 57, 25}, [](TForm1& f) -> QWidget* { return f.Button8; }},
    {"Button10", "QPushButton", "clear memo", {296, 320, 89, 25}, [](TForm1& f) -> QWidget* { return f.Button10; }},
    {"Button11", "QPushButton", "read OCR", {8, 72, 57, 25}, [](TForm1& f) -> QWidget* { return f.Button11; }},
    {"Edit1", "QLineEdit", "Edit1", {8, 392, 321, 21}, [](TForm1& f) -> QWidget* { return f.Edit1; }},
    {"Edit3", "QLineEdit", "$00", {64, 144, 25, 21}, [](TForm1& f) -> QWidget* { return f.Edit3; }},
    {"Button21", "QPushButton", "read next sector", {8, 176, 113, 25},
     [](TForm1& f) -> QWidget* { return f.Button21; }},
    {"Edit4", "QLineEdit", "$00", {40, 144, 25, 21}, [](TForm1& f) -> QWidget* { return f.Edit4; }},
    {"Button15", "QPushButton", "write a sector", {8, 336, 113, 25}, [](TForm1& f) -> QWidget* { return f.Button15; }},
    {"Button17", "QPushButton", "read continuous", {8, 208, 113, 25},
     [](TForm1& f) -> QWidget* { return f.Button17; }},
    {"Edit5", "QLineEdit", "$00", {16, 144, 25, 21}, [](TForm1& f) -> QWidget* { return f.Edit5; }},
    {"Button3", "QPushButton", "read status", {64, 72, 57, 25}, [](TForm1& f) -> QWidget* { return f.Button3; }},
};

// The ASSERT for a missing control leaves only this function, so the rows after it go unchecked
// but the calling test goes on.
void expectControlsAsInTheTable(TForm1& form)
{
    for (const auto& row : kControls) {
        SCOPED_TRACE(row.name);
        QWidget* w = form.findChild<QWidget*>(QString::fromUtf8(row.name));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w, row.field(form)) << "the field of that name";
        EXPECT_STREQ(w->metaObject()->className(), row.kind);
        EXPECT_EQ(textOf(w), QString::fromUtf8(row.text));
        EXPECT_EQ(w->geometry(), row.geometry);
        EXPECT_TRUE(w->isVisible());
    }
}

TEST_F(FormTest, ControlsHaveTheTablesKindsTextsAndPlacesAndResizingMovesNone)
{
    form->show();
    // Without a layout nothing rearranges the children on a resize, so their geometry stays as
    // set.
    EXPECT_EQ(form->layout(), nullptr);
    expectControlsAsInTheTable(*form);
    // One size below and one above the normal 595 by 446. At 300 by 200 several controls lie
    // outside the window, yet isVisible() still holds for them, since it does not ask whether a
    // widget is clipped.
    for (const QSize size : {QSize(300, 200), QSize(900, 700)}) {
        SCOPED_TRACE(size.width());
        form->resize(size);
        QCoreApplication::processEvents();
        expectControlsAsInTheTable(*form);
    }
}

TEST_F(FormTest, TabGoesThroughTheControlsInTheTablesOrderAndRoundAgain)
{
    form->show();
    QStringList order;
    // Starts at the first row of kControls and follows Qt's focus chain, which is a ring and also
    // holds widgets that Tab skips; the condition in the loop leaves those out. The limit of 40
    // names ends the walk if the ring never leads back to Button1.
    QWidget* w = form->Button1;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() && !w->isWindow())
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != form->Button1 && order.size() < 40);
    QStringList expected;
    for (const auto& row : kControls)
        expected << QString::fromUtf8(row.name);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(form->Memo1->tabChangesFocus()) << "Tab leaves the log instead of typing a tab";
}

TEST_F(FormTest, WindowIsForm1At123And97Of595By446WithTheFormsFont)
{
    form->show();
    EXPECT_EQ(form->windowTitle(), "Form1");
    EXPECT_EQ(form->objectName(), "Form1");
    // The offscreen platform reports a thin frame once shown: the client gives way to it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->frameGeometry().size() == QSize(595, 446); }, 2000));
    EXPECT_EQ(form->frameGeometry(), QRect(123, 97, 595, 446));
    // The limits come from kControls: halt and the log both end at x = 577 (504 + 73 and 144 +
    // 433), and Edit1 ends at y = 413 (392 + 21). A client area smaller than that would cut them
    // off.
    EXPECT_GE(form->width(), 577) << "every control shows whole";
    EXPECT_GE(form->height(), 413);
    EXPECT_EQ(form->font().family(), "MS Sans Serif");
    EXPECT_EQ(form->font().pointSize(), 8);
    for (const auto& row : kControls) {
        if (row.field(*form) != form->Memo1) { // the log has a fixed-pitch face of its own
            EXPECT_EQ(row.field(*form)->font(), form->font()) << row.name;
        }
    }
    // The log: no scroll bars, long lines wrap.
    EXPECT_EQ(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // The scan's label: not a control, in the free part of the button column.
    EXPECT_FALSE(form->ScanProgress->isVisible());
    EXPECT_EQ(form->ScanProgress->focusPolicy(), Qt::NoFocus);
    // The free part lies left of the log and between Button17, whose last pixel row is 232 (208 +
    // 25 - 1), and Button15, which starts at 336.
    const QRect label = form->ScanProgress->geometry();
    EXPECT_LT(label.right(), form->Memo1->geometry().left());
    EXPECT_GT(label.top(), form->Button17->geometry().bottom());
    EXPECT_LT(label.bottom(), form->Button15->geometry().top());
}

TEST_F(FormTest, TheWidestDumpLineFitsOnOneLineOfTheLogInAFixedPitchFont)
{
    form->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->frameGeometry().size() == QSize(595, 446); }, 2000));
    const QFont font = form->Memo1->font();
    const QFontMetrics metrics(font);
    // Fixed pitch where the columns are made: every printable character as wide as a space.
    for (char c = 32; c < 127; ++c)
        EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char(c)), metrics.horizontalAdvance(QLatin1Char(' ')))
            << "'" << c << "' in " << QFontInfo(font).family().toStdString();
    const QString widest = mmc::widestDumpLine(metrics);
    // A block of 512 bytes is dumped as 16 lines of 32 bytes, at two characters a byte. The
    // samples below are cut to the same 64 characters, so their widths compare like with like.
    ASSERT_EQ(widest.size(), 64);
    // Wider than or as wide as every line of digits and characters a dump can hold.
    for (const char* line : {"AFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAFAF",
                             " W W W W W W W W W W W W W W W W W W W W W W W W W W W W W W W W",
                             " M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ M@ @"})
        EXPECT_LE(metrics.horizontalAdvance(QString::fromLatin1(line).left(64)), metrics.horizontalAdvance(widest))
            << line;
    // The measured width has to fit in the room the log leaves for text, not merely in the 433
    // pixels of the widget.
    EXPECT_LE(metrics.horizontalAdvance(widest), mmc::logTextWidth(*form->Memo1))
        << QFontInfo(font).family().toStdString() << " " << QFontInfo(font).pixelSize() << " px";
    EXPECT_GE(QFontInfo(font).pixelSize(), 8) << "still readable";
    // And the log itself lays it out on one line.
    form->Memo1->setPlainText(widest + QLatin1Char('\n') + widest);
    // Pending events run first, so that the line counts read below belong to the text just set.
    QCoreApplication::processEvents();
    for (QTextBlock block = form->Memo1->document()->firstBlock(); block.isValid(); block = block.next())
        EXPECT_EQ(block.layout()->lineCount(), 1);
}

TEST_F(FormTest, EditFieldsHaveNoLengthLimitOfTheirOwn)
{
    // Longer than the 32767 characters at which a QLineEdit cuts its text by default, so a field
    // left at that default fails here.
    const QString longText(100000, QLatin1Char('1'));
    for (QLineEdit* edit : {form->Edit1, form->Edit2, form->Edit3, form->Edit4, form->Edit5}) {
        edit->setText(longText);
        EXPECT_EQ(edit->text().size(), longText.size()) << edit->objectName().toStdString();
        EXPECT_EQ(edit->maxLength(), std::numeric_limits<int>::max());
    }
    // A long Edit2 keeps the whole request line in the status line.
    setBoxes("$00", "$00", "$00", "$00");
    // Edit2 goes into the request line as typed but has no part in the address, so text that is no
    // number is not refused here and the address still reads 0000.
    form->Edit2->setText(QString(40000, QLatin1Char('x')));
    ASSERT_TRUE(clickAndWait(form->Button9));
    // 12 for "read sector ", 6 for the two boxes, 40000 for Edit2 and 13 for the address: 40031
    // characters, again above the default limit of a QLineEdit, so Edit1 needs its limit lifted as
    // well.
    EXPECT_EQ(form->Edit1->text().size(), 12 + 6 + 40000 + 13); // "read sector $00$00", Edit2, " address 0000"
    EXPECT_TRUE(form->Edit1->text().endsWith("x address 0000")) << form->Edit1->text().right(20).toStdString();
}

// ---- start-up --------------------------------------------------------------

TEST_F(FormTest, CreationWritesZeroOnceBeforeTheWindowShowsAndNothingAfter)
{
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(card->writes, std::vector<std::uint8_t>{0x00});
    EXPECT_EQ(card->readCount, 0u);
    form->show();
    // Runs the event loop for a while, so that start-up work put off until after show() would have
    // its chance to touch the card and be counted.
    QTest::qWait(50);
    EXPECT_EQ(card->writeCount, 1u);
    EXPECT_EQ(card->readCount, 0u);
    EXPECT_EQ(form->session().cardAddress(), 0u);
}

// ---- operations through the worker -------------------------------------------

struct OperationRow {
    const char* name;
    bool cardPresent;
    ButtonId button;
    const char* boxes[4]; // Edit5, Edit4, Edit3, Edit2 before the click
    std::vector<std::string> log;
    // When set, the expected dump is computed from cardAddress, so that field decides both the
    // address check and the block contents.
    bool dumpFollows;         // the block at cardAddress follows the log lines
    const char* status;
    const char* boxesAfter[4];
    // The session's address once the operation has ended. Each row starts at 0, as a new window
    // does.
    std::uint32_t cardAddress;
};

// The address comes from Edit5, Edit4 and Edit3 as bits 24, 16 and 8 upwards, with "$" for
// hexadecimal and plain digits for decimal: "1" and "2" give 0x10200. The request line joins
// Edit4, Edit3 and Edit2 as typed, hence "12$07". "read next sector" does not read the boxes: it
// adds one block of 512 to the address, 0 + 0x200, and writes the result back, so even "x" is
// replaced and not refused.
const OperationRow kOperations[] = {
    {"init MMC", true, ButtonId::Button2, {"$03", "$01", "$02", "y"}, {"MMC initialized, CRC on"}, false, "Edit1",
     {"$03", "$01", "$02", "y"}, 0x3010200},
    {"init MMC, no card", false, ButtonId::Button2, {"$00", "$00", "$00", "$00"}, {"MMC init failed: no answer"},
     false, "Edit1", {"$00", "$00", "$00", "$00"}, 0},
    {"read specific sector", true, ButtonId::Button9, {"$00", "1", "2", "$07"},
     {"read sector 12$07 address 10200"}, true, "read sector 12$07 address 10200", {"$00", "1", "2", "$07"},
     0x10200},
    {"read next sector rewrites Edit5, Edit4 and Edit3", true, ButtonId::Button21, {"x", "7", "9", "y"},
     {"Reading address 0200"}, false, "Edit1", {"$00", "$00", "$02", "y"}, 0x200},
    {"clear memo", true, ButtonId::Button10, {"$00", "$00", "$00", "$00"}, {}, false, "Edit1",
     {"$00", "$00", "$00", "$00"}, 0},
};

TEST_F(FormTest, OperationsRunOnTheWorkerAndShowTheirTexts)
{
    for (const auto& row : kOperations) {
        SCOPED_TRACE(row.name);
        // A new window and card for each row, so that the address starts at 0 and the card's
        // access counts cover just this operation.
        remake(row.cardPresent);
        setBoxes(row.boxes[0], row.boxes[1], row.boxes[2], row.boxes[3]);
        ASSERT_TRUE(clickAndWait(form->button(row.button)));

        std::vector<std::string> log = row.log;
        if (row.dumpFollows) {
            // The contents follow the block number: address 0x10200 is block 129, so its bytes
            // start 0x81, 0x88, 0x8F. A read of the neighbouring block would start one higher or
            // lower and fail.
            std::uint8_t block[512];
            for (unsigned i = 0; i < 512; ++i)
                block[i] = mmc::test::blockByte(row.cardAddress, i);
            for (unsigned line = 0; line < 16; ++line)
                log.push_back(mmc::dumpLine(block + 32 * line));
        }
        // The window starts with "Memo1" in its log, and no row expects it: these operations empty
        // the log before they write their own lines.
        EXPECT_EQ(logOf(*form), qLines(log));
        EXPECT_EQ(form->Edit1->text(), QString::fromUtf8(row.status));
        const QLineEdit* boxes[] = {form->Edit5, form->Edit4, form->Edit3, form->Edit2};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(boxes[i]->text(), QString::fromUtf8(row.boxesAfter[i])) << "box " << i;
        EXPECT_EQ(form->session().cardAddress(), row.cardAddress);
        // The card counts an access as one on the GUI thread when it runs on the application's
        // thread. The single one allowed is the write made while the window was constructed, so an
        // operation that ran in the click handler itself would raise the count.
        EXPECT_EQ(card->guiThreadAccesses.load(), 1u) << "only FormCreate's write runs on the GUI thread";
    }
}

TEST_F(FormTest, WhileAnOperationRunsTheCardButtonsWaitAndItsTextsShowAsWritten)
{
    remake(true, &gate);
    // Closed only after the window is built: its construction writes to the port on this very
    // thread, and a closed gate would hold that write until the time limit.
    gate.close();
    setBoxes("$00", "7", "9", "$00");
    QSignalSpy finished(form.get(), &TForm1::operationFinished);
    form->Button21->click();
    // The worker is held at its first port access while this, the GUI thread, goes on.
    ASSERT_TRUE(gate.waitForWaiter());
    // What "read next sector" wrote before that access is already on screen.
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->Edit3->text() == "$02"; }, 2000));
    // Was "7" before the click, so the new text shows that the worker's writes reach the window
    // while it is still held.
    EXPECT_EQ(form->Edit4->text(), "$00");
    EXPECT_EQ(logOf(*form), QStringList{"Reading address 0200"});
    for (QPushButton* b : cardButtons())
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_TRUE(form->Button1->isEnabled()) << "halt stays live";
    EXPECT_TRUE(form->Edit4->isEnabled());

    form->Button9->click();  // disabled: nothing
    // Calling the handlers directly goes round the disabled buttons, so this tests the busy check
    // inside them. A second initialization would show as a SEND_OP_COND frame, a clear as an empty
    // log.
    form->Button2Click();    // and the handler itself starts nothing while busy
    form->Button10Click();
    gate.open();
    ASSERT_TRUE(finished.wait(5000));
    // Gives an operation that was wrongly queued behind the first one time to run and raise the
    // counts below.
    QTest::qWait(50);
    EXPECT_EQ(finished.count(), 1) << "one operation ran";
    EXPECT_EQ(card->commands(mmc::cmd::READ_SINGLE_BLOCK), 1u);
    EXPECT_EQ(card->commands(mmc::cmd::SEND_OP_COND), 0u);
    EXPECT_EQ(logOf(*form), QStringList{"Reading address 0200"});
    for (QPushButton* b : cardButtons())
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
}

// ---- a refused box ------------------------------------------------------------

struct RefusedRow {
    ButtonId button;
    const char* edit4;
    const char* edit3;
    const char* message;
    // What the handler had logged before it reached the refused box.
    QStringList log;
};

TEST_F(FormTest, ARefusedBoxShowsTheStopBoxAndTheHandlerStopsThere)
{
    // The two handlers read their boxes at different moments. Button2 first initializes the card
    // and logs it, so its line stands even though the address is refused; Button9 reads the boxes
    // before anything else and leaves the log empty. A trailing blank and the "0x" prefix are both
    // refused, and the box is quoted in the message exactly as typed.
    const RefusedRow rows[] = {
        {ButtonId::Button2, "", "$00", "'' is not a valid integer value.", {"MMC initialized, CRC on"}},
        {ButtonId::Button2, "$01", "12 ", "'12 ' is not a valid integer value.", {"MMC initialized, CRC on"}},
        {ButtonId::Button9, "0x12", "$00", "'0x12' is not a valid integer value.", {}},
        {ButtonId::Button9, "<b>12</b>", "$00", "'<b>12</b>' is not a valid integer value.", {}}, // not markup
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        // All rows share one window, so address and status line are set anew each time. The
        // address differs from anything the boxes could give, so a partly applied one would show.
        form->session().setCardAddress(0x1234);
        form->Edit1->setText("Edit1");
        form->Edit4->setText(QString::fromUtf8(row.edit4));
        form->Edit3->setText(QString::fromUtf8(row.edit3));
        BoxSeen box;
        // Armed before the click, since the box comes up before clickAndWait() returns and nothing
        // after that call could close it.
        closeNextMessageBox(form.get(), box);
        ASSERT_TRUE(clickAndWait(form->button(row.button)));
        ASSERT_TRUE(box.seen);
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.text, QString::fromUtf8(row.message));
        EXPECT_EQ(box.title, "mmc-bench");
        EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        EXPECT_EQ(box.format, Qt::PlainText) << "the text as it stood in the box";
        EXPECT_EQ(logOf(*form), row.log);
        EXPECT_EQ(form->Edit1->text(), "Edit1") << "the failure writes nothing";
        EXPECT_EQ(form->session().cardAddress(), 0x1234u);
        EXPECT_TRUE(form->Button2->isEnabled());
    }
}

// ---- the scan ---------------------------------------------------------------------

enum class StopBy { buttonAfterProgress, escapeAfterProgress, buttonAtOnce };

TEST_F(FormTest, AScanShowsItsProgressAndStopsOnStopOrEscape)
{
    form->show();
    // The three rounds run on the same window, which also shows that a stopped scan leaves it
    // ready for the next one.
    for (const StopBy how : {StopBy::buttonAfterProgress, StopBy::escapeAfterProgress, StopBy::buttonAtOnce}) {
        SCOPED_TRACE(static_cast<int>(how));
        form->Memo1->setPlainText("Memo1");
        QSignalSpy finished(form.get(), &TForm1::operationFinished);
        form->Button17->click();
        // Checked right after the click, with no event loop in between: the button has to turn
        // into "stop" within the click itself, or a quick second click could not stop the scan.
        EXPECT_EQ(form->Button17->text(), "stop");
        EXPECT_TRUE(form->Button17->isEnabled());
        EXPECT_FALSE(form->Button9->isEnabled());
        EXPECT_TRUE(form->ScanProgress->isVisible());
        if (how != StopBy::buttonAtOnce) {
            // The card reads every block: the scan runs until it is stopped.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return form->ScanProgress->text().startsWith("scanning 0"); }, 5000));
            EXPECT_EQ(form->Edit1->text(), "Edit1") << "progress stays off the status line";
        }
        // The key goes to the log and not to the button, so Escape has to work while another
        // control has the focus.
        if (how == StopBy::escapeAfterProgress)
            QTest::keyClick(form->Memo1, Qt::Key_Escape);
        else
            form->Button17->click();
        ASSERT_TRUE(finished.wait(5000));
        // The scan leaves the address it stopped at in the session. How far it got depends on
        // timing, so the expected line is built from there and not fixed.
        const QString stopLine =
            "Scan stopped at " + QString::fromStdString(mmc::IntToHex(form->session().cardAddress(), 4));
        const QStringList log = logOf(*form);
        ASSERT_EQ(log.size(), 3) << log.join('\n').toStdString();
        EXPECT_EQ(log.mid(0, 2), (QStringList{"Memo1", stopLine}));
        // "Scan stopped at " has 16 characters, so mid(16) is the address alone, and the summary
        // has to name the same one.
        EXPECT_TRUE(log[2].startsWith("Scan summary: last address " + stopLine.mid(16) + ", ")) << log[2].toStdString();
        EXPECT_EQ(form->Button17->text(), "read continuous");
        EXPECT_FALSE(form->ScanProgress->isVisible());
        EXPECT_TRUE(form->Button9->isEnabled());
    }
}

TEST(ScanProgressText, ShowsTheBlockInEightDigitsTheBlocksDoneAndTheErrors)
{
    // The address is padded to eight digits. The second call uses the largest 32-bit count and the
    // last 512-byte block of the 32-bit range, where a signed conversion would print a negative
    // number.
    EXPECT_EQ(mmc::scanProgressText(0x1A400, 209, 0), "scanning 0001A400 / 209 blocks / 0 errors");
    EXPECT_EQ(mmc::scanProgressText(0xFFFFFE00u, 4294967295u, 5),
              "scanning FFFFFE00 / 4294967295 blocks / 5 errors");
}

// ---- halt and close ---------------------------------------------------------------------

struct EndRow {
    const char* name;
    bool close; // else halt
    bool running;
    // Calls of the quit hook. Halt makes one; close makes none, as the closing window ends the
    // event loop by itself.
    int quits;
};

TEST_F(FormTest, HaltAndCloseStopARunningOperationAtItsNextByteAndEndTheLoop)
{
    const EndRow rows[] = {
        {"halt, idle: the event loop ends", false, false, 1},
        {"halt while running: the operation stops, the loop ends", false, true, 1},
        {"close, idle: the event loop ends as the window closes", true, false, 0},
        {"close while running: the operation stops as on halt", true, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The gate is open again by the time the new window makes its first write, because
        // remake() goes through TearDown(), even if the row before left it closed.
        remake(true, &gate);
        form->show();
        form->Memo1->setPlainText("Memo1");
        QSignalSpy finished(form.get(), &TForm1::operationFinished);
        if (row.running) {
            gate.close();
            form->Button9->click();
            ASSERT_TRUE(gate.waitForWaiter()); // held at its first port access
        }
        // A held access is not in these counts yet: the card passes the gate before it counts. It
        // is added once the gate opens, so the limit below has to leave room for it.
        const std::size_t accessesBefore = card->writeCount + card->readCount;
        if (row.close)
            form->close();
        else
            form->Button1->click();
        // Checked while the gate is still closed, so the quit cannot depend on the held operation
        // being let go by the test.
        EXPECT_EQ(quits, row.quits);
        if (row.close) {
            EXPECT_FALSE(form->isVisible());
        }
        gate.open();
        if (row.running) {
            ASSERT_TRUE(finished.wait(5000)) << "the operation ended";
            // The access it was held at, and no further byte exchange.
            EXPECT_LE(card->writeCount + card->readCount, accessesBefore + 32);
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no message box";
            EXPECT_EQ(form->Edit1->text(), "Edit1") << "no failure text";
        }
        // A last look after the event loop has run on: an idle window must not have touched the
        // card at all, and a stopped operation must not have started again.
        QTest::qWait(20);
        EXPECT_LE(card->writeCount + card->readCount, accessesBefore + (row.running ? 32 : 0)) << "then nothing";
    }
}

} // namespace
