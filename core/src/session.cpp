/*
 * Turns the operator's input into card work: it matches typed captions to buttons, converts
 * between the address boxes and a byte address, and sends each press to its handler. A session
 * works over a transport it is given or over one it builds on a port and then owns. Before a press
 * reaches the card, the session waits for an earlier write to finish, and gives up with a message
 * if it does not. Results go out through the Output object, and each accepted press ends with a
 * look at the trace limit.
 */
#include "mmcbench/session.h"

#include <algorithm>
#include <stdexcept>

#include "mmcbench/registers.h"
#include "mmcbench/text.h"
#include "mmcbench/trace_notice.h"
#include "session_internal.h"

namespace mmc {

// The reference points into the caller's boxes, so writing through it changes them. Edit2 is
// returned after the switch, which leaves every path with a value.
std::string& boxText(Boxes& boxes, Box box)
{
    switch (box) {
    case Box::Edit5: return boxes.Edit5;
    case Box::Edit4: return boxes.Edit4;
    case Box::Edit3: return boxes.Edit3;
    case Box::Edit2: break;
    }
    return boxes.Edit2;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (insert, delete, change, swap two neighbours) from a to b, letter case aside.
std::size_t editDistance(std::string_view a, std::string_view b)
{
    // Cell d[i][j] holds the cost of turning the first i characters of a into the first j of b.
    // The extra row and column stand for the empty string.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Two swapped neighbours cost one edit: "raed" is 1 away from "read", where changes
            // alone would make it 2.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

// The sizes are compared first because this form of std::equal takes no end for b and would run
// past a shorter one.
bool sameCaption(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The buttons are searched before the card menu, so they win if both hold a caption. Null means no
// match.
const ButtonInfo* findButtonByCaption(std::string_view caption)
{
    for (const auto& b : kButtons)
        if (sameCaption(caption, b.caption))
            return &b;
    for (const auto& b : kCardMenu)
        if (sameCaption(caption, b.caption))
            return &b;
    return nullptr;
}

std::string nearestCaption(std::string_view caption)
{
    std::string best;
    // A caption of 12 characters allows up to 4 edits, one of 6 or fewer up to 2. On a tie the
    // earlier candidate stays, and an empty result means nothing was close enough.
    std::size_t bestDistance = std::max<std::size_t>(2, caption.size() / 3) + 1; // closer than this, or no guess
    auto consider = [&](std::string_view candidate) {
        if (const std::size_t d = editDistance(caption, candidate); d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    };
    for (const auto& b : kButtons)
        consider(b.caption);
    for (const auto& b : kCardMenu)
        consider(b.caption);
    consider(kStopCaption);
    return best;
}

// Edit4 "$0100" with Edit5 "$01" gives 0x2000000, as the carry is added to bit 24. Edit2 plays no
// part.
std::uint64_t addressFromBoxes(const Boxes& boxes)
{
    const auto a = static_cast<std::uint32_t>(StrToInt(boxes.Edit4));
    const auto b = static_cast<std::uint32_t>(StrToInt(boxes.Edit3));
    const auto c = static_cast<std::uint32_t>(StrToInt(boxes.Edit5)); // after the other two: their errors come first
    // A sum, not an OR: the upper byte of Edit4's and Edit3's 16 bits adds
    // into the byte above. Edit5 counts whole (32 bits, unsigned), so that
    // what "read next sector" writes back reaches any block of a 2 TiB card.
    return (std::uint64_t{c} << 24) + (std::uint64_t{a & 0xFFFF} << 16) + (std::uint64_t{b & 0xFFFF} << 8);
}

// The reverse of addressFromBoxes for addresses whose low 8 bits are zero; those bits are not
// shown. Edit5 takes everything from bit 24 up and may need more than two digits.
void showAddressInBoxes(Output& out, std::uint64_t address)
{
    out.setBox(Box::Edit3, "$" + IntToHex((address >> 8) & 0xFF, 2));
    out.setBox(Box::Edit4, "$" + IntToHex((address >> 16) & 0xFF, 2));
    out.setBox(Box::Edit5, "$" + IntToHex(address >> 24, 2));
}

// The caller must supply 32 readable bytes. Each takes two characters, 0x41 as " A" and 0x00 as
// "00", so a line has 64.
std::string dumpLine(const std::uint8_t* bytes)
{
    std::string line;
    line.reserve(64);
    for (int i = 0; i < 32; ++i) {
        const std::uint8_t b = bytes[i];
        if (b >= 21 && b <= 127) { // 21, not 32: 21..31 show as characters
            line += ' ';
            line += static_cast<char>(b);
        } else {
            line += IntToHex(b, 2); // 0A, 0D: no dump line is ever broken
        }
    }
    return line;
}

Session::Session(SpiTransport& transport, Output& out) : out_(out), transport_(transport), card_(transport_) {}

// Members are initialised in the order the class declares them, so ownLine_ has to be declared
// before transport_, and transport_ before card_.
Session::Session(Port& port, Output& out)
    : out_(out), ownLine_(std::make_unique<LineTransport>(port)), transport_(*ownLine_), card_(transport_)
{
}

void Session::setClock(Clock clock) { clock_ = std::move(clock); }

void Session::FormCreate() { transport_.reset(); }

// On false the operator has already been told why, and the caller must send the card nothing.
bool Session::cardReleased()
{
    if (card_.waitReleased())
        return true;
    out_.setStatus("Card still busy: the last write has not finished programming");
    out_.addLogLine("The card still holds its data line low after " + IntToStr(static_cast<std::int64_t>(card_.limits().busy)) +
                    " more bytes; wait, or start it again with init MMC");
    return false;
}

void Session::noteTraceLimit()
{
    if (traceLimitReached())
        out_.addLogLine("Trace stopped at its size limit; --trace-max SIZE sets another");
}

// The trace note comes last, since clearing the log would remove it.
void Session::showReport(const std::vector<std::string>& lines, const std::string& summary)
{
    out_.clearLog();
    appendLines(out_, lines);
    out_.setStatus(summary);
    noteTraceLimit();
}

void Session::press(ButtonId id, const Boxes& boxes)
{
    if (id == ButtonId::SaveImage || id == ButtonId::VerifyImage || id == ButtonId::RestoreImage)
        throw std::invalid_argument("an image operation needs a file: imageOperation, not press");
    if (id == ButtonId::CheckCard || id == ButtonId::CheckCardFully)
        throw std::invalid_argument("the capacity check keeps blocks in a backup: checkCard, not press");
    // The destructor runs on every way out from here on, including the early return and an
    // exception from a handler. The refusals above leave before it exists.
    struct AfterEach {
        Session& s;
        ~AfterEach() { s.noteTraceLimit(); }
    } after{*this};
    // Everything but halt and clear memo talks to the card.
    if (id != ButtonId::Button1 && id != ButtonId::Button10 && !cardReleased())
        return;
    switch (id) {
    case ButtonId::Button1: break; // halt: the frontend ends the process
    case ButtonId::Button2: Button2Click(boxes); break;
    case ButtonId::Button9: Button9Click(boxes); break;
    case ButtonId::Button5: Button5Click(); break;
    case ButtonId::Button8: Button8Click(); break;
    case ButtonId::Button10: Button10Click(); break;
    case ButtonId::Button11: Button11Click(); break;
    case ButtonId::Button21: Button21Click(); break;
    case ButtonId::Button15: Button15Click(); break;
    case ButtonId::Button17: Button17Click(); break;
    case ButtonId::Button3: Button3Click(); break;
    case ButtonId::CardReport: cardReport(); break;
    case ButtonId::SaveImage:
    case ButtonId::VerifyImage:
    case ButtonId::RestoreImage:
    case ButtonId::CheckCard:
    case ButtonId::CheckCardFully: break; // refused above
    }
}

} // namespace mmc
