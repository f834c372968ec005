// The operator window TForm1: the seventeen controls at their fixed places
// and one handler per button. It only mirrors and forwards: the session
// (core) does every operation, on a worker thread owned by the form, one
// at a time, and writes back through WindowOutput.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QThread>
#include <QWidget>

#include "mmcbench/check.h"
#include "mmcbench/image_progress.h"
#include "mmcbench/port.h"
#include "mmcbench/transport.h"
#include "mmcbench/session.h"
#include "mmcbench/window_output.h"

class QFont;
class QFontMetrics;
class QAction;
class QLabel;
class QMenu;
class QToolButton;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QString;
class QWidget;

namespace mmc {

// The widest dump line a font can show: 32 times the widest byte form, a
// character from 21 to 127 after its space or two hex digits.
QString widestDumpLine(const QFontMetrics& metrics);

// The width a line of the log has for its text: Memo1 inside its frame and
// the document's margins.
int logTextWidth(const QPlainTextEdit& log);

// The log's font: the desktop's fixed-pitch face at the form's 8 points,
// smaller only if the widest dump line would not fit into width pixels.
QFont logFont(int width);

// What a button says in the status line while no port is open.
inline constexpr const char* kNoPortText = "no port open: choose one in the Port menu";

// The conversion error and port failures: a stop box whose text is shown
// exactly as given, never read as markup.
void showErrorBox(QWidget* parent, const QString& text);

// The answer to the full check's first question.
enum class FullCheckChoice { cancel, read, write };

} // namespace mmc

