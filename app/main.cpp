#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <QApplication>

#include "mmcbench/check_charts.h"
#include "mmcbench/cli.h"
#include "mmcbench/window_main.h"

namespace {

// --check --chart: the charts need a QApplication, and that needs no
// display: the offscreen platform unless one is chosen, a private runtime
// folder (0700, removed after) when none is set, so Qt has nothing to warn of.
int runHeadlessWithCharts(int& argc, char** argv, const mmc::Options& options, const std::string& program)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string runtime;
    if (const char* set = std::getenv("XDG_RUNTIME_DIR"); !set || !*set) {
        char name[] = "/tmp/mmc-bench-runtime-XXXXXX";
        if (::mkdtemp(name)) { // made 0700
            runtime = name;
            ::setenv("XDG_RUNTIME_DIR", name, 1);
        }
    }
    int code = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QString::fromStdString(program));
        code = mmc::runHeadless(options, program, mmc::writeCheckCharts);
    }
    if (!runtime.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = "mmc-bench";
    mmc::Options options;
    try {
        options = mmc::parseCommandLine({argv + 1, argv + argc}, std::getenv("MMC_BENCH_PORT"));
    } catch (const mmc::UsageError& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 2;
    }
    // Script mode, --help, --version and --list need no display: no QApplication for them.
    if (options.help || options.version || options.list || !options.script.empty() || options.image ||
        options.check || options.checkRestore) {
        if (!options.chart.empty() && !options.help && !options.version)
            return runHeadlessWithCharts(argc, argv, options, program);
        return mmc::runHeadless(options, program);
    }

    QApplication app(argc, argv);
#ifdef MMC_BENCH_APP_ID
    QGuiApplication::setDesktopFileName(QStringLiteral(MMC_BENCH_APP_ID)); // its desktop entry and icon
#endif
    QApplication::setApplicationName(QString::fromStdString(program));
    QApplication::setOrganizationName(QString::fromStdString(program)); // settings in ~/.config/mmc-bench/
    QStringList presses; // --press: checked against the captions already
    for (const auto& caption : options.press)
        presses << QString::fromStdString(caption);
    return mmc::runWindow(options, program, std::cerr, presses);
}
