// The window program as a whole: start-up failure, and halt through the
// real binary (--press clicks the buttons).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include "mmcbench/form1.h"
#include "mmcbench/port_menu.h"
#include "mmcbench/window_main.h"

namespace {

// What one run of the binary left behind. The defaults read as a failed run (not finished, code
// -1, crashed), so a field nobody filled in cannot pass for a success.
struct ProgramRun {
    bool finished = false;
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString err;
};

// Runs the real binary as a child process with args followed by --press and the captions to click,
// parted by semicolons. It gives the run 20 seconds. The exit code and status mean something only
// when finished is true, so callers assert that before they look at the rest.
ProgramRun runProgram(const QStringList& args, const QString& presses, const QString& envPresses = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The child inherits the test's environment. A value set in the shell that runs the tests is
    // taken out here, so the variable reaches the program only through envPresses.
    env.remove("MMC_BENCH_PRESS");
    if (!envPresses.isEmpty())
        env.insert("MMC_BENCH_PRESS", envPresses);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(MMC_BENCH_BINARY_PATH), args + QStringList{"--press", presses});
    ProgramRun r;
    // waitForFinished also returns false when the program could not be started, so a wrong binary
    // path shows up as finished == false, not as an odd exit code.
    r.finished = p.waitForFinished(20000);
    if (!r.finished)
        p.kill();
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TEST(Program, HaltEndsTheProgramWithZeroWhetherIdleOrInTheMiddleOfAnOperation)
{
    // The scan on a whole card is still running when halt is clicked.
    for (const char* presses : {"halt", "init MMC;read specific sector;halt", "read continuous;halt"}) {
        SCOPED_TRACE(presses);
        const ProgramRun r = runProgram({"--port", "sim"}, QString::fromUtf8(presses));
        ASSERT_TRUE(r.finished);
        // Checked apart from the code, because an exit code says nothing after a crash.
        EXPECT_EQ(r.status, QProcess::NormalExit);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_FALSE(r.err.contains("no button")) << r.err.toStdString();
    }
}

TEST(Program, HaltWhenIdleClosesThePortSoTheTraceIsComplete)
{
    // Declared before the QFile below, so the file is closed before the folder and its contents
    // are removed at the end of the test.
    QTemporaryDir dir;
    // This test and the next pass the same --trace option and differ in the ending of the file
    // name: .txt is expected to hold lines such as "W 00", .vcd a VCD dump.
    const QString trace = dir.filePath("run.txt");
    const ProgramRun r = runProgram({"--port", "sim", "--trace", trace}, "halt");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    QFile f(trace);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // FormCreate's one write of 0 and nothing else: halt sends nothing.
    EXPECT_EQ(QString::fromUtf8(f.readAll()).trimmed(), "W 00");
}

TEST(Program, HaltInTheMiddleOfAScanKeepsTheTraceUpToThatPoint)
{
    QTemporaryDir dir;
    const QString trace = dir.filePath("run.vcd");
    const ProgramRun r = runProgram({"--port", "sim", "--trace", trace}, "init MMC;read continuous;halt");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    QFile f(trace);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    // An assert, not an expect: front(), back() and the index size() - 2 below need these lines to
    // exist.
    ASSERT_GT(lines.size(), 12);
    EXPECT_EQ(lines.front(), "$version mmc-bench port trace $end");
    EXPECT_TRUE(lines.back().isEmpty()) << "ends with a newline";
    // The text ends with a newline, so split leaves an empty last element, and the last written
    // line is the one before it. For "a\nb\n" the list is "a", "b", "" and size() - 2 picks "b".
    const QByteArray closing = lines[lines.size() - 2];
    ASSERT_TRUE(closing.startsWith('#')) << closing.toStdString();
    // At least the whole start-up (about 1,400 accesses), which ended before
    // halt, but not the whole card's 1.1 billion: the scan was cut short and
    // what it did so far is kept.
    const qulonglong time = closing.mid(1).toULongLong();
    // The lower bound lies below the roughly 1,400 start-up accesses, the upper one below the 1.1
    // billion of a full scan. toULongLong gives 0 for text that is no number, so a garbled closing
    // line fails here as well.
    EXPECT_GT(time, 1000u);
    EXPECT_LT(time, 1000000000u);
    // A line cut off in the middle of a value change would show here. A change is exactly two
    // characters, a value (0, 1 or x) and one of four signal marks, such as "1!"; a lone "1"
    // fails.
    for (const QByteArray& line : lines)
        ASSERT_TRUE(line.isEmpty() || line.startsWith('$') || line.startsWith('#') ||
                    (line.size() == 2 && QByteArray("01x").contains(line[0]) && QByteArray("!\"#$").contains(line[1])))
            << "a whole VCD line: " << line.toStdString();
}

TEST(Program, AWriteIsInTheImageWhenTheWindowHalts)
{
    QTemporaryDir dir;
    const QString image = dir.filePath("card.img");
    // "clear memo" waits for the write to end; halt is clicked at once.
    const ProgramRun r = runProgram({"--port", "sim:" + image + ",size=16M"}, "init MMC;write a sector;clear memo;halt");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    QFile f(image);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The byte offset of the block that "write a sector" writes: 0xE20000 / 512 is block 0x7100,
    // which lies inside the 16 MiB image.
    ASSERT_TRUE(f.seek(0xE20000));
    // The pattern is four bytes long, and 128 repeats fill the 512 bytes of one block.
    EXPECT_EQ(f.read(512), QByteArray("IJKL").repeated(128));
}

// --check --chart with no display, no platform chosen and no runtime folder:
// the chart is drawn, Qt says nothing on standard error, its private runtime
// folder is gone afterwards.
TEST(Program, CheckChartNeedsNoDisplayAndQtStaysQuiet)
{
    QTemporaryDir dir;
    // Counts the folders and does not look for none at all, so one left behind by an earlier run
    // does not fail the test: before and after have to agree.
    const auto runtimeFolders = [] {
        return QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("mmc-bench-runtime-*")}, QDir::Dirs).size();
    };
    const auto before = runtimeFolders();
    // Started by hand and not through runProgram, which would choose the offscreen platform and
    // add --press; the test is about doing without both.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));
    // Whatever goes under the state folder lands in the temporary folder and not in the home of
    // the user who runs the tests.
    env.insert("XDG_STATE_HOME", dir.filePath("state"));
    p.setProcessEnvironment(env);
    const QString chart = dir.filePath("card.svg");
    p.start(QStringLiteral(MMC_BENCH_BINARY_PATH),
            {"--port", "sim,card=sdhc,size=8M,fake=2M,fake-mode=drop", "--check", "--json", "--chart", chart});
    // A hang guard, no timing: the 64 MiB cache push takes 90 s of CPU under AddressSanitizer.
    ASSERT_TRUE(p.waitForFinished(600000));
    // QProcess keeps the two output channels apart, so the JSON on standard output can be checked
    // by its first character while the messages are searched here.
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1) << err.toStdString(); // counterfeit
    QFile svg(chart);
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    EXPECT_TRUE(svg.readAll().contains("Card map of a plain check"));
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardOutput()).startsWith(QLatin1Char('{'))) << "the JSON object";
    // The check's own lines and progress, nothing from Qt.
    for (const QString& line : err.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        EXPECT_FALSE(line.startsWith(QLatin1Char('Q')) || line.startsWith(QLatin1String("qt.")) ||
                     line.contains(QLatin1String("plugin")) || line.contains(QLatin1String("XDG_RUNTIME_DIR")))
            << line.toStdString();
    EXPECT_EQ(runtimeFolders(), before);
}

