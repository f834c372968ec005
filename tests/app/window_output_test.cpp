// The bridge from the worker to the widgets: every call lands on the GUI
// thread, in the order made; scan progress is thinned out.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QThread>

#include "fake_card.h"
#include "mmcbench/form1.h"
#include "mmcbench/window_output.h"

namespace {

TEST(WindowOutput, CallsFromTheWorkerLandOnTheGuiThreadInTheirOrder)
{
    // Parent of the widgets below and the object the calls are bound to. The widgets are destroyed
    // first, as they are declared later, so the parent never tries to delete objects that live on
    // the stack.
    QWidget host;
    QPlainTextEdit log(&host);
    log.setPlainText("Memo1");
    QLineEdit status("Edit1", &host), e5(&host), e4(&host), e3(&host), e2(&host);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> progress;
    bool progressOnGuiThread = true;

    mmc::WindowTargets targets;
    targets.log = &log;
    targets.status = &status;
    // The order is Edit5, Edit4, Edit3, Edit2. The test gives each box its own text, so two
    // swapped places would show.
    targets.boxes = {&e5, &e4, &e3, &e2};
    targets.progress = [&](std::uint32_t a, std::uint32_t b, std::uint32_t e) {
        // Gathered with &=, so a single call on the wrong thread leaves the flag false for good.
        progressOnGuiThread &= QThread::currentThread() == host.thread();
        progress.emplace_back(a, b, e);
    };
    mmc::WindowOutput out(&host, targets);

    std::thread worker([&] {
        out.addLogLine("gone");
        out.clearLog(); // after the line above, not before it
        out.addLogLine("first");
        out.setStatus("s1");
        out.addLogLine("second");
        out.setStatus("s2");
        out.setBox(mmc::Box::Edit5, "$05");
        out.setBox(mmc::Box::Edit4, "$04");
        out.setBox(mmc::Box::Edit3, "$03");
        out.setBox(mmc::Box::Edit2, "$02");
        out.scanProgress(0x200, 0, 0);   // the first report always goes
        out.scanProgress(0x400, 1, 0);   // right behind it: dropped
    });
    // This thread runs no event loop while it waits, so the calls made by the worker are still
    // queued when the next check looks at the log.
    worker.join();
    EXPECT_EQ(log.toPlainText().toStdString(), "Memo1") << "nothing is touched off the GUI thread";
    QCoreApplication::processEvents();

    // "Memo1" and "gone" are both missing: the clear ran after the line made before it and ahead
    // of the lines made after it.
    EXPECT_EQ(log.toPlainText().toStdString(), "first\nsecond");
    EXPECT_EQ(status.text().toStdString(), "s2");
    EXPECT_EQ(e5.text().toStdString(), "$05");
    EXPECT_EQ(e4.text().toStdString(), "$04");
    EXPECT_EQ(e3.text().toStdString(), "$03");
    EXPECT_EQ(e2.text().toStdString(), "$02");
    using P = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    EXPECT_EQ(progress, (std::vector<P>{P{0x200, 0, 0}}));
    EXPECT_TRUE(progressOnGuiThread);
}

TEST(WindowOutput, CallsForAWindowThatIsGoneAreDropped)
{
    QLineEdit status("Edit1");
    mmc::WindowTargets targets;
    targets.status = &status;
    {
        // The context and the output die at the end of this block with the call still queued,
        // while the line edit lives on. A call delivered all the same would therefore change its
        // text to "late" and be seen.
        QObject context;
        mmc::WindowOutput out(&context, targets);
        out.setStatus("late");
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(status.text().toStdString(), "Edit1");
}

TEST(ImageProgressPoster, PassesTheFirstThenAtMostTenASecondAndTheLast)
{
    using namespace std::chrono_literals;
    QObject host;
    std::vector<std::uint64_t> shown;
    bool onGuiThread = true;
    // The test's own clock, moved on by the worker alone, so what passes does not depend on the
    // speed of the machine.
    std::chrono::steady_clock::time_point now{};
    mmc::ImageProgressPoster post(
        &host,
        [&](const mmc::ImageProgress& p) {
            onGuiThread &= QThread::currentThread() == host.thread();
            shown.push_back(p.done);
        },
        [&] { return now; });
    // The count and the clock run together, so report n comes at n ms. Those at 0, 100, 200 and so
    // on up to 1000 pass. The one at 1050 comes just 50 ms later and passes because done has
    // reached the total.
    std::thread worker([&] {
        // One block a millisecond; the last one falls between two intervals.
        for (std::uint64_t done = 0; done <= 1050; ++done, now += 1ms)
            post({done, 1050, 0});
    });
    worker.join();
    EXPECT_TRUE(shown.empty()) << "nothing runs off the GUI thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, (std::vector<std::uint64_t>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1050}));
    EXPECT_TRUE(onGuiThread);
}

} // namespace

namespace {

// A long status (a cancelled image operation's summary) shows its start in
// the 321-pixel line, and its tooltip the whole text.
TEST(WindowOutput, ALongStatusShowsItsStartAndTheTooltipAllOfIt)
{
    // Declared before the form, which works on it, and so destroyed after it.
    mmc::test::FakeCard card;
    TForm1 form(card);
    form.quit = [] {};
    form.show();
    const std::string text = "Save summary: 1234 blocks done, 0 failed, 0 differing, 0.512 s, 1.18 MiB/s, 40 round trips";
    mmc::WindowTargets targets;
    targets.status = form.Edit1;
    mmc::WindowOutput out(&form, targets);
    out.setStatus(text);
    QCoreApplication::processEvents();
    // A precondition: with a text that fits the line, the checks below would prove nothing about
    // which end is in view.
    ASSERT_GT(QFontMetrics(form.Edit1->font()).horizontalAdvance(form.Edit1->text()), form.Edit1->width())
        << "wider than the line";
    // QLineEdit::setText leaves the cursor at the end, which scrolls a long text to its tail, so
    // the cursor has to be put back to the start.
    EXPECT_EQ(form.Edit1->cursorPosition(), 0) << "the start in view";
    EXPECT_EQ(form.Edit1->toolTip().toStdString(), text);
    // Set on the widget itself and not through WindowOutput: the tooltip has to follow the text
    // whoever changes it.
    form.Edit1->setText("typed by the operator");
    EXPECT_EQ(form.Edit1->toolTip(), "typed by the operator");
}

} // namespace
