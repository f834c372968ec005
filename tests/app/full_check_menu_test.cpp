// "Check card fully...": the first question (read, write, cancel), the
// second yes a write needs, the request the check gets, and the result
// dialog with the charts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "mmcbench/check_result.h"
#include "mmcbench/cli.h"
#include "mmcbench/form1.h"
#include "mmcbench/image_progress.h"

#include "check_report_fixture.h"
#include "image_files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mmc::ButtonId;
using mmc::FullCheckChoice;

// Runs the window on a simulated SDHC card backed by an image file. The hooks that would open
// dialogs are replaced by ones that record their text and answer from choice and destroy, so a
// test sets those two members and then calls trigger().
class FullCheckMenu : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        // Kept in memory so that a test can compare the image file with it afterwards and see any
        // write.
        flash = mmc::test::pattern(4096);
        mmc::test::writeFile(dir / "card.img", flash);
        transport = mmc::openTransport("sim:" + (dir / "card.img").string() + ",card=sdhc", "");
        form = std::make_unique<TForm1>(*transport);
        form->quit = [] {};
        // The hooks read choice and destroy when they are called, so a test can change them
        // between two triggers.
        form->chooseFullCheck = [this](const QString& question) {
            questions << question;
            return choice;
        };
        form->confirmDestroy = [this](const QString& warning) {
            warnings << warning;
            return destroy;
        };
        form->showCheckResult = [this](const QString& text) { plainResults << text; };
        form->showFullCheckResult = [this](const QString& text, const mmc::CheckReport& report) {
            fullResults << text;
            shownReport = report;
        };
        // Copied before the hook is replaced, as the wrapper would otherwise call itself. It
        // records every request, then returns the report in made if there is one and runs the real
        // check if not.
        const auto real = form->runCheck;
        form->runCheck = [this, real](mmc::Session& session, std::function<void(const mmc::CheckProgress&)> progress,
                                      const mmc::CheckRequest& request) {
            requests.push_back(request);
            return made ? *made : real(session, std::move(progress), request);
        };
        form->show();
        QSignalSpy finished(form.get(), &TForm1::operationFinished);
        // Initializes the card, so that each test starts with one that is ready to be checked.
        form->Button2->click();
        EXPECT_TRUE(finished.wait(10000));
    }
    void TearDown() override
    {
        // The window refers to the transport and therefore has to go first.
        form.reset();
        transport.reset();
        ::unsetenv("XDG_STATE_HOME");
    }
    // Triggers the item; true when a check ran to its end.
    bool trigger(ButtonId id)
    {
        // The signal may already have come by the time trigger() returns, and wait() only answers
        // to a new one, so the count is looked at first. A window that is not busy gets 100 ms to
        // show that nothing started; a running check gets 30 seconds.
        QSignalSpy finished(form.get(), &TForm1::operationFinished);
        form->menuAction(id)->trigger();
        return finished.count() > 0 || finished.wait(form->busy() ? 30000 : 100);
    }

    // Declared first and so destroyed last: dir refers into it, and the transport works on a file
    // inside it.
    const mmc::test::TempDir folder{"fullcheck"};
    const fs::path& dir = folder.root();
    mmc::test::Bytes flash;
    std::unique_ptr<mmc::SpiTransport> transport;
    std::unique_ptr<TForm1> form;
    FullCheckChoice choice = FullCheckChoice::cancel;
    bool destroy = false;
    std::optional<mmc::CheckReport> made; // the check's report; none: the real check
    QStringList questions, warnings, plainResults, fullResults;
    std::vector<mmc::CheckRequest> requests;
    mmc::CheckReport shownReport;
};