TEST(Program, StopWithNoScanRunningIsReportedAndEndsWithCode2)
{
    // "stop" has no button while no scan runs. The missed caption has to show in the exit code: a
    // plain halt would end with 0.
    const ProgramRun r = runProgram({"--port", "sim"}, "stop;halt");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2) << "a caption not there at its turn: the run did not do what was asked";
    EXPECT_TRUE(r.err.contains("no button is captioned 'stop'.")) << r.err.toStdString();
}

TEST(Program, TheEnvironmentPressesNoButton)
{
    QTemporaryDir dir;
    const QString image = dir.filePath("card.img");
    // The two lists differ in one step: the variable asks for a write, the command line does not.
    // Were the variable obeyed, the block at 0xE20000 would hold the IJKL pattern that the write
    // test above finds there.
    const ProgramRun r = runProgram({"--port", "sim:" + image + ",size=16M"}, "init MMC;clear memo;halt",
                                    "init MMC;write a sector;clear memo");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QFile f(image);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    ASSERT_TRUE(f.seek(0xE20000));
    EXPECT_EQ(f.read(512), QByteArray(512, '\0')) << "no write without the operator";
}

TEST(RunWindow, APortThatCannotOpenIsReportedOnStderrAndInAStopBoxThenTwo)
{
    // The second argument is the port named by the environment. It and the remembered setting both
    // say sim, which would open, so a failure here also shows that a port given as an option has
    // no fallback.
    mmc::Options options = mmc::parseCommandLine({"--port", "ppdev:/nonexistent/parport9"}, "sim");
    QTemporaryDir dir;
    // An INI file in the temporary folder, so the test neither reads nor changes the user's own
    // settings.
    QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    settings.setValue(mmc::kPortSetting, "sim");
    QObject owner;
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // runWindow does not return while the box is up, so the box has to be answered from inside its
    // own event loop. The timer, started beforehand, ticks there.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &owner, [&] {
        // Until the box is up there is no active modal widget; the cast then gives null and the
        // tick does nothing.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            // Clicked last, after the texts and the icon are copied, because the box may be gone
            // once it is answered.
            box->button(QMessageBox::Ok)->click();
        }
    });
    timer.start(10);
    std::ostringstream err;
    EXPECT_EQ(mmc::runWindow(options, "mmc-bench", err, {}, &settings), 2);
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(title.toStdString(), "mmc-bench");
    // Without this an empty box text would still satisfy the comparison below, as "mmc-bench: "
    // and a newline.
    ASSERT_FALSE(text.isEmpty());
    EXPECT_EQ(err.str(), "mmc-bench: " + text.toStdString() + "\n");
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
                std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                             [](QWidget* w) { return w->objectName() == "Form1"; }))
        << "no window was made";
}

