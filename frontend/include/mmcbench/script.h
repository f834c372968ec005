// Script mode: operator steps, one a line, against the session.
//
//   # comment          skipped, like blank lines
//   set Edit4 $01      the rest of the line after one space goes into the box
//   press read CSD     presses the button with that caption
//   save FILE          image operations (the rest of the line is the file;
//   verify FILE        save never writes over an existing file)
//   restore FILE
//   check              the counterfeit-capacity check (its backup in the state directory)
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "mmcbench/screen.h"
#include "mmcbench/session.h"

namespace mmc {

struct ScriptStep {
    enum class Kind { skip, set, press, image, check, invalid } kind = Kind::skip;
    Box box = Box::Edit2;         // set
    std::string text;             // set: the box text; invalid: why
    const ButtonInfo* button = nullptr; // press
    ImageOp op = ImageOp::save;   // image: text is the file
    bool full = false;            // check: "check full"
};

ScriptStep parseScriptLine(std::string_view line);

// Card data cannot drive the terminal: codes below 32 and 127 become their
// control pictures (U+2400 + code, U+2421), one character a byte.
std::string terminalSafe(std::string_view text);

// The longest line a script may have, its line end not counted.
inline constexpr std::size_t kMaxScriptLine = 64 * 1024;

// Runs the steps; prints each press and the screen after it to out.
// Returns 0, or 2 after an invalid step, a line longer than kMaxScriptLine
// or a port failure (reported on err).
int runScript(Session& session, ScreenModel& screen, std::istream& in, std::ostream& out,
              std::ostream& err);

} // namespace mmc