TEST_F(FullCheckMenu, DecliningRunsNothingAndWritesNothing)
{
    struct Case {
        FullCheckChoice choice;
        bool destroy;
        int warnings; // the second question asked
    };
    // The cancelled case has destroy set to true on purpose: the second question must not be asked
    // at all, so a yes waiting there makes no difference.
    const Case cases[] = {
        {FullCheckChoice::cancel, true, 0},
        {FullCheckChoice::write, false, 1}, // a write without its second yes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.choice));
        questions.clear();
        warnings.clear();
        choice = c.choice;
        destroy = c.destroy;
        EXPECT_FALSE(trigger(ButtonId::CheckCardFully));
        EXPECT_EQ(questions.size(), 1);
        EXPECT_TRUE(questions.value(0).contains(QStringLiteral("destroys all data"))) << questions.value(0).toStdString();
        EXPECT_EQ(warnings.size(), c.warnings);
        EXPECT_FALSE(form->busy());
        EXPECT_FALSE(form->ImageProgress->isVisible());
    }
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(plainResults.isEmpty() && fullResults.isEmpty());
    // Window and transport are closed before the image is read back, so that nothing still held by
    // either is missed in the comparison.
    form.reset();
    transport.reset();
    EXPECT_EQ(mmc::test::readFile(dir / "card.img"), flash);
    // The state folder may have been created, but it has to be empty: a declined check leaves no
    // file behind.
    EXPECT_FALSE(fs::exists(dir / "state" / "mmc-bench") && !fs::is_empty(dir / "state" / "mmc-bench"));
}

TEST_F(FullCheckMenu, EachAnswerGivesItsRequestAndAFullCheckItsChartsDialog)
{
    struct Case {
        ButtonId item;
        FullCheckChoice choice;
        bool full, destructive;
        int questions, warnings;
    };
    // The first row has choice set to write although the plain check never asks: its request still
    // has to come out neither full nor destructive.
    const Case cases[] = {
        {ButtonId::CheckCard, FullCheckChoice::write, false, false, 0, 0}, // the plain check asks nothing
        {ButtonId::CheckCardFully, FullCheckChoice::read, true, false, 1, 0},
        {ButtonId::CheckCardFully, FullCheckChoice::write, true, true, 1, 1},
    };
    mmc::test::FullReportShape shape;
    shape.claimedBlocks = 16384;
    shape.samples = 64;
    // With made set, the wrapper returns this report for every request, so no real check runs, not
    // even for the destructive row.
    made = mmc::test::fullCheckReport(shape);
    destroy = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.choice));
        requests.clear();
        questions.clear();
        warnings.clear();
        plainResults.clear();
        fullResults.clear();
        choice = c.choice;
        // The report has to match the kind of check, since one report serves all rows and a
        // surface part that ran belongs to the full check.
        made->surface.ran = c.full;
        ASSERT_TRUE(trigger(c.item));
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].full, c.full);
        EXPECT_EQ(requests[0].destructive, c.destructive);
        EXPECT_EQ(questions.size(), c.questions);
        EXPECT_EQ(warnings.size(), c.warnings);
        // The result may be shown a little after the operation has ended, so this waits for it.
        // Exactly one of the two hooks may have been called.
        QTRY_COMPARE(plainResults.size() + fullResults.size(), 1);
        EXPECT_EQ(fullResults.size(), c.full ? 1 : 0) << "the plain check keeps its message box";
        if (c.full) {
            EXPECT_TRUE(fullResults[0].startsWith(QString::fromStdString(mmc::checkLines(*made).front())));
            EXPECT_EQ(shownReport.surface.regions.size(), made->surface.regions.size());
        }
    }

    // The window's own result: the dialog with the lines and the three charts.
    TForm1 plain;
    // Puts the window's own dialog back in place of the recording hook, taken from a second window
    // whose hooks are untouched.
    form->showFullCheckResult = plain.showFullCheckResult;
    choice = FullCheckChoice::read;
    made->surface.ran = true;
    int tabs = -1;
    QString lines;
    // Re-arms itself every 10 ms until the dialog is the active modal widget. It is a
    // std::function because a lambda held in auto could not name itself, and it has to stay in
    // scope until the dialog has been seen.
    std::function<void()> look = [&] {
        auto* dialog = qobject_cast<mmc::CheckResultDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            QTimer::singleShot(10, look);
            return;
        }
        // Read before accept(), as the dialog may not outlive its closing; tabs stays -1 if none
        // was ever found.
        tabs = dialog->charts->count();
        lines = dialog->lines->toPlainText();
        dialog->accept();
    };
    QTimer::singleShot(10, look);
    ASSERT_TRUE(trigger(ButtonId::CheckCardFully));
    QTRY_COMPARE(tabs, 3);
    EXPECT_TRUE(lines.startsWith(QString::fromStdString(mmc::checkLines(*made).front()))) << lines.toStdString();
}

