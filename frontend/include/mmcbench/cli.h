// The command line and opening the chosen port.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "mmcbench/check.h"
#include "mmcbench/image_ops.h"
#include "mmcbench/port.h"
#include "mmcbench/port_list.h"
#include "mmcbench/port_choice.h"
#include "mmcbench/port_table.h"

namespace mmc {

// A malformed command line; what() is one sentence.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the port to open came from, first found first.
enum class PortSource { commandLine, environment, remembered, fallback };

struct PortStart {
    std::string text;
    PortSource source;
    bool operator==(const PortStart&) const = default;
};

// --port if given, else MMC_BENCH_PORT, else the window's last choice, else
// ppdev:/dev/parport0. An empty text counts as not given.
PortStart choosePort(const std::optional<std::string>& commandLine, const std::optional<std::string>& environment,
                     const std::optional<std::string>& remembered);

struct Options {
    std::string port;   // --port, else MMC_BENCH_PORT, else ppdev:/dev/parport0
    PortSource portSource = PortSource::fallback;
    std::optional<std::string> commandLinePort; // --port as given
    std::optional<std::string> environmentPort; // MMC_BENCH_PORT as found
    std::string script; // --script FILE ("-": standard input); empty: the window
    std::string trace;  // --trace FILE; empty: no trace
    std::uint64_t traceMax = std::uint64_t{1} << 30; // --trace-max SIZE: the trace stops recording there; 0: no limit
    std::vector<std::string> press; // --press "CAPTION;...": the window presses these in turn
    // --save, --verify or --restore FILE with --range and --force: run
    // after init MMC, without a window.
    std::optional<ImageRequest> image;
    bool json = false;  // --json: one JSON object for the image operation on standard output, its lines on standard error
    bool check = false;                      // --check: the counterfeit-capacity check
    bool checkFull = false;                  // --check full: the surface, rates and write latency too
    bool destructive = false;                // --destructive: the full check writes over every block
    std::optional<std::string> checkRestore; // --check-restore FILE: an interrupted check's blocks put back
    std::string chart;  // --chart FILE.png|FILE.svg: the check's charts; empty: none
    bool stats = false; // --stats: what the wire cost, on standard error at exit
    bool list = false; // --list: the ports this machine offers
    bool help = false;
    bool version = false;
};

// args without the program name. envPort: MMC_BENCH_PORT or nullptr.
Options parseCommandLine(const std::vector<std::string>& args, const char* envPort);

// The command that continues an image operation a signal stopped: --save
// FILE --resume for a save through FILE.part, else the blocks not yet done
// as a --range (a restore stopped in its read-back continues as a verify).
std::string continueCommand(const std::string& program, const Options& options, const ImageReport& report);
// The command that puts an interrupted check's blocks back from its backup.
std::string checkRestoreCommand(const std::string& program, const std::string& port, const std::string& backup);

std::string usageText(const std::string& program);
std::string versionText();

// --list: every port the table's rows find, one line each; sim always.
std::string portListText(const ListCalls& calls);

// Opens the port the text names, wrapped in a trace when tracePath is set:
// a bit-banged Port inside the line transport, or a byte transport. Throws
// PortError with one clear sentence.
std::unique_ptr<SpiTransport> openTransport(const std::string& portText, const std::string& tracePath);

// The same for a text that names port lines (not a byte transport), as a
// bare Port; tests put their own watchers between it and the link.
std::unique_ptr<Port> openPort(const std::string& portText, const std::string& tracePath);

// The progress of an image operation on standard error: on a terminal one
// line redrawn at most 10 times a second, otherwise one line every 10 s.
class ProgressPrinter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    ProgressPrinter(std::ostream& err, bool terminal, Clock clock = [] { return std::chrono::steady_clock::now(); });
    void operator()(const ImageProgress& progress);
    void operator()(const CheckProgress& progress);
    void finish(); // ends a redrawn line
private:
    void show(const std::string& line, bool last);
    std::ostream& err_;
    bool terminal_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_;
    std::string shown_; // the line last shown
    std::size_t width_ = 0;
};

// Writes the charts of a check to path; false with one sentence in error.
// The program's main sets it (the charts need the window toolkit).
using ChartWriter = std::function<bool(const CheckReport& report, const std::string& path, std::string& error)>;

// The exit status of a check whose result was 0 but whose --chart could not be written.
inline constexpr int kChartNotWrittenExit = 3;

// The whole run without a window: --help, --version, --list, --script, an image operation. Returns the
// exit code. Used by main before any window toolkit starts (with --chart, after it: writeChart).
int runHeadless(const Options& options, const std::string& program, const ChartWriter& writeChart = {});

} // namespace mmc
