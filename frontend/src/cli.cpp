/*
 * Parses the command line into Options, refuses combinations that do not fit together before a
 * port is opened, and runs the modes that need no window. Image operations and checks open the
 * port, run init MMC on a Session, print the screen's log and turn the report into an exit status;
 * a script drives the Session step by step. A PortError in these runs ends with status 2. The port
 * is closed before traceIncomplete is asked, because closing completes the trace.
 */
#include "mmcbench/cli.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "mmcbench/check_backup.h"
#include "mmcbench/image_files.h"
#include "mmcbench/interrupts.h"
#include "mmcbench/json_report.h"
#include "mmcbench/line_transport.h"
#include "mmcbench/port_choice.h"
#include "mmcbench/screen.h"
#include "mmcbench/script.h"
#include "mmcbench/session.h"
#include "mmcbench/sim_card.h"
#include "mmcbench/trace_port.h"

namespace mmc {

namespace {

// The image operations: one closed set, one table.
constexpr std::pair<const char*, ImageOp> kImageOptions[] = {
    {"--save", ImageOp::save}, {"--verify", ImageOp::verify}, {"--restore", ImageOp::restore}};

// The search result is used without an end check, so each ImageOp passed in must have its row in
// kImageOptions.
std::string imageOption(ImageOp op)
{
    return std::find_if(std::begin(kImageOptions), std::end(kImageOptions),
                        [op](const auto& row) { return row.second == op; })
        ->first;
}

// "CAPTION;CAPTION;...": every caption one a button has in the window, the
// scan's "stop" included; empty entries are skipped.
std::vector<std::string> pressList(const std::string& text)
{
    std::vector<std::string> captions;
    std::size_t start = 0;
    for (;;) {
        // The last entry has no semicolon after it: end is npos there, and the loop returns once
        // that entry is handled. "a;;b" yields a, an empty entry that is skipped, and b.
        const std::size_t end = text.find(';', start);
        std::string caption = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!caption.empty()) {
            const ButtonInfo* button = findButtonByCaption(caption);
            const bool stop = sameCaption(caption, kStopCaption);
            // The stop caption is accepted even when the lookup finds no button for it.
            if (!stop && !button) {
                const std::string nearest = nearestCaption(caption);
                throw UsageError("Option --press names '" + caption + "', which no button has as its caption" +
                                 (nearest.empty() ? "." : "; did you mean '" + nearest + "'?"));
            }
            // substr(2) cuts the two dashes, so --save is also named as the script step save.
            if (button && button->image) // the window would ask for the file: nobody there to answer
                throw UsageError("Option --press names '" + caption + "', which needs a file; use " +
                                 imageOption(*button->image) + " FILE, or the script step " +
                                 imageOption(*button->image).substr(2) + " FILE.");
            captions.push_back(stop ? kStopCaption : button->caption); // as the window spells it
        }
        if (end == std::string::npos)
            return captions;
        start = end + 1;
    }
}

// "N[K|M|G]" bytes, 0 for no limit.
std::uint64_t traceSize(const std::string& text)
{
    std::string digits = text;
    // The unit is kept as a shift: 10 for K, 20 for M, 30 for G. A lone K leaves no digits behind
    // and is refused below.
    unsigned shift = 0;
    if (!digits.empty()) {
        const char unit = digits.back();
        shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
        if (shift != 0)
            digits.pop_back();
    }
    // For a text of zeros only, the search gives npos, which min turns into the length, so 000 has
    // 0 significant digits and passes as 0.
    std::uint64_t value = 0;
    // Leading zeros are no size: at most 12 digits after them.
    const std::size_t significant = digits.size() - std::min(digits.find_first_not_of('0'), digits.size());
    // stoull would accept leading spaces and a sign and would throw on a number too large; the
    // digit test and the length limit rule these out before it is called.
    const bool digitsOnly = !digits.empty() && significant <= 12 &&
                            digits.find_first_not_of("0123456789") == std::string::npos;
    if (digitsOnly)
        value = std::stoull(digits);
    // The cap is shifted down instead of the value up, so the comparison cannot overflow. With G
    // the largest number accepted is 2^40 >> 30, that is 1024.
    if (!digitsOnly || value > (std::uint64_t{1} << 40) >> shift)
        throw UsageError("Option --trace-max needs a size in bytes, plain or with K, M or G, up to 1T (0: no limit), "
                         "not '" + text + "'.");
    return value << shift;
}

} // namespace

