#include "mmcbench/session.h"

#include "mmcbench/registers.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

constexpr std::uint32_t kBlockStep = 0x200;
constexpr unsigned kNextSectorTries = 10;
constexpr unsigned kScanTriesPerBlock = 2;
constexpr unsigned kScanErrorLimit = 3; // the scan stops once the count is above this

void appendLines(Output& out, const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
        out.addLogLine(line);
}

} // namespace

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

const ButtonInfo* findButtonByCaption(std::string_view caption)
{
    for (const auto& b : kButtons)
        if (caption == b.caption)
            return &b;
    return nullptr;
}

std::uint32_t addressFromBoxes(const Boxes& boxes)
{
    const auto a = static_cast<std::uint32_t>(StrToInt(boxes.Edit4));
    const auto b = static_cast<std::uint32_t>(StrToInt(boxes.Edit3));
    const auto c = static_cast<std::uint32_t>(StrToInt(boxes.Edit5)); // after the other two: their errors come first
    // A sum, not an OR: the upper byte of each box's 16 bits adds into the
    // byte above; what passes bit 31 is lost.
    return ((c & 0xFFFF) << 24) + ((a & 0xFFFF) << 16) + ((b & 0xFFFF) << 8);
}

void showAddressInBoxes(Output& out, std::uint32_t address)
{
    out.setBox(Box::Edit3, "$" + IntToHex((address >> 8) & 0xFF, 2));
    out.setBox(Box::Edit4, "$" + IntToHex((address >> 16) & 0xFF, 2));
    out.setBox(Box::Edit5, "$" + IntToHex((address >> 24) & 0xFF, 2));
}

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

Session::Session(Port& port, Output& out) : out_(out), link_(port), card_(link_, out) {}

void Session::FormCreate() { link_.lineReset(); }

void Session::press(ButtonId id, const Boxes& boxes)
{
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
    }
}

void Session::Button2Click(const Boxes& boxes)
{
    const std::uint8_t last = card_.initMMC();
    out_.clearLog();
    if (last == 0x00)
        out_.addLogLine("MMC initialized");
    else if (last == kFill)
        out_.addLogLine("MMC init failed: no answer");
    else
        out_.addLogLine("MMC init failed: card answered " + IntToStr(last));
    cardAddress_ = addressFromBoxes(boxes);
}

void Session::Button10Click() { out_.clearLog(); }

std::string Session::failureText(const SectorRead& r) const
{
    switch (r.result) {
    case ReadResult::commandRefused: return "Read failed: command refused, answer " + IntToStr(r.cardByte);
    case ReadResult::noData: return "Read failed: no data token";
    case ReadResult::errorToken: return "Read failed: error token " + IntToStr(r.cardByte);
    case ReadResult::ok: break;
    }
    return {};
}

void Session::Button9Click(const Boxes& boxes)
{
    out_.clearLog();
    cardAddress_ = addressFromBoxes(boxes);
    const std::string request =
        "read sector " + boxes.Edit4 + boxes.Edit3 + boxes.Edit2 + " address " + IntToHex(cardAddress_, 4);
    out_.addLogLine(request);
    const SectorRead r = card_.readSector(cardAddress_, sectorBuffer_);
    if (r.result != ReadResult::ok) {
        // No dump: the buffer holds an earlier block, not this one.
        out_.setStatus(failureText(r));
        return;
    }
    for (unsigned line = 0; line < 16; ++line)
        out_.addLogLine(dumpLine(sectorBuffer_.data() + line * 32));
    out_.setStatus(request);
}

void Session::Button21Click()
{
    cardAddress_ += kBlockStep; // carries on into bit 24, wraps at 2^32
    showAddressInBoxes(out_, cardAddress_);
    out_.clearLog();
    out_.addLogLine("Reading address " + IntToHex(cardAddress_, 4));
    SectorRead r{};
    for (unsigned tries = 0; tries < kNextSectorTries; ++tries) {
        r = card_.readSector(cardAddress_, sectorBuffer_);
        if (r.result == ReadResult::ok)
            return;
    }
    out_.setStatus(failureText(r));
}

void Session::Button17Click()
{
    // The stop is forgotten when the scan ends, not when it starts: the
    // operator may ask for it before the scan has begun.
    struct ForgetStop {
        std::atomic<bool>& flag;
        ~ForgetStop() { flag.store(false, std::memory_order_relaxed); }
    } forget{stopRequested_};
    cardAddress_ = 0;
    unsigned errors = 0;
    std::uint32_t blocks = 0;
    for (;;) {
        if (stopRequested_.load(std::memory_order_relaxed)) {
            out_.addLogLine("Scan stopped at " + IntToHex(cardAddress_, 4));
            return;
        }
        cardAddress_ += kBlockStep; // the first block read is 512, not 0
        out_.scanProgress(cardAddress_, blocks, errors);
        for (unsigned tries = 0; tries < kScanTriesPerBlock; ++tries) {
            if (card_.readSector(cardAddress_, sectorBuffer_).result == ReadResult::ok)
                break;
            out_.addLogLine("Read " + IntToHex(cardAddress_, 4) + " errs: " + IntToStr(errors));
            ++errors;
        }
        ++blocks;
        if (errors > kScanErrorLimit)
            return;
    }
}

void Session::Button5Click()
{
    if (auto reg = card_.readRegister(cmd::SEND_CSD, 16))
        appendLines(out_, describeCSD(std::span<const std::uint8_t, 16>(reg->bytes.data(), 16)));
}

void Session::Button8Click()
{
    if (auto reg = card_.readRegister(cmd::SEND_CID, 16))
        appendLines(out_, describeCID(std::span<const std::uint8_t, 16>(reg->bytes.data(), 16)));
}

void Session::Button11Click()
{
    if (auto reg = card_.readOCR()) {
        const auto& b = reg->bytes;
        appendLines(out_, describeOCR(static_cast<std::uint32_t>(b[0]) << 24 |
                                      static_cast<std::uint32_t>(b[1]) << 16 |
                                      static_cast<std::uint32_t>(b[2]) << 8 | b[3]));
    }
}

void Session::Button3Click()
{
    if (auto reg = card_.readStatus())
        appendLines(out_, describeStatus(reg->bytes[0], reg->r1Only ? std::nullopt
                                                                   : std::optional<std::uint8_t>(reg->bytes[1])));
}

void Session::Button15Click() { card_.writeSector(); }

} // namespace mmc