// The window's own questions: Cancel is the default of both, and the
// second one stands between "write" and the check.
TEST_F(FullCheckMenu, TheWindowsQuestionsNeedAnExplicitSecondYes)
{
    TForm1 plain; // its hooks as the program has them
    form->chooseFullCheck = plain.chooseFullCheck;
    form->confirmDestroy = plain.confirmDestroy;
    QStringList seen;
    // Answers each box as it comes up: the first with its write button, the second with Cancel.
    std::function<void()> answer = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, answer);
            return;
        }
        seen << box->windowTitle();
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel)) << box->windowTitle().toStdString();
        // The title of this box has just been added, so a size of 1 means the first question. Its
        // write button is found by its text, since it is not one of the standard buttons.
        if (seen.size() == 1) {
            QAbstractButton* write = nullptr;
            for (QAbstractButton* b : box->buttons())
                if (b->text().contains(QStringLiteral("destroys the data")))
                    write = b;
            ASSERT_TRUE(write);
            write->click();
            // The second question only comes up once the first box has closed, so the poll is
            // started again for it.
            QTimer::singleShot(10, answer);
        } else {
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            EXPECT_TRUE(box->text().contains(QStringLiteral("all files and partitions on it are lost")));
            box->button(QMessageBox::Cancel)->click();
        }
    };
    QTimer::singleShot(10, answer);
    EXPECT_FALSE(trigger(ButtonId::CheckCardFully));
    // Both boxes came up, in this order, and the Cancel in the second was enough to keep the check
    // from being requested.
    EXPECT_EQ(seen, (QStringList{"Check card fully", "Destroy all data on the card?"}));
    EXPECT_TRUE(requests.empty());
}

TEST(CheckResultDialog, ShowsTheLinesAndEveryChartOfTheReport)
{
    struct Case {
        mmc::CheckReport report;
        QStringList tabs;
    };
    // The rate and busy time tabs come only with a full check's report; a plain one has just the
    // card map.
    const Case cases[] = {
        {mmc::test::fullCheckReport(), {"Rate per region", "Write busy time", "Card map"}},
        {mmc::test::plainCheckReport(16384, 4096), {"Card map"}},
    };
    for (const auto& c : cases) {
        mmc::CheckResultDialog dialog(QStringLiteral("Genuine: the card holds what it claims.\n"), c.report, nullptr);
        // The newline at the end of the text passed in is dropped, so the dialog shows no empty
        // last line.
        EXPECT_EQ(dialog.lines->toPlainText(), "Genuine: the card holds what it claims.");
        ASSERT_TRUE(dialog.charts);
        QStringList tabs;
        for (int i = 0; i < dialog.charts->count(); ++i) {
            tabs << dialog.charts->tabText(i);
            auto* view = qobject_cast<QChartView*>(dialog.charts->widget(i));
            ASSERT_TRUE(view);
            // A tab with an empty chart would still pass the comparison of titles, so each chart
            // must hold at least one series.
            EXPECT_FALSE(view->chart()->series().isEmpty()) << tabs.back().toStdString();
        }
        EXPECT_EQ(tabs, c.tabs);
    }
}

} // namespace
