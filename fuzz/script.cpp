// Script mode on any text: every line parses to a consistent step, and the
// whole script runs against a small simulated card to exit 0 (1 when a
// start-up failed), or exit 2 with one error line. Presses are capped so that no input runs for long.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "check.h"
#include "mmcbench/port.h"
#include "mmcbench/screen.h"
#include "mmcbench/script.h"
#include "mmcbench/session.h"
#include "mmcbench/sim_card.h"

namespace {

constexpr unsigned kMaxPresses = 12;
constexpr unsigned kMaxScans = 1; // "read continuous" walks the whole card

void checkStep(std::string_view line, const mmc::ScriptStep& step)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const auto shown = [&](const char* what) { return "line '" + std::string(line) + "': " + what; };
    using Kind = mmc::ScriptStep::Kind;
    FUZZ_REQUIRE((step.kind == Kind::press) == (step.button != nullptr), shown("button only for press"));
    switch (step.kind) {
    case Kind::skip:
        FUZZ_REQUIRE(line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#',
                     shown("skipped: not blank, not a comment"));
        break;
    case Kind::set:
        FUZZ_REQUIRE(line.starts_with("set Edit"), shown("set"));
        FUZZ_REQUIRE(line.ends_with(step.text), shown("set text not the line's end"));
        break;
    case Kind::press:
        // Captions match in any letter case.
        FUZZ_REQUIRE(line.starts_with("press ") && mmc::sameCaption(line.substr(6), step.button->caption),
                     shown("press"));
        break;
    case Kind::image:
        // "save FILE", "verify FILE", "restore FILE": the file is the rest of the line.
        FUZZ_REQUIRE(!step.text.empty() && line.ends_with(step.text), shown("image step without its file"));
        FUZZ_REQUIRE(line.starts_with("save ") || line.starts_with("verify ") || line.starts_with("restore "),
                     shown("image step"));
        break;
    case Kind::check:
        FUZZ_REQUIRE(line == (step.full ? "check full" : "check"), shown("check"));
        break;
    case Kind::invalid:
        FUZZ_REQUIRE(fuzz::isOneSentence(step.text, line), shown("invalid without a reason"));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Every line on its own, and the script cut after the press limit.
    std::string script;
    unsigned presses = 0;
    unsigned scans = 0;
    for (std::size_t start = 0; start < input.size();) {
        const auto end = input.find('\n', start);
        const std::string_view line = input.substr(start, end == std::string_view::npos ? end : end - start);
        const mmc::ScriptStep step = mmc::parseScriptLine(line);
        checkStep(line, step);
        if (step.kind == mmc::ScriptStep::Kind::press &&
            (++presses > kMaxPresses || (step.button->id == mmc::ButtonId::Button17 && ++scans > kMaxScans)))
            break;
        // Image steps write and read files named by the input, and the check
        // keeps its backup in the user's state directory: parsed, never run.
        if (step.kind != mmc::ScriptStep::Kind::image && step.kind != mmc::ScriptStep::Kind::check)
            script.append(line).push_back('\n');
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }

    mmc::sim::SimOptions options;
    options.size = 64 * 1024;
    options.sizeGiven = true;
    const auto port = mmc::sim::openSimCard(options);
    mmc::ScreenModel screen;
    mmc::Session session(*port, screen);
    session.FormCreate();

    std::istringstream in(script);
    std::ostringstream out;
    std::ostringstream err;
    const int rc = mmc::runScript(session, screen, in, out, err);
    const std::string errors = err.str();
    if (rc == 0 || rc == 1) { // 1: a start-up failed, said in the output
        FUZZ_REQUIRE(errors.empty(), "exit " + std::to_string(rc) + " with errors: " + errors);
    } else {
        FUZZ_REQUIRE(rc == 2, "exit code " + std::to_string(rc));
        FUZZ_REQUIRE(errors.find('\n') == errors.size() - 1 &&
                          fuzz::isOneSentence(std::string_view(errors).substr(0, errors.size() - 1), script),
                      "exit 2 without one error line: " + errors);
    }
    return 0;
}
