// The register buttons: CSD, CID, OCR and status, listed and described.
#include "mmcbench/registers.h"
#include "mmcbench/session.h"
#include "mmcbench/text.h"
#include "session_internal.h"

namespace mmc {

// The value n only feeds the status line, where 16 gives "Break at index 20"; the rows follow the
// bytes held in the read. A failed read returns before the log is cleared, so the earlier listing
// stays on screen.
void showRegisterRead(Output& out, const RegisterRead& reg, unsigned n)
{
    switch (reg.result) {
    case RegisterResult::commandRefused: out.setStatus("Received cmd error: " + IntToStr(reg.r1)); return;
    case RegisterResult::noToken:
        out.addLogLine("error received after " + IntToStr(static_cast<std::int64_t>(reg.waited)) + " rcv loops");
        out.setStatus("Received data error: " + IntToStr(reg.token));
        return;
    case RegisterResult::crcError: // only the checked reads give it
    case RegisterResult::ok: break;
    }
    out.setStatus("Break at index " + IntToStr(n + 4) + " because result is " + IntToStr(reg.token));
    out.clearLog();
    for (std::size_t i = 0; i < reg.bytes.size(); ++i)
        out.addLogLine(registerLine(static_cast<unsigned>(i + 1), reg.bytes[i]));
}

namespace {

// Rows are numbered from 1, not 0. The log is cleared here, so anything meant to stand below the
// listing has to be added after this call.
void listAnswer(Output& out, const RegisterRead& reg, const std::string& status)
{
    out.setStatus(status);
    out.clearLog();
    for (std::size_t i = 0; i < reg.bytes.size(); ++i)
        out.addLogLine(registerLine(static_cast<unsigned>(i + 1), reg.bytes[i]));
}

} // namespace

void showOcrRead(Output& out, const RegisterRead& reg)
{
    if (!reg)
        return out.setStatus("Received cmd error: " + IntToStr(reg.r1));
    // The four bytes are joined with the first as the highest: 00 FF 80 00 reads "OCR 00FF8000".
    listAnswer(out, reg, "OCR " + IntToHex(bigEndian(reg.bytes.data(), 4), 8));
}

void showStatusRead(Output& out, const RegisterRead& reg)
{
    if (!reg)
        return out.setStatus("Received cmd error: " + IntToStr(reg.r1));
    listAnswer(out, reg, "Status " + IntToHex(bigEndian(reg.bytes.data(), 2), 4));
}

// Words one block write. A write that was not sent has only its R1 to show; otherwise the delay
// comes first, then the verdict from the data response.
std::string writeStatus(const WriteOutcome& w)
{
    if (!w.sent)
        return "Received error: " + IntToStr(w.r1);
    std::string status = "Write delay of " + IntToStr(w.delay);
    // The bits outside the mask are dropped before comparing, since they carry no verdict. A value
    // matching none of the three cases adds no text, and the status shows just the delay.
    switch (w.response & kDataResponseMask) {
    case kDataAccepted: status += " Write success"; break;
    case kDataCrcError: status += "Rejected: CRC error"; break;
    case kDataWriteError: status += "Rejected: write error"; break;
    default: break;
    }
    if (w.stillBusy)
        status += ", card still busy";
    return status;
}

// Names the set bits from bit 0 upwards: 0x05 gives "in idle state, illegal command", and 0 gives
// "none set". The shift binds tighter than the &, so each bit is moved down and then tested.
std::string r1Bits(std::uint8_t r1)
{
    static constexpr const char* kBits[8] = {"in idle state", "erase reset",   "illegal command", "com CRC error",
                                             "erase sequence error", "address error", "parameter error",
                                             "bit 7 set (not a valid R1)"};
    std::string text;
    for (unsigned bit = 0; bit < 8; ++bit)
        if (r1 >> bit & 1)
            text += (text.empty() ? "" : ", ") + std::string(kBits[bit]);
    return text.empty() ? "none set" : text;
}

namespace {

// After a register's listing: its check bytes, when they disagree with it.
void checkLines(Output& out, const RegisterRead& reg)
{
    // A failed read has already been worded by showRegisterRead, and its check bytes mean nothing.
    if (!reg)
        return;
    if (reg.crcSent != reg.crcData)
        out.addLogLine("Check bytes do not match the register: card sent " + IntToHex(reg.crcSent, 4) +
                       ", data gives " + IntToHex(reg.crcData, 4));
    // Separate from the check above: this CRC7 belongs to the register's own contents, while the
    // other pair covers the data as sent. Either can disagree alone, so both may be logged.
    if (reg.crc7Mismatch())
        out.addLogLine("The register's CRC7 does not match: card sent " + IntToHex(reg.crc7Sent, 2) +
                       ", data gives " + IntToHex(reg.crc7Data, 2));
}

} // namespace

void Session::Button5Click()
{
    const RegisterRead reg = card_.readRegister(cmd::SEND_CSD, 16);
    showRegisterRead(out_, reg, 16);
    // The fixed-size span needs 16 bytes, so a failed read must not get here. The description
    // comes after showRegisterRead because that call clears the log.
    if (reg)
        appendLines(out_, describeCSD(std::span<const std::uint8_t, 16>(reg.bytes.data(), 16), card_.kind().sd()));
    checkLines(out_, reg);
}

void Session::Button8Click()
{
    const RegisterRead reg = card_.readRegister(cmd::SEND_CID, 16);
    showRegisterRead(out_, reg, 16);
    if (reg)
        appendLines(out_, describeCID(std::span<const std::uint8_t, 16>(reg.bytes.data(), 16), card_.kind().sd()));
    checkLines(out_, reg);
}

void Session::Button11Click()
{
    const RegisterRead reg = card_.readOCR();
    showOcrRead(out_, reg);
    if (reg)
        appendLines(out_, describeOCR(static_cast<std::uint32_t>(bigEndian(reg.bytes.data(), 4)), card_.kind().sd()));
}

void Session::Button3Click()
{
    const RegisterRead reg = card_.sendStatus();
    showStatusRead(out_, reg);
    // When the card gave only its R1, the second byte is passed as absent, so that it is not
    // described as if the card had sent it.
    if (reg)
        appendLines(out_, describeStatus(reg.bytes[0], reg.r1Only ? std::nullopt
                                                                  : std::optional<std::uint8_t>(reg.bytes[1])));
}

} // namespace mmc
