// The window program as a whole: start-up failure, and halt through the
// real binary (its MMC_BENCH_PRESS hook clicks the buttons).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "mmcbench/window_main.h"

namespace {

struct ProgramRun {
    bool finished = false;
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString err;
};

ProgramRun runProgram(const QStringList& args, const QString& presses)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("MMC_BENCH_PRESS", presses);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(MMC_BENCH_BINARY_PATH), args);
    ProgramRun r;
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
        EXPECT_EQ(r.status, QProcess::NormalExit);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_FALSE(r.err.contains("no button")) << r.err.toStdString();
    }
}

TEST(Program, HaltWhenIdleClosesThePortSoTheTraceIsComplete)
{
    QTemporaryDir dir;
    const QString trace = dir.filePath("run.txt");
    const ProgramRun r = runProgram({"--port", "sim", "--trace", trace}, "halt");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    QFile f(trace);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // FormCreate's one write of 0 and nothing else: halt sends nothing.
    EXPECT_EQ(QString::fromUtf8(f.readAll()).trimmed(), "W 00");
}

TEST(Program, AnUnknownCaptionIsReportedAndSkipped)
{
    const ProgramRun r = runProgram({"--port", "sim"}, "read everything;halt");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("no button is captioned 'read everything'.")) << r.err.toStdString();
}

TEST(RunWindow, APortThatCannotOpenIsReportedOnStderrAndInAStopBoxThenTwo)
{
    mmc::Options options;
    options.port = "ppdev:/nonexistent/parport9";
    QObject owner;
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &owner, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            box->button(QMessageBox::Ok)->click();
        }
    });
    timer.start(10);
    std::ostringstream err;
    EXPECT_EQ(mmc::runWindow(options, "mmc-bench", err), 2);
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(title.toStdString(), "mmc-bench");
    ASSERT_FALSE(text.isEmpty());
    EXPECT_EQ(err.str(), "mmc-bench: " + text.toStdString() + "\n");
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
                std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                             [](QWidget* w) { return w->objectName() == "Form1"; }))
        << "no window was made";
}

} // namespace
