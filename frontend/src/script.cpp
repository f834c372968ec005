/*
 * Runs a text script against a session, one line at a time: readLine fetches a line,
 * parseScriptLine turns it into a ScriptStep, and runScript carries it out. Lines are parsed only
 * when reached, so a bad line stops the script after the earlier steps have already taken effect.
 * A set step only fills a box, which a later press hands to the session; press, check and image
 * steps print the screen afterwards. The result is 2 for a bad line or an exception that ends the
 * run, 1 if some step failed but the script went on, and 0 otherwise.
 */
#include "mmcbench/script.h"

#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>

#include "mmcbench/check_backup.h"
#include "mmcbench/image_files.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

// The image steps, each a word and the rest of the line its file.
constexpr std::pair<std::string_view, ImageOp> kImageSteps[] = {
    {"save ", ImageOp::save}, {"verify ", ImageOp::verify}, {"restore ", ImageOp::restore}};

// The match is exact, including case. When it fails, box is left as it was.
bool parseBox(std::string_view name, Box& box)
{
    static constexpr std::pair<const char*, Box> kBoxes[] = {
        {"Edit5", Box::Edit5}, {"Edit4", Box::Edit4}, {"Edit3", Box::Edit3}, {"Edit2", Box::Edit2}};
    for (const auto& [n, b] : kBoxes)
        if (name == n) {
            box = b;
            return true;
        }
    return false;
}

// The text field carries the reason here, which runScript prints after the line number.
ScriptStep invalid(std::string why)
{
    ScriptStep s;
    s.kind = ScriptStep::Kind::invalid;
    s.text = std::move(why);
    return s;
}

// Each value goes through terminalSafe, so a line break or escape byte in it cannot split the
// "label: value" layout or act on the terminal.
void printScreen(const ScreenModel& screen, std::ostream& out)
{
    for (const auto& line : screen.log)
        out << "log: " << terminalSafe(line) << '\n';
    out << "status: " << terminalSafe(screen.status) << '\n';
    out << "Edit5: " << terminalSafe(screen.boxes.Edit5) << '\n';
    out << "Edit4: " << terminalSafe(screen.boxes.Edit4) << '\n';
    out << "Edit3: " << terminalSafe(screen.boxes.Edit3) << '\n';
    out << "Edit2: " << terminalSafe(screen.boxes.Edit2) << '\n';
}

// The suggestion is added only if nearestCaption returns something; otherwise the message ends
// after the quoted caption.
std::string unknownButton(std::string_view caption)
{
    const std::string nearest = nearestCaption(caption);
    return "unknown button '" + std::string(caption) + "'" + (nearest.empty() ? "" : "; did you mean '" + nearest + "'?");
}

} // namespace

// Replaces each ASCII control byte by its visible symbol: ESC, 0x1B, gives 0x80 + 0x1B = 0x9B and
// so E2 90 9B, which is U+241B. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
std::string terminalSafe(std::string_view text)
{
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control code
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            // U+2400 + code, U+2421 for DEL, in UTF-8: E2 90 80+code, E2 90 A1.
            safe += "\xE2\x90";
            safe += static_cast<char>(u == 0x7F ? 0xA1 : 0x80 + u);
        } else {
            safe += c;
        }
    }
    return safe;
}

ScriptStep parseScriptLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') // a script saved with CRLF line ends
        line.remove_suffix(1);
    // An empty line already satisfies the first test, so front() is not called on it here or
    // below.
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#')
        return {}; // blank, spaces and tabs only, or a comment
    if (line.front() == ' ' || line.front() == '\t')
        return invalid("a step starts at the beginning of its line");

    if (line.starts_with("set ")) {
        std::string_view rest = line.substr(4);
        // "set Edit5 1 2" gives the name Edit5 and the text "1 2". Without a second space the name
        // runs to the end of the line and the text stays empty, which clears the box.
        const auto space = rest.find(' ');
        const std::string_view name = rest.substr(0, space);
        ScriptStep s;
        if (!parseBox(name, s.box))
            return invalid("unknown box '" + std::string(name) + "'");
        s.kind = ScriptStep::Kind::set;
        if (space != std::string_view::npos)
            s.text = std::string(rest.substr(space + 1)); // kept exactly, spaces included
        return s;
    }
    if (line.starts_with("press ")) {
        const std::string_view caption = line.substr(6);
        ScriptStep s;
        s.button = findButtonByCaption(caption);
        if (!s.button)
            return invalid(unknownButton(caption));
        if (s.button->image) { // the window asks for its file; a script names it
            // The result is dereferenced without a test for the end, so kImageSteps needs a row
            // for every operation a button can carry. The word keeps its trailing space, which
            // gives 'save FILE'.
            const auto& step = *std::find_if(std::begin(kImageSteps), std::end(kImageSteps),
                                             [&](const auto& row) { return row.second == *s.button->image; });
            return invalid("'" + std::string(caption) + "' needs a file: use the step '" + std::string(step.first) +
                           "FILE'");
        }
        if (s.button->check)
            return invalid("'" + std::string(caption) + "' is the step '" + (s.button->full ? "check full" : "check") +
                           "' in a script");
        // A press step always has a button by now, and runScript relies on that when it
        // dereferences the pointer.
        s.kind = ScriptStep::Kind::press;
        return s;
    }
    if (line == "check" || line == "check full") {
        ScriptStep s;
        s.kind = ScriptStep::Kind::check;
        s.full = line == "check full";
        return s;
    }
    // Has to come before the "check " test, which matches these lines too and would give the more
    // general message.
    if (line.starts_with("check full "))
        return invalid("a script runs no destructive check (it would write over the whole card): use --check full "
                       "--destructive on the command line");
    if (line.starts_with("check "))
        return invalid("step 'check' takes only the word full after it");
    // The words end in a space, so "saved x" matches none of them and a bare "save" is reported as
    // an unknown step. "save " alone lacks its file name. Further spaces belong to the name.
    for (const auto& [word, op] : kImageSteps) {
        if (!line.starts_with(word))
            continue;
        if (line.size() == word.size())
            return invalid("step '" + std::string(word.substr(0, word.size() - 1)) + "' needs a file name");
        ScriptStep s;
        s.kind = ScriptStep::Kind::image;
        s.op = op;
        s.text = std::string(line.substr(word.size()));
        return s;
    }
    const auto space = line.find(' ');
    return invalid("unknown step '" + std::string(line.substr(0, space)) + "'");
}