PortStart choosePort(const std::optional<std::string>& commandLine, const std::optional<std::string>& environment,
                     const std::optional<std::string>& remembered)
{
    if (commandLine)
        return {*commandLine, PortSource::commandLine};
    if (environment && !environment->empty())
        return {*environment, PortSource::environment};
    if (remembered && !remembered->empty())
        return {*remembered, PortSource::remembered};
    return {kDefaultPort, PortSource::fallback};
}

// Collects the options in one pass and checks most combinations after the loop, so --range may
// stand before or after --save. A repeated option with a value keeps the last one, except for the
// image operations, of which one is allowed.
Options parseCommandLine(const std::vector<std::string>& args, const char* envPort)
{
    Options o;
    bool pressGiven = false;
    std::optional<std::string> rangeText;
    bool force = false;
    bool resume = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the text after = when there is one, even an empty one; otherwise it consumes the
        // next argument by advancing i. Call it once per option, as a second call could take a
        // further argument. --port=sim and --port sim both give sim.
        auto value = [&](const char* name) -> std::string {
            const std::string prefix = std::string(name) + "=";
            if (a.starts_with(prefix))
                return a.substr(prefix.size());
            if (i + 1 >= args.size())
                throw UsageError(std::string("Option ") + name + " needs a value.");
            return args[++i];
        };
        // Matches the bare name or the name with = after it, so --trace does not match
        // --trace-max.
        auto is = [&](const char* name) { return a == name || a.starts_with(std::string(name) + "="); };
        if (a == "--help" || a == "-h")
            o.help = true;
        else if (a == "--version")
            o.version = true;
        else if (a == "--list")
            o.list = true;
        else if (a == "--stats")
            o.stats = true;
        else if (a == "--json")
            o.json = true;
        else if (a == "--force")
            force = true;
        else if (a == "--resume")
            resume = true;
        else if (a == "--check" || a.starts_with("--check=")) {
            o.check = true;
            // The word after it: "full" reads every block and times writes as well.
            const bool joined = a.starts_with("--check=");
            // After = the word must be full: --check=fast is refused, and substr(8) is the part
            // behind the equals sign.
            if (joined && a != "--check=full")
                throw UsageError("Option --check takes only the word full after it, not '" + a.substr(8) + "'.");
            // Without = the next argument is consumed only when it is exactly full. Anything else
            // is left for the loop, so --check --json still sees --json.
            if (joined || (i + 1 < args.size() && args[i + 1] == "full")) {
                o.checkFull = true;
                i += joined ? 0 : 1;
            }
        } else if (a == "--destructive")
            o.destructive = true;
        else if (is("--check-restore")) {
            o.checkRestore = value("--check-restore");
            if (o.checkRestore->empty())
                throw UsageError("Option --check-restore needs the backup file a check left.");
        } else if (is("--chart")) {
            o.chart = value("--chart");
            if (o.chart.empty())
                throw UsageError("Option --chart needs a file name ending in .png or .svg.");
        } else if (is("--range"))
            rangeText = value("--range");
        else if (const auto op = std::find_if(std::begin(kImageOptions), std::end(kImageOptions),
                                              [&](const auto& row) { return is(row.first); });
                 op != std::end(kImageOptions)) {
            // A second image option is refused even when it repeats the first one.
            if (o.image)
                throw UsageError("Options --save, --verify and --restore go one at a time.");
            // Only the operation and the path are known at this point. Range, force and resume may
            // follow later on the line, so they are filled in after the loop.
            ImageRequest request;
            request.op = op->second;
            request.path = value(op->first);
            if (request.path.empty())
                throw UsageError(std::string("Option ") + op->first + " needs a file name.");
            o.image = request;
        } else if (is("--port")) {
            o.commandLinePort = value("--port");
        } else if (is("--script"))
            o.script = value("--script");
        else if (is("--trace-max"))
            o.traceMax = traceSize(value("--trace-max"));
        else if (is("--trace"))
            o.trace = value("--trace");
        else if (is("--press")) {
            o.press = pressList(value("--press"));
            // Kept apart from o.press, which stays empty for a text such as ";" although the
            // option was given and still conflicts with a script or an image operation.
            pressGiven = true;
        } else
            throw UsageError("Unknown argument '" + a + "'; see --help.");
    }
    if (envPort)
        o.environmentPort = envPort;
    // No remembered port is passed in here. The texts from the command line and the environment
    // stay in Options, so the choice can be made again with one.
    const PortStart start = choosePort(o.commandLinePort, o.environmentPort, std::nullopt);
    o.port = start.text;
    o.portSource = start.source;
    // An empty script name stands for the window, so a --script given with an empty name is told
    // from an absent one by looking through the arguments again. Help and version are shown
    // regardless.
    if (o.script.empty() && !o.help && !o.version) {
        for (const auto& a : args)
            if (a == "--script" || a == "--script=")
                throw UsageError("Option --script needs a file name, or - for standard input.");
    }
    // Past this test resume implies that o.image is set, which the test of the operation for
    // --resume relies on when it dereferences it.
    if ((rangeText || force || resume) && !o.image)
        throw UsageError("Options --range, --force and --resume go with --save, --verify or --restore.");
    if (o.json && !o.image && !o.check && !o.checkRestore)
        throw UsageError("Option --json goes with --save, --verify, --restore, --check or --check-restore.");
    if (resume && o.image->op != ImageOp::save)
        throw UsageError("Option --resume goes with --save: it continues the FILE.part an interrupted save left.");
    // Only a save occupies standard output. Verify and restore read the stream from standard
    // input, so --json and --force stay allowed with them.
    if (o.image && isStream(o.image->path)) {
        const bool save = o.image->op == ImageOp::save;
        if (resume)
            throw UsageError("Option --resume continues a FILE.part; standard output leaves none: save to a file to "
                             "resume.");
        if (force && save)
            throw UsageError("Option --force lets --save write over a file; standard output is none.");
        if (o.json && save)
            throw UsageError("Option --json prints on standard output, where --save - writes the image; save to a "
                             "file for --json.");
    }
    if (o.image) {
        if (!o.script.empty() || pressGiven)
            throw UsageError("An image operation runs on its own, without --script or --press.");
        o.image->force = force;
        o.image->resume = resume;
        if (rangeText) {
            const auto range = parseBlockRange(*rangeText);
            if (!range)
                throw UsageError("Option --range takes FIRST or FIRST+COUNT in blocks (COUNT at least 1), not '" +
                                 *rangeText + "'.");
            o.image->first = range->first;
            o.image->count = range->second;
        }
    }
    // checkFull is set only by the word full, so this also refuses --destructive beside a plain
    // --check.
    if (o.destructive && !o.checkFull)
        throw UsageError("Option --destructive goes with --check full only: it writes over every block of the card.");
    if (o.check || o.checkRestore) {
        if (o.check && o.checkRestore)
            throw UsageError("Options --check and --check-restore go one at a time.");
        if (o.image || !o.script.empty() || pressGiven)
            throw UsageError("A check runs on its own, without --save, --verify, --restore, --script or --press.");
    }
    if (pressGiven && !o.script.empty())
        throw UsageError("Option --press is for the window; a script presses buttons with its own press steps.");
    if (!o.chart.empty() && !o.help && !o.version) {
        if (!o.check)
            throw UsageError("Option --chart goes with --check: it draws the check's charts.");
        // The ending is compared in lower case, so CARD.PNG passes. The cast to unsigned char is
        // needed because tolower is undefined for negative char values other than EOF.
        std::string suffix = std::filesystem::path(o.chart).extension().string();
        for (char& c : suffix)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (suffix != ".png" && suffix != ".svg")
            throw UsageError("Option --chart takes a file name ending in .png or .svg, not '" + o.chart + "'.");
    }
    return o;
}

