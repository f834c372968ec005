// The operator session: the state the operator works on (cardAddress,
// sectorBuffer) and one operation per button. The window and script mode
// both drive this class; it shows everything through Output.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mmcbench/card.h"
#include "mmcbench/check.h"
#include "mmcbench/image_ops.h"
#include "mmcbench/line_transport.h"
#include "mmcbench/link.h"
#include "mmcbench/output.h"
#include "mmcbench/port.h"

namespace mmc {

// The byte boxes' texts as they stand when an operation starts.
struct Boxes {
    std::string Edit5 = "$00"; // bits 31-24
    std::string Edit4 = "$00"; // bits 23-16
    std::string Edit3 = "$00"; // bits 15-8
    std::string Edit2 = "$00"; // bits 7-0, shown in the request line only
};

std::string& boxText(Boxes& boxes, Box box);

enum class ButtonId {
    Button1,  // "halt"
    Button2,  // "init MMC"
    Button9,  // "read specific sector"
    Button5,  // "read CSD"
    Button8,  // "read CID"
    Button10, // "clear memo"
    Button11, // "read OCR"
    Button21, // "read next sector"
    Button15, // "write a sector"
    Button17, // "read continuous"
    Button3,  // "read status"
    CardReport, // "card report": the window's Card menu, not a button
    SaveImage,    // the Card menu's image items: each asks for a file first
    VerifyImage,
    RestoreImage,
    CheckCard,    // the capacity check: the window's own way, the step check in scripts
    CheckCardFully, // the full check: every block read, or written and read back
};

struct ButtonInfo {
    ButtonId id;
    const char* name;
    const char* caption;
    // A Card menu item that works on an image file: the window asks for the
    // file; a caption alone cannot name one, so script mode and --press refuse it.
    std::optional<ImageOp> image = std::nullopt;
    // A Card menu item's text in the window, "&" before its mnemonic.
    const char* menuText = nullptr;
    // The capacity check: its backup lives beside the program's files, so
    // script mode runs it as the step check, not a press.
    bool check = false;
    // With check: the full check, which asks first whether it may write.
    bool full = false;
};

// The eleven buttons in tab order.
inline constexpr std::array<ButtonInfo, 11> kButtons{{
    {ButtonId::Button1, "Button1", "halt"},
    {ButtonId::Button2, "Button2", "init MMC"},
    {ButtonId::Button9, "Button9", "read specific sector"},
    {ButtonId::Button5, "Button5", "read CSD"},
    {ButtonId::Button8, "Button8", "read CID"},
    {ButtonId::Button10, "Button10", "clear memo"},
    {ButtonId::Button11, "Button11", "read OCR"},
    {ButtonId::Button21, "Button21", "read next sector"},
    {ButtonId::Button15, "Button15", "write a sector"},
    {ButtonId::Button17, "Button17", "read continuous"},
    {ButtonId::Button3, "Button3", "read status"},
}};

// The window's "Card" menu, in order: operations without a button of their
// own. Script mode and --press name them by caption like the buttons, all
// but the image items (script steps save, verify, restore FILE instead).
inline constexpr std::array<ButtonInfo, 6> kCardMenu{{
    {ButtonId::CardReport, "CardReport", "card report", std::nullopt, "&Card report"},
    {ButtonId::SaveImage, "SaveImage", "save image...", ImageOp::save, "&Save image..."},
    {ButtonId::VerifyImage, "VerifyImage", "verify against image...", ImageOp::verify, "&Verify against image..."},
    {ButtonId::RestoreImage, "RestoreImage", "restore image...", ImageOp::restore, "&Restore image..."},
    {ButtonId::CheckCard, "CheckCard", "check card...", std::nullopt, "C&heck card...", true},
    {ButtonId::CheckCardFully, "CheckCardFully", "check card fully...", std::nullopt, "Check card &fully...", true, true},
}};

// The Card menu's title in the window: Alt+C opens it.
inline constexpr const char* kCardMenuTitle = "&Card";

// Button17's caption while a scan runs; pressing it stops the scan.
inline constexpr const char* kStopCaption = "stop";

// A button's or a Card menu item's caption, letter case aside.
const ButtonInfo* findButtonByCaption(std::string_view caption);
// Two captions alike but for letter case.
bool sameCaption(std::string_view a, std::string_view b);
// The caption (buttons, Card menu, "stop") closest to one that matched
// none, for "did you mean"; empty when none is near.
std::string nearestCaption(std::string_view caption);

// Address rule: Edit5 gives bits 24 and up (its whole 32 bits), Edit4 bits
// 23-16 and Edit3 bits 15-8 (each its low 16 bits), as a 64-bit sum.
// Edit2 takes no part. Throws EConvertError on a refused box; Edit4 is
// converted first, then Edit3, then Edit5.
std::uint64_t addressFromBoxes(const Boxes& boxes);

// The inverse for "read next sector": Edit3, then Edit4, then Edit5 get the
// address's bytes 15-8, 23-16 and bits 24 and up as "$XX" ("$XXX" when
// they need more digits).
void showAddressInBoxes(Output& out, std::uint64_t address);

// One 64-character dump line of 32 bytes: " c" for 21..127, else two hex digits.
std::string dumpLine(const std::uint8_t* bytes);

// What a scan counted: blocks read, failed reads (tries), blocks whose
// check bytes disagreed with their data.
struct ScanCounts {
    std::uint64_t blocksRead = 0;
    std::uint64_t failedReads = 0;   // past the end not counted
    std::uint64_t crcMismatches = 0;
    std::uint64_t pastEnd = 0;       // refused as out of range: the card has ended
};

// Why a scan ended.
enum class ScanEnd : std::uint8_t {
    cardEnd,    // the card refused the address as out of range (or no command can reach it)
    errorLimit, // failed reads went past the limit
    stopped,    // the operator stopped it
};

// The scan's last log line; a negative time counts as 0.
std::string scanSummary(const ScanCounts& counts, std::uint64_t lastAddress, double seconds,
                        ScanEnd end = ScanEnd::errorLimit);

// The texts of the card layer's outcomes, as the session shows them.
// CMD9/CMD10: the status line and the listing of the bytes (n: register size).
void showRegisterRead(Output& out, const RegisterRead& reg, unsigned n);
// CMD58 and CMD13.
void showOcrRead(Output& out, const RegisterRead& reg);
void showStatusRead(Output& out, const RegisterRead& reg);
// The status line of the test write.
std::string writeStatus(const WriteOutcome& w);
// "parameter error", "address error, parameter error": R1's error bits.
std::string r1Bits(std::uint8_t r1);

// The card report's lines are no wider than a dump line.
inline constexpr std::size_t kReportWidth = 64;
// "CID: maker 0x03, OEM 'SD'" -> "CID: maker 0x03", "CID: OEM 'SD'": one
// fact a line under its label, a fact wider than kReportWidth wrapped at a space.
std::vector<std::string> reportFacts(std::string_view line);

// The log lines of an SD start-up, one a step that matters; the last says
// how it ended ("SD card initialized: ..." or "SD init failed: ...").
std::vector<std::string> sdStartupLines(const SdStartup& startup);

// "30 MHz", "12.5 MHz"; "400 kHz", "457 Hz" below 1 MHz.
std::string clockText(std::uint32_t hz);
// The log line of init MMC's CMD6 switch when the clock asked is above 25 MHz.
std::string highSpeedSwitchLine(const HighSpeedOutcome& h);
// The log line of speed=auto: the clock settled at, the clocks whose test
// reads failed, or that none read clean (a failed start-up).
std::string clockSettleLine(const ClockSettle& c);

class Session {
public:
    Session(SpiTransport& transport, Output& out);
    // Bit-banged over the port's lines.
    Session(Port& port, Output& out);

