#include <cstdlib>
#include <iostream>

#include <QApplication>

#include "mmcbench/cli.h"
#include "mmcbench/window_main.h"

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
        options.check || options.checkRestore)
        return mmc::runHeadless(options, program);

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