namespace {

enum class LineRead { line, end, tooLong };

// One line of at most kMaxScriptLine bytes: a stream without line ends
// (/dev/zero) must not grow without bound.
LineRead readLine(std::istream& in, std::string& line)
{
    // The extra byte is for the terminating null that getline stores, so a line of exactly
    // kMaxScriptLine bytes still fits.
    line.resize(kMaxScriptLine + 1);
    in.getline(line.data(), static_cast<std::streamsize>(line.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // getline sets failbit when the buffer fills before a line end. A full-length line that ends
    // in a line break or at the end of the stream does not set it.
    if (in.fail() && !in.bad() && !in.eof() && got == kMaxScriptLine) {
        line.clear();
        return LineRead::tooLong;
    }
    // An empty line still counts its line end, so zero bytes together with a failure means there
    // was nothing left to read.
    if (got == 0 && in.fail())
        return LineRead::end;
    // "abc" with a line end counts 4 and keeps 3; "abc" at the end of the stream counts 3 and
    // keeps all 3.
    line.resize(got - (in.eof() || in.fail() ? 0 : 1)); // getline counts the line end it took
    if (in.fail() && !in.eof()) // the last line, without its line end
        in.clear(in.rdstate() & ~std::ios::failbit);
    return LineRead::line;
}

} // namespace

int runScript(Session& session, ScreenModel& screen, std::istream& in, std::ostream& out, std::ostream& err)
{
    std::string line;
    bool failed = false; // a start-up or an image step failed: exit 1 at the end
    // A check or image step: the line, then its screen; false when an error ends the script.
    const auto operation = [&](unsigned number, const auto& run) {
        out << line << '\n';
        try {
            // run() stands first so that it is always called; with failed in front, every step
            // after the first failure would be skipped.
            failed = run() != 0 || failed;
        } catch (const std::exception& e) {
            // Flushing first keeps the earlier output ahead of the error message when both streams
            // go to the same place.
            out.flush();
            err << "script line " << number << ": " << e.what() << '\n';
            return false;
        }
        printScreen(screen, out);
        return true;
    };
    for (unsigned number = 1;; ++number) {
        const LineRead read = readLine(in, line);
        if (read == LineRead::end)
            break;
        if (read == LineRead::tooLong) {
            err << "script line " << number << ": longer than " << kMaxScriptLine << " bytes\n";
            return 2;
        }
        const ScriptStep step = parseScriptLine(line);
        // A continue here moves on to the next script line; only a press step breaks out to the
        // code below the switch.
        switch (step.kind) {
        case ScriptStep::Kind::skip: continue;
        case ScriptStep::Kind::invalid:
            err << "script line " << number << ": " << step.text << '\n';
            return 2;
        case ScriptStep::Kind::set: boxText(screen.boxes, step.box) = step.text; continue;
        case ScriptStep::Kind::press: break;
        case ScriptStep::Kind::check:
            if (!operation(number, [&] {
                    CheckRequest request;
                    request.full = step.full;
                    return checkExitCode(runCheckFiles(session, {}, request));
                }))
                return 2;
            continue;
        case ScriptStep::Kind::image:
            if (!operation(number, [&] {
                    ImageRequest request;
                    request.op = step.op;
                    request.path = step.text;
                    return imageExitCode(runImageFiles(session, request));
                }))
                return 2;
            continue;
        }
        // Ends the script without calling the session, and later lines stay unread. Earlier
        // failures still decide the exit code.
        if (step.button->id == ButtonId::Button1) { // "halt"
            out.flush();
            return failed ? 1 : 0;
        }
        out << "press: " << step.button->caption << '\n';
        try {
            // An EConvertError is printed as part of the normal output and the script goes on;
            // other exceptions end it with 2.
            session.press(step.button->id, screen.boxes);
        } catch (const EConvertError& e) {
            out << "error: " << e.what() << ".\n";
        } catch (const std::exception& e) { // PortError and anything else that ends the run
            out.flush();
            err << "script line " << number << ": " << e.what() << '\n';
            return 2;
        }
        // A press returns no result, so a failed start is noticed by asking the session. The
        // script still continues.
        if (step.button->id == ButtonId::Button2 && !session.started())
            failed = true;
        printScreen(screen, out);
    }
    out.flush();
    return failed ? 1 : 0;
}

} // namespace mmc