    // Line reset at window creation: one write of 0 to the data register.
    void FormCreate();

    // Runs the button's operation ("halt" is the frontend's: it does nothing here).
    // May throw EConvertError (a refused box), PortError or OperationStopped;
    // an image item's id throws std::invalid_argument: it needs imageOperation.
    void press(ButtonId id, const Boxes& boxes);

    void Button2Click(const Boxes& boxes); // init MMC
    void Button10Click();                  // clear memo
    void Button9Click(const Boxes& boxes); // read specific sector
    void Button21Click();                  // read next sector
    void Button17Click();                  // read continuous
    void Button5Click();                   // read CSD
    void Button8Click();                   // read CID
    void Button11Click();                  // read OCR
    void Button3Click();                   // read status
    void Button15Click();                  // write a sector
    // The window's "write a sector": reads the target block first and, when
    // it holds anything but zeros or the test pattern (or cannot be read),
    // asks before writing; no leaves the card untouched and says so.
    // Script mode and --press write at once (Button15Click).
    void writeSectorAsking(const std::function<bool(const std::string& question)>& ask);
    // The card's registers, one short labelled line each: family and
    // capacity, CID, CSD, OCR, SCR, SD status, high speed offered, CRC.
    // Reads only: no switch, no write.
    void cardReport();