class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Builds the controls, then runs FormCreate (one write of 0 to the
    // port) before the window is shown. Throws mmc::PortError from that write.
    explicit TForm1(mmc::SpiTransport& transport, QWidget* parent = nullptr);
    explicit TForm1(mmc::Port& port, QWidget* parent = nullptr);
    // No port open: the buttons say kNoPortText until setTransport.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The controls in the form's declaration order.
    QPushButton* Button1;     // "halt"
    QLineEdit* Edit2;         // byte box, address bits 7-0
    QPushButton* Button2;     // "init MMC"
    QPlainTextEdit* Memo1;    // the log
    QPushButton* Button9;     // "read specific sector"
    QPushButton* Button5;     // "read CSD"
    QPushButton* Button8;     // "read CID"
    QPushButton* Button10;    // "clear memo"
    QPushButton* Button11;    // "read OCR"
    QLineEdit* Edit1;         // the status line
    QLineEdit* Edit3;         // byte box, address bits 15-8
    QPushButton* Button21;    // "read next sector"
    QLineEdit* Edit4;         // byte box, address bits 23-16
    QPushButton* Button15;    // "write a sector"
    QPushButton* Button17;    // "read continuous"; "stop" while a scan runs
    QLineEdit* Edit5;         // byte box, address bits 31-24
    QPushButton* Button3;     // "read status"

    // A running scan's progress, in the free space under the button column.
    // Not one of the controls: it takes no focus and hides when no scan runs.
    QLabel* ScanProgress;

    // The "Card" menu (mmc::kCardMenu), on a tool button in the free space
    // right of "clear memo": not one of the controls, it takes no focus.
    QToolButton* CardMenuButton;
    QMenu* CardMenu;
    // Shown while a save, verify or restore runs; its Cancel stops it at the end of the run under way.
    mmc::ImageProgressDialog* ImageProgress;

    // The image items' dialogs; tests put their own in. The file for op,
    // empty when the operator cancelled: save asks with a save dialog, whose
    // own question about an existing file is the consent to write over it.
    std::function<QString(mmc::ImageOp op)> chooseImageFile;
    // The question before a restore writes the card: true to go on.
    std::function<bool(const QString& question)> confirmRestore;
    // The check's result, once it has ended: its lines as one text.
    std::function<void(const QString& text)> showCheckResult;
    // "Check card fully...": read every block, or also write it (the card's
    // data lost), or cancel; a write needs a second, explicit yes.
    std::function<mmc::FullCheckChoice(const QString& question)> chooseFullCheck;
    std::function<bool(const QString& warning)> confirmDestroy;
    // A full check's result: its lines and the report the charts are drawn from.
    std::function<void(const QString& text, const mmc::CheckReport& report)> showFullCheckResult;
    // The check itself, on the worker thread; tests put in their own report.
    std::function<mmc::CheckReport(mmc::Session& session, std::function<void(const mmc::CheckProgress&)> progress,
                                   const mmc::CheckRequest& request)>
        runCheck;
    // The question before "write a sector" overwrites a block that holds data.
    std::function<bool(const QString& question)> confirmWrite;
    // False under --press: its caption is the operator's say-so, and the
    // write goes out at once with the very port accesses of script mode.
    bool askBeforeWrite = true;

    void FormCreate();
    void Button1Click();  // halt
    void Button2Click();  // init MMC
    void Button9Click();  // read specific sector
    void Button5Click();  // read CSD
    void Button8Click();  // read CID
    void Button10Click(); // clear memo
    void Button11Click(); // read OCR
    void Button21Click(); // read next sector
    void Button15Click(); // write a sector
    void Button17Click(); // read continuous, or stop the running scan
    void Button3Click();  // read status

    // True from a card button's click until its operation has ended.
    bool busy() const { return running_.has_value(); }
    QPushButton* button(mmc::ButtonId id) const;
    // The button whose caption is text now ("stop" finds Button17 during a scan).
    QPushButton* buttonByCaption(const QString& text) const;
    // The Card menu's item for id; nullptr for a button's id.
    QAction* menuAction(mmc::ButtonId id) const;
    // The menu item whose caption (as script mode names it) is text.
    QAction* menuActionByCaption(const QString& text) const;
    mmc::Session& session() { return *session_; }
    bool hasPort() const { return session_ != nullptr; }
    // A new session on transport (nullptr: none), with its FormCreate; only
    // while no operation runs. Throws mmc::PortError from FormCreate, and
    // then has no port.
    void setTransport(mmc::SpiTransport* transport);

    // How halt ends the event loop (closing the window ends it by itself).
    // A running operation has been told to stop at its next byte exchange;
    // the form's destructor waits for it, then main closes the port.
    std::function<void()> quit;

signals:
    // An operation has ended and its texts (and message box, if any) are shown.
    void operationFinished();
    // An operation has started (true) or ended (false).
    void runningChanged(bool running);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    TForm1(std::unique_ptr<mmc::SpiTransport> own, mmc::SpiTransport* borrowed, QWidget* parent);

    QPushButton* makeButton(mmc::ButtonId id, int left, int top, int width, int height);
    QLineEdit* makeEdit(const char* name, const char* text, int left, int top, int width, int height);
    void start(mmc::ButtonId id);
    void runOnWorker(mmc::ButtonId id, const mmc::Boxes& boxes); // worker thread
    // Runs work; false with error set ("" when halted) when it threw.
    static bool attempt(const std::function<void()>& work, QString& error);
    void startImage(mmc::ButtonId id, mmc::ImageOp op);
    bool askRestore(const QString& question);
    bool askOnGui(const std::function<bool(const QString&)>& ask, const std::string& question); // worker thread
    void runImageOnWorker(const mmc::ImageRequest& request); // worker thread
    void startCheck(mmc::ButtonId id);
    void runCheckOnWorker(const mmc::CheckRequest& request); // worker thread
    void showImageProgress(const mmc::ImageProgress& progress);
    bool imageRunning() const;
    void finish(const QString& error);
    void setRunning(std::optional<mmc::ButtonId> id);
    void stopScan();
    void showScanProgress(std::uint64_t address, std::uint32_t blocksDone, std::uint32_t errors);
    void fitOuterSize();
    void makeCardMenu();

    // Made after the controls they write to; the session is used on the
    // worker only, apart from FormCreate (before the worker starts), stopScan and halt.
    std::unique_ptr<mmc::SpiTransport> ownTransport_; // the line transport of a window made on a Port
    std::unique_ptr<mmc::WindowOutput> output_;
    std::unique_ptr<mmc::Session> session_;
    QThread worker_;
    std::unique_ptr<QObject> workerContext_; // lives on worker_: operations are posted to it
    std::optional<mmc::ButtonId> running_;
    bool fitted_ = false;
    QPointer<QWidget> focusBefore_;
    QString imageDirectory_; // where the last image file was chosen
};