// The form runWindow made, once it is shown; nullptr before.
TForm1* shownForm()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TForm1*>(w); form && form->isVisible())
            return form;
    return nullptr;
}

// What the window showed at start, then halt.
struct WindowStart {
    bool hasPort = false;
    QString log;
    // Read in the same tick as the click on Button2, so with a port open the operation may still
    // be under way. The tests compare it with kNoPortText and nothing finer.
    QString statusAfterInit;
    // The port setting as it stands after runWindow has returned.
    QString remembered;
};

// Runs the whole window in this thread. A timer waits for the form, notes what it shows, clicks
// Button2 and then halt, which lets runWindow return its code. An empty remembered leaves the
// setting unset, as on a first start.
WindowStart startWindow(const mmc::Options& options, const QString& remembered, std::ostream& err, int& code)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    if (!remembered.isEmpty())
        settings.setValue(mmc::kPortSetting, remembered);
    WindowStart seen;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        TForm1* form = shownForm();
        // A form not yet shown or still at work is left alone; the next tick, 10 ms later, looks
        // again.
        if (!form || form->busy())
            return;
        // Stopped before the clicks, so these steps run once even if a click lets further events
        // through.
        timer.stop();
        seen.hasPort = form->hasPort();
        // Taken before Button2 is clicked, so it holds the start-up texts alone.
        seen.log = form->Memo1->toPlainText();
        form->Button2->click();
        seen.statusAfterInit = form->Edit1->text();
        form->Button1->click(); // halt
    });
    timer.start(10);
    code = mmc::runWindow(options, "mmc-bench", err, {}, &settings);
    seen.remembered = settings.value(mmc::kPortSetting).toString();
    return seen;
}

TEST(RunWindow, AnEnvironmentPortThatCannotOpenLeavesTheWindowOpenWithoutAPort)
{
    std::ostringstream err;
    int code = -1;
    const WindowStart seen =
        startWindow(mmc::parseCommandLine({}, "ppdev:/nonexistent/parport9"), QStringLiteral("sim"), err, code);
    // Unlike a port given as an option, which ends the program with 2, a bad port from the
    // environment still leads to a working window.
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(seen.hasPort) << "MMC_BENCH_PORT goes before the remembered sim";
    EXPECT_TRUE(seen.log.contains("/nonexistent/parport9")) << seen.log.toStdString();
    EXPECT_EQ(seen.statusAfterInit, mmc::kNoPortText);
    EXPECT_EQ(seen.remembered, "sim") << "a port that failed is not remembered";
    EXPECT_EQ(err.str(), "mmc-bench: no port open: choose one in the Port menu.\n");
}

TEST(RunWindow, TheRememberedPortOpensWhenNeitherOptionNorVariableNamesOne)
{
    std::ostringstream err;
    int code = -1;
    // nullptr stands for a variable that is not set, so the remembered sim is the one port named
    // anywhere.
    const WindowStart seen = startWindow(mmc::parseCommandLine({}, nullptr), QStringLiteral("sim"), err, code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(seen.hasPort);
    EXPECT_EQ(seen.log, "Memo1") << "the first texts stay as they are";
    EXPECT_NE(seen.statusAfterInit, mmc::kNoPortText);
    EXPECT_TRUE(err.str().empty()) << err.str();
}

} // namespace