    // Halt: the running operation, and any later one, ends at its next byte
    // exchange by throwing OperationStopped. Any thread.
    void halt() { transport_.requestStop(); }

    // Asks a running scan, or the one about to start, to stop after its
    // current block. Any thread.
    void stopScan() { stopRequested_.store(true, std::memory_order_relaxed); }
    // Forgets a stop asked for a scan that has ended already; call before
    // starting a scan, while no operation runs.
    void clearScanStop() { stopRequested_.store(false, std::memory_order_relaxed); }

    // Save, verify or restore an image (image_ops.h): the log gets its lines
    // and the status its summary. stopScan() cancels it at the end of the
    // run under way. A restore asks confirmRestore, when given, before its
    // first write (ImageControl::confirmRestore), with restoreQuestion's
    // text; the card's CID is read for it just before. A save writes into sink;
    // verify and restore read source (none: the file as it stands); digest
    // takes the card's blocks, writtenDigest a restore's blocks as written.
    ImageReport imageOperation(const ImageRequest& request,
                               std::function<void(const ImageProgress&)> progress = {},
                               std::function<bool(const std::string& question)> confirmRestore = {},
                               ImageSink* sink = nullptr, ImageSource* source = nullptr,
                               ImageDigest* digest = nullptr, ImageDigest* writtenDigest = nullptr);
    // The capacity check (check.h): the blocks it writes kept in backup;
    // the log gets its lines and the status its summary. stopScan() or a
    // signal stops it; halt too.
    CheckReport checkCard(CheckBackup& backup, std::function<void(const CheckProgress&)> progress = {},
                          const CheckRequest& request = {});
    // Puts an interrupted check's blocks back (--check-restore).
    CheckReport checkRestore(const CheckBackupData& data, CheckBackup& backup,
                             std::function<void(const CheckProgress&)> progress = {});
    void showCheckReport(const CheckReport& report);
    // An image operation that ended before the card (its file refused):
    // its lines in the log, its summary as the status.
    void showImageReport(const ImageReport& report);
    // The cancel flag stopScan() sets, for a signal handler to set too, and
    // where that handler keeps the signal's number: a stop with it set is an
    // interrupt. Async-signal-safe: both are lock-free atomics.
    std::atomic<bool>& stopFlag() { return stopRequested_; }
    void setInterruptSignal(const std::atomic<int>* signal) { interruptSignal_ = signal; }
    // The last init MMC started the card (as an MMC or an SD card).
    bool started() const { return started_; }

    // The scan's stopwatch; tests put a fake one in.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    void setClock(Clock clock);

    std::uint64_t cardAddress() const { return cardAddress_; }
    void setCardAddress(std::uint64_t address) { cardAddress_ = address; }
    const SectorBuffer& sectorBuffer() const { return sectorBuffer_; }
    // The link of a session made on a Port.
    Link& link() { return ownLine_->link(); }
    SpiTransport& transport() { return transport_; }
    Card& card() { return card_; }

private:
    std::string failureText(const SectorRead& r) const;
    // Reads the block at cardAddress_; a block the card cannot be sent is
    // refused before any frame. A failed token wait leaves its log line.
    SectorRead readBlock();
    SectorRead readInto(std::uint32_t argument, SectorBuffer& buffer, R1Rule rule = R1Rule::buttons);
    // Before an operation that talks to the card: a card the last write left
    // busy is waited for; false (and said) when it never lets go.
    bool cardReleased();
    // After each operation: a trace that stopped at its size limit says so once.
    void noteTraceLimit();
    // A report's lines in place of the log, its summary as the status.
    void showReport(const std::vector<std::string>& lines, const std::string& summary);
    std::string unreachableText() const;
    // The check's stop flag, signal, clock and backup.
    CheckControl checkControl(CheckBackup& backup, std::function<void(const CheckProgress&)> progress);

    Output& out_;
    std::unique_ptr<LineTransport> ownLine_;
    SpiTransport& transport_;
    Card card_;
    std::uint64_t cardAddress_ = 0; // byte address; block-addressed cards get it / 512
    SectorBuffer sectorBuffer_{};
    std::atomic<bool> stopRequested_{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
    const std::atomic<int>* interruptSignal_ = nullptr;
    bool started_ = false;
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

} // namespace mmc