namespace {

// A word as the shell reads it back: quoted when it holds anything but
// letters, digits and -_./:,=+@%.
std::string shellWord(const std::string& word)
{
    // An empty word counts as not plain: unquoted it would vanish from the command line and shift
    // the words after it.
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789-_./:,=+@%") == std::string::npos;
    if (plain)
        return word;
    // Within single quotes the shell interprets nothing, so only the quote itself needs work: it
    // ends the quoting, adds an escaped quote and starts quoting again. it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

// Needs options.image to be set. The port is spelled out wherever it came from, so the command
// does not depend on the environment or on a remembered choice. Paths and port go through
// shellWord so that they survive being pasted into a shell.
std::string continueCommand(const std::string& program, const Options& options, const ImageReport& r)
{
    const ImageRequest& request = *options.image;
    std::string command = program + " --port " + shellWord(options.port);
    // Without a count only the first block is written: 100 with a count of 50 gives --range
    // 100+50, and 100 alone gives --range 100.
    auto range = [](std::uint64_t first, std::optional<std::uint64_t> count) {
        return " --range " + std::to_string(first) + (count ? "+" + std::to_string(*count) : std::string());
    };
    const std::uint64_t end = r.first + r.count;
    switch (r.op) {
    case ImageOp::save:
        command += " --save " + shellWord(request.path);
        // A written path that differs from the requested one means the blocks are in the part
        // file. --resume goes on from that file, so only the range the user asked for is repeated,
        // and no position is worked out here.
        if (r.writtenPath != request.path) { // through FILE.part
            if (request.first != 0 || request.count)
                command += range(request.first, request.count);
            command += request.force ? " --force --resume" : " --resume";
        } else {
            // Written in place, the save goes on behind the blocks already there. With first 1000,
            // count 500, resumed 100 and done 50, at is 1150 and the range 1150+350. --force is
            // needed because the file exists by now.
            const std::uint64_t at = r.first + r.resumed + r.done;
            command += range(at, end - at) + " --force";
        }
        break;
    // With first 0, count 100 and done 40 the rest is --range 40+60.
    case ImageOp::verify: command += " --verify " + shellWord(request.path) + range(r.first + r.done, r.count - r.done); break;
    case ImageOp::restore:
        // done counts the writing and checked the read-back. With first 0, count 100, done 100 and
        // checked 30 the command verifies 30+70 and writes nothing again.
        if (r.done < r.count)
            command += " --restore " + shellWord(request.path) + range(r.first + r.done, r.count - r.done);
        else // every block written: the read-back is left
            command += " --verify " + shellWord(request.path) + range(r.first + r.checked, r.count - r.checked);
        break;
    }
    return command;
}

std::string checkRestoreCommand(const std::string& program, const std::string& port, const std::string& backup)
{
    return program + " --port " + shellWord(port) + " --check-restore " + shellWord(backup);
}

namespace {

// The --port lines of --help: each backend's form, then its help lines in
// a column of their own; a form too wide for its column gets a line to itself.
std::string portUsage()
{
    // The test against this width is strict so that a form of 26 characters still has one space
    // before its help, while one of 27 would run into it.
    constexpr std::size_t kFormWidth = 27;
    // Seventeen spaces are the length of the "  --port PORT    " lead, so the forms of later rows
    // stand under the first one.
    const std::string indent(17, ' ');
    std::string text;
    for (const Backend& row : portBackends()) {
        std::string line = (text.empty() ? "  --port PORT    " : indent) + std::string(row.form);
        if (row.form.size() < kFormWidth)
            line += std::string(kFormWidth - row.form.size(), ' ');
        else
            line += "\n" + indent + std::string(kFormWidth, ' ');
        std::string_view help = row.help;
        // Each line break inside a help text is followed by the blank width of both left columns.
        // The piece after the last break is added behind the loop.
        for (std::size_t end; (end = help.find('\n')) != std::string_view::npos; help.remove_prefix(end + 1))
            line += std::string(help.substr(0, end)) + "\n" + indent + std::string(kFormWidth, ' ');
        text += line + std::string(help) + "\n";
    }
    return text;
}

} // namespace

// The --port part and the simulated card options are fetched from portUsage and sim::optionsHelp
// and follow their sources. The rest is fixed text laid out by hand, so a change to the options in
// parseCommandLine needs a matching change here.
std::string usageText(const std::string& program)
{
    return "Usage: " + program + " --list\n"
           "       " + program + " [--port PORT] [--trace FILE [--trace-max SIZE]] [--stats] [--script FILE | --press \"CAPTION;...\"]\n"
           "       " + program + " [--port PORT] (--save | --verify | --restore) FILE [--range FIRST[+COUNT]]\n"
           "                 [--force] [--resume] [--json]\n"
           "       " + program + " [--port PORT] --check [full [--destructive]] [--chart FILE] [--json]\n"
           "       " + program + " [--port PORT] --check-restore FILE [--json]\n"
           "Bench tool for MMC and SD cards in SPI mode on a parallel port, GPIO lines,\n"
           "an SPI controller or a USB SPI adapter.\n"
           "\n" +
           portUsage() +
           "                 Without --port, the environment variable MMC_BENCH_PORT is used,\n"
           "                 then the last choice in the window's Port menu (Alt+P).\n"
           "                 speed= takes Hz with K or M: speed=400K, speed=12.5M, speed=30M.\n"
           "  --list         list the ports this machine offers, each as its --port text,\n"
           "                 with what stands in the way (permission, a kernel driver)\n"
           "  --trace FILE   record every port access: FILE.vcd as a Value Change Dump,\n"
           "                 any other name as W XX / R XX lines; a byte transport's\n"
           "                 bytes are written as the line changes the port would make,\n"
           "                 with synthetic timestamps\n"
           "  --trace-max SIZE\n"
           "                 stop recording the trace at SIZE bytes (K, M, G; default 1G;\n"
           "                 0: no limit): a scan's trace grows by hundreds of MB a second\n"
           "  --stats        at exit, say on standard error what the wire cost: bytes,\n"
           "                 round trips, chip-select changes, modelled wire time\n"
           "  --script FILE  run operator steps without a window (- reads standard input)\n"
           "  --press \"CAPTION;CAPTION;...\"\n"
           "                 show the window, then press these buttons (or Card menu\n"
           "                 items: \"card report\") in turn, each once the one before\n"
           "                 has finished (\"halt\" and \"stop\" at once)\n"
           "  --save FILE    after init MMC, copy the card to FILE (blocks of zeros as\n"
           "                 holes); unreadable blocks become zeros, listed in FILE.bad;\n"
           "                 written as FILE.part and renamed to FILE at the end; a name\n"
           "                 ending .gz, .xz, .zst or .bz2 compresses (holes as zeros);\n"
           "                 FILE.sha256 (sha256sum -c form) is written beside FILE\n"
           "  --verify FILE  after init MMC, compare the card with FILE block by block;\n"
           "                 verify and restore read gzip, xz, zstd and bzip2 files by\n"
           "                 their first bytes, whatever the name, and refuse a FILE its\n"
           "                 FILE.sha256 does not vouch for; save and verify print the\n"
           "                 SHA-256 of the card's blocks\n"
           "  --restore FILE after init MMC, write FILE to the card, then read it back;\n"
           "                 a block damaged on the wire goes again (3 tries), a write\n"
           "                 error or a card that stays busy stops it at that block\n"
           "                 FILE - is standard output for --save (the image alone; the\n"
           "                 log on standard error), standard input for --verify and\n"
           "                 --restore (compressed or not; data past the card's end fails)\n"
           "  --json         print one JSON object for the operation on standard output\n"
           "                 (the log goes to standard error); not with --save -\n"
           "  --range FIRST[+COUNT]\n"
           "                 only these blocks; block N is at byte N x 512 of the file\n"
           "  --force        let --save write over an existing file (a range: in place)\n"
           "  --resume       let --save continue the FILE.part an interrupted save left\n"
           "                 Ctrl-C (SIGINT) or SIGTERM stops at the end of the run under\n"
           "                 way and prints the command that continues; a second ends at once\n"
           "                 Exit status: 0 all well, 1 blocks failed or differ,\n"
           "                 2 a usage or port error, or a refusal before any block moved,\n"
           "                 130 interrupted (143 by SIGTERM)\n"
           "  --check        after init MMC, check that the card holds what it claims:\n"
           "                 probe blocks across it are kept, written with a signature,\n"
           "                 read back after 64 MiB more (to push a write cache out) and\n"
           "                 put back; says genuine, or the real size and the last good\n"
           "                 block. The kept blocks wait in ~/.local/state/mmc-bench (or\n"
           "                 $XDG_STATE_HOME/mmc-bench) until they are back. Exit status:\n"
           "                 0 genuine, 1 counterfeit or failed blocks, 2 refused\n"
           "  --check full   after the check, read every block (failed, retried and slow\n"
           "                 blocks, the read rate in 64 regions), time 64 writes a region\n"
           "                 (kept and put back: each from CMD24 to the card's release,\n"
           "                 then one CMD25 run), and show the card's claimed speed class\n"
           "  --destructive  with --check full: write a pattern over every block and read\n"
           "                 it all back instead of the samples; THE CARD'S DATA IS LOST\n"
           "  --chart FILE   with --check: draw the check's charts into FILE.png or\n"
           "                 FILE.svg (the card map; a full check adds the rate per region\n"
           "                 and the write busy times); exit status 3 when the card\n"
           "                 passed but the chart could not be written\n"
           "  --check-restore FILE\n"
           "                 put back the blocks an interrupted check kept in FILE, then\n"
           "                 read them back; FILE is removed once they all are\n"
           "  --help         show this text\n"
           "  --version      show the version\n"
           "\n"
           "Simulated card options (sim[:IMAGE],OPTION,OPTION...):\n" +
           sim::optionsHelp();
}

std::string versionText() { return std::string("mmc-bench ") + MMC_BENCH_VERSION + "\n"; }

std::unique_ptr<Port> openPort(const std::string& portText, const std::string& tracePath)
{
    // parsePort returns an opener, which is called on the spot. Whether the port has lines is
    // known only from the result, so a byte transport is opened first and let go when the error is
    // thrown.
    OpenedPort opened = parsePort(portBackends(), portText)();
    if (!opened.lines)
        throw PortError("Port '" + portText + "' is a byte transport, not port lines.");
    // The trace takes over the port and stands in its place, so the caller holds one Port either
    // way.
    if (!tracePath.empty())
        opened.lines = openTrace(std::move(opened.lines), tracePath);
    return std::move(opened.lines);
}

std::unique_ptr<SpiTransport> openTransport(const std::string& portText, const std::string& tracePath)
{
    // The limit is read when the trace file opens.
    OpenedPort opened = parsePort(portBackends(), portText)();
    // With port lines the trace sits beneath the LineTransport and sees the single line accesses.
    // A byte transport has no lines to watch, so it is wrapped as a whole further down.
    if (opened.lines) {
        if (!tracePath.empty())
            opened.lines = openTrace(std::move(opened.lines), tracePath);
        // When the opened port brings no name of its own, the port text serves as one.
        return std::make_unique<LineTransport>(std::move(opened.lines), opened.name.empty() ? portText : opened.name);
    }
    if (!tracePath.empty())
        return openTracedTransport(std::move(opened.transport), tracePath);
    return std::move(opened.transport);
}

// last_ is initialised by calling clock_, so clock_ must stay declared before it. Since the time
// starts at construction, the first line waits a full gap too, unless it is the last of its phase:
// 100 ms on a terminal, 10 s elsewhere.
ProgressPrinter::ProgressPrinter(std::ostream& err, bool terminal, Clock clock)
    : err_(err), terminal_(terminal), clock_(std::move(clock)), last_(clock_())
{
}

// Reaching the total marks the last line of a phase, which show prints without waiting for the
// gap.
void ProgressPrinter::operator()(const ImageProgress& p) { show(progressLine(p), p.done == p.total); }

void ProgressPrinter::operator()(const CheckProgress& p) { show(checkProgressLine(p), p.done == p.total); }

void ProgressPrinter::show(const std::string& line, bool last)
{
    const auto now = clock_();
    // A terminal gets one line redrawn at most 10 times a second; a log file one line every 10 s.
    const auto gap = terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(10'000);
    // The last line ignores the gap but not the comparison, so an unchanged line is dropped even
    // then. A dropped line leaves last_ alone, so it does not delay the next one.
    if ((now - last_ < gap && !last) || line == shown_)
        return; // a phase's last line may come twice: once from its last block, once at its end
    last_ = now;
    shown_ = line;
    if (terminal_) {
        // A shorter line has to cover the rest of the one before: after 40 characters, a line of
        // 35 gets 5 spaces. width_ then holds the length without the padding, as blanks need no
        // covering.
        const std::size_t pad = width_ > line.size() ? width_ - line.size() : 0;
        err_ << '\r' << line << std::string(pad, ' ') << std::flush;
        width_ = line.size();
    } else {
        err_ << line << '\n' << std::flush;
    }
}

// Call it before anything else is printed, or that text would start behind the progress line.
// Setting width_ to 0 makes a second call do nothing; without a terminal each line has already
// been ended.
void ProgressPrinter::finish()
{
    if (terminal_ && width_ != 0)
        err_ << '\n' << std::flush;
    width_ = 0;
}

namespace {

// Flushed: a second Ctrl-C ends the process at once, and what was said
// before it must be on the output, redirected or not.
void printLines(std::ostream& out, const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
        out << line << '\n';
    out.flush();
}

// Init MMC on a session a signal stops, its lines printed.
void startCard(Session& session, InterruptGuard& interrupts, const ScreenModel& screen, std::ostream& human)
{
    // Both links to the interrupt guard are made before FormCreate and Button2Click, so a signal
    // that arrives during init MMC already reaches the session.
    interrupts.cancelThrough(session.stopFlag());
    session.setInterruptSignal(&InterruptGuard::signal());
    session.FormCreate();
    session.Button2Click({});
    printLines(human, screen.log);
}

// --save, --verify, --restore: the file checked first, then init MMC and
// the operation; its lines on standard output, or on standard error when
// standard output carries the image or the JSON object.
int runImageOperation(const Options& options, const std::string& program)
{
    InterruptGuard interrupts; // before FILE.part exists: a Ctrl-C from here on leaves no stray part
    const bool stream = isStream(options.image->path);
    // stream counts for all three operations, so a verify or restore from standard input also logs
    // on standard error.
    std::ostream& human = options.json || stream ? std::cerr : std::cout;
    // Every exit that has a report goes through here, so --json prints an object for a refused
    // operation and for a card that did not start as well. A PortError ends the run without one.
    auto finish = [&](const ImageReport& report, int code) {
        if (options.json)
            printJson(std::cout, imageJson(report, code));
        return code;
    };
    if (stream && options.image->op == ImageOp::save)
        ::signal(SIGPIPE, SIG_IGN); // a reader that goes away is a failed write, said, not a silent death
    // The files are opened before the port, so a refusal ends the run without the card being
    // touched.
    ImageFiles files = openImageFiles(*options.image);
    if (files.refused()) {
        printLines(human, imageLines(files.refusal));
        return finish(files.refusal, imageExitCode(files.refusal));
    }
    // Must come before openTransport, because the trace takes its limit when its file is opened.
    setTraceLimit(options.traceMax);
    std::unique_ptr<SpiTransport> port;
    ScreenModel screen;
    try {
        port = openTransport(options.port, options.trace);
        Session session(*port, screen);
        startCard(session, interrupts, screen, human);
        ImageReport report;
        // imageOperation is skipped when the card did not start, so the report is filled by hand
        // with the operation, the path and the reason. A save's sink hears of the failure only
        // through abort here.
        if (!session.started()) { // its lines are above; "press init MMC" is the window's way
            report.op = options.image->op;
            report.path = options.image->path;
            report.end = ImageEnd::startFailed;
            if (files.sink)
                files.sink->abort(report);
            printLines(human, imageLines(report));
        } else {
            // Progress goes to standard error, so it is descriptor 2 that is asked whether it is a
            // terminal. Redirected to a file, it becomes whole lines at the slower pace.
            ProgressPrinter printer(std::cerr, ::isatty(2) != 0);
            report = session.imageOperation(
                *options.image, [&](const ImageProgress& p) { printer(p); }, {}, files.sink.get(),
                files.source.get(), files.digest.get(), files.writtenDigest.get());
            printer.finish();
            printLines(human, screen.log);
            // A stream cannot be picked up where it stopped.
            if (report.signal != 0 && !stream)
                human << "To continue: " << continueCommand(program, options, report) << '\n';
        }
        // Flushed before the statistics go to standard error, so the two keep their order when
        // both end up in the same place.
        human.flush();
        // The counters belong to the port, so this has to happen before the reset.
        if (options.stats)
            std::cerr << statsLine(*port) << '\n';
        port.reset();
        // After a signal the report decides the status, even with an incomplete trace. Otherwise
        // an incomplete trace gives 2, also when the operation itself went well.
        if (report.signal != 0)
            return finish(report, imageExitCode(report));
        return finish(report, traceIncomplete() ? 2 : imageExitCode(report));
    } catch (const PortError& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 2;
    }
}

// --chart: the folder it goes into is there and writable, asked before the
// check, which may run for hours. false: said on standard error.
bool chartFolderWritable(const std::string& chart, const std::string& program)
{
    // A bare name such as card.png has an empty parent path, which stands for the current folder.
    std::filesystem::path folder = std::filesystem::path(chart).parent_path();
    if (folder.empty())
        folder = ".";
    std::error_code ec;
    // An error from is_directory is reported as it is; with ec clear the path is simply no
    // directory, and ENOTDIR says so. Only for a directory is access asked, and its errno is taken
    // at once, before another call can change it.
    const int error = !std::filesystem::is_directory(folder, ec) ? (ec ? ec.value() : ENOTDIR)
                      : ::access(folder.c_str(), W_OK) != 0     ? errno
                                                                 : 0;
    if (error == 0)
        return true;
    std::cerr << program << ": cannot write the chart into '" << folder.string() << "': " << std::strerror(error)
              << "; nothing was checked.\n";
    return false;
}

// --chart after the check: the check's code stands, a 0 becomes
// kChartNotWrittenExit when the chart is not written.
int writeCheckChart(const Options& options, const ChartWriter& writeChart, const CheckReport& report, int code)
{
    std::string error;
    // Zero claimed blocks is tested first, so a check that ended early says so even in a program
    // without charts. Only a writer that returns true leaves without a message; one that fails has
    // put its sentence into error.
    if (report.claimedBlocks == 0)
        error = "The chart is not written: the check ended before it read the card's capacity.";
    else if (!writeChart)
        error = "The chart is not written: this program was built without charts.";
    else if (writeChart(report, options.chart, error))
        return code;
    std::cerr << error << '\n';
    return code != 0 ? code : kChartNotWrittenExit;
}

CheckRequest checkRequest(const Options& options)
{
    CheckRequest request;
    request.full = options.checkFull;
    request.destructive = options.destructive;
    return request;
}

// --check and --check-restore: init MMC, then the check (or the put-back);
// its lines on standard output, or on standard error under --json.
int runCheckOperation(const Options& options, const std::string& program, const ChartWriter& writeChart)
{
    // Asked before the guard, the port and the card, so a folder that cannot be used costs nothing
    // but this exit.
    if (!options.chart.empty() && !chartFolderWritable(options.chart, program))
        return 2;
    InterruptGuard interrupts;
    std::ostream& human = options.json ? std::cerr : std::cout;
    const bool putBack = options.checkRestore.has_value();
    setTraceLimit(options.traceMax);
    std::unique_ptr<SpiTransport> port;
    ScreenModel screen;
    try {
        port = openTransport(options.port, options.trace);
        Session session(*port, screen);
        startCard(session, interrupts, screen, human);
        ProgressPrinter printer(std::cerr, ::isatty(2) != 0);
        auto progress = [&](const CheckProgress& p) { printer(p); };
        // Both routes give a CheckReport, so the printing and the status below are shared; putBack
        // only tells checkJson which of the two it was.
        const CheckReport report = options.checkRestore
                                       ? runCheckRestoreFile(session, *options.checkRestore, progress)
                                       : runCheckFiles(session, progress, checkRequest(options));
        printer.finish();
        printLines(human, screen.log);
        // At most one hint is printed. Blocks this run still keeps in a backup come first; a
        // pending file is named only when there is no such backup.
        if (report.backupKept)
            human << "To put the blocks back: " << checkRestoreCommand(program, options.port, report.backupPath)
                      << '\n';
        else if (!report.pendingFile.empty())
            human << "Put its blocks back first: "
                      << checkRestoreCommand(program, options.port, report.pendingFile) << '\n';
        human.flush();
        if (options.stats)
            std::cerr << statsLine(*port) << '\n';
        port.reset();
        // A check stopped by a signal keeps its own status. Otherwise an incomplete trace gives 2,
        // whatever the check found.
        int code = report.signal != 0 || !traceIncomplete() ? checkExitCode(report) : 2;
        // The chart comes before the JSON object because it can still turn a 0 into
        // kChartNotWrittenExit, and the object carries the final status.
        if (!options.chart.empty())
            code = writeCheckChart(options, writeChart, report, code);
        if (options.json)
            printJson(std::cout, checkJson(report, putBack, code));
        return code;
    } catch (const PortError& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 2;
    }
}

} // namespace

std::string portListText(const ListCalls& calls) { return listText(listPorts(portBackends(), calls)); }

// Help wins over version, and both win over the other modes: --save FILE --help only prints the
// text and opens nothing. Whatever matches none of the earlier modes is run as a script, so a
// caller that wants the window must not come here.
int runHeadless(const Options& options, const std::string& program, const ChartWriter& writeChart)
{
    if (options.list && !options.help && !options.version) {
        std::cout << portListText(systemPortListCalls()) << std::flush;
        return 0; // finding nothing is no failure: sim is always there
    }
    if (options.image && !options.help && !options.version)
        return runImageOperation(options, program);
    if ((options.check || options.checkRestore) && !options.help && !options.version)
        return runCheckOperation(options, program, writeChart);
    if (options.help) {
        std::cout << usageText(program);
        return 0;
    }
    if (options.version) {
        std::cout << versionText();
        return 0;
    }
    std::ifstream file;
    // Points at standard input until a script file has been opened; runScript sees only the stream
    // and does not know which it is.
    std::istream* in = &std::cin;
    if (options.script != "-") {
        // A directory opens like a file and fails only at its first read: say why at once.
        std::error_code ec;
        // The overload with an error code answers false for a missing path instead of throwing, so
        // that case goes on to the open and fails there with its own reason.
        const bool directory = std::filesystem::is_directory(options.script, ec);
        if (!directory)
            file.open(options.script);
        if (directory || !file) {
            // For a directory no open was tried that could have set errno, so EISDIR is supplied
            // by hand.
            std::cerr << program << ": cannot read the script '" << options.script
                      << "': " << std::strerror(directory ? EISDIR : errno) << ".\n";
            return 2;
        }
        in = &file;
    }
    std::unique_ptr<SpiTransport> port;
    // Set before the port is opened, as in the other modes, or the trace would start under a
    // different limit.
    setTraceLimit(options.traceMax);
    try {
        port = openTransport(options.port, options.trace);
    } catch (const PortError& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 2;
    }
    ScreenModel screen;
    Session session(*port, screen);
    // Only opening the port and FormCreate are guarded here. A port failure during the steps is
    // reported by runScript itself, which then returns 2.
    try {
        session.FormCreate();
    } catch (const PortError& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 2;
    }
    int code = runScript(session, screen, *in, std::cout, std::cerr);
    // A read error, not the end of the script; standard input through stdio keeps it there.
    if (code == 0 && (in->bad() || (in == &std::cin && std::ferror(stdin)))) {
        std::cerr << program << ": reading the script '" << options.script << "' failed before its end.\n";
        code = 2;
    }
    // Printed while the port is still open, since both the description and the counters come from
    // it.
    if (options.stats)
        std::cerr << statsLine(*port) << '\n';
    port.reset(); // closes the port and completes the trace; nothing touches the port after the script
    // An incomplete trace gives 2 even after a script that ran through, so a caller that relies on
    // the trace does not take it for whole.
    return traceIncomplete() ? 2 : code;
}

} // namespace mmc
