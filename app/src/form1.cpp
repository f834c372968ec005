/*
 * Runs the operator window and keeps card operations off the GUI thread. A click or menu choice
 * goes to start(), which asks what has to be asked first, marks the operation in running_ and
 * posts it to one worker thread. Texts, progress and the end come back as queued calls, and
 * finish() closes each operation on the GUI thread. running_ is read and written on the GUI thread
 * only, while the session is shared: the worker operates it, and the GUI thread only sets or
 * clears its stop requests during a run. Halt must come before the wait for the worker, and the
 * session must go before its transport.
 */
#include "mmcbench/form1.h"

#include "mmcbench/check_backup.h"
#include "mmcbench/check_result.h"
#include "mmcbench/image_files.h"
#include "mmcbench/line_transport.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

#include "mmcbench/text.h"

using mmc::ButtonId;

namespace {

// Outer size with the frame; with no frame (a bare X server) the client takes it.
constexpr QSize kOuterSize{595, 446};
constexpr QPoint kPosition{123, 97};
// The controls' right and lowest edges (Memo1 and "halt" end at 577, Edit1 at 413):
// a thick frame never cuts a control.
constexpr QSize kMinClient{577, 413};

// The id must be in kButtons, because the result is dereferenced without a test for the end. For
// an id that may be missing there, use menuItem(), which returns nullptr.
const mmc::ButtonInfo& info(ButtonId id)
{
    return *std::find_if(mmc::kButtons.begin(), mmc::kButtons.end(),
                         [id](const mmc::ButtonInfo& b) { return b.id == id; });
}

std::string boxText(const QLineEdit* edit) { return edit->text().toStdString(); }

// The Card menu's row for id; nullptr for a button's id.
const mmc::ButtonInfo* menuItem(ButtonId id)
{
    const auto it = std::find_if(mmc::kCardMenu.begin(), mmc::kCardMenu.end(),
                                 [id](const mmc::ButtonInfo& b) { return b.id == id; });
    return it != mmc::kCardMenu.end() ? &*it : nullptr;
}

// "Save image" for the item "&Save image...": the file dialog's and the progress dialog's title.
QString imageTitle(mmc::ImageOp op)
{
    // Items without an image operation hold an empty optional, which equals no op, so they are
    // passed over.
    for (const auto& item : mmc::kCardMenu)
        if (item.image == op) {
            QString text = QString::fromUtf8(item.menuText).remove(QLatin1Char('&'));
            if (text.endsWith(QLatin1String("...")))
                text.chop(3);
            return text;
        }
    return {};
}

// A question whose yes writes to the card: No is the default, so Enter keeps the data.
bool askBeforeWriting(QWidget* parent, const QString& question)
{
    QMessageBox box(QMessageBox::Question, QGuiApplication::applicationDisplayName(), question,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    // The default text format lets Qt guess whether a text is markup; plain text shows the
    // question exactly as it was passed in.
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

// The full check's first question: read, write (destroys the data) or cancel; Cancel is the default.
mmc::FullCheckChoice askFullCheck(QWidget* parent, const QString& question)
{
    QMessageBox box(QMessageBox::Question, QObject::tr("Check card fully"), question, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* read = box.addButton(QObject::tr("&Read every block"), QMessageBox::AcceptRole);
    QPushButton* write = box.addButton(QObject::tr("&Write and read back (destroys the data)"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    // Escape and closing the box count as Cancel, so every way out except the two named buttons
    // ends in the last return and leaves the card alone.
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == read)
        return mmc::FullCheckChoice::read;
    if (box.clickedButton() == write)
        return mmc::FullCheckChoice::write;
    return mmc::FullCheckChoice::cancel;
}

// The second, explicit yes before the card's data is destroyed: a warning, Cancel the default.
bool askDestroy(QWidget* parent, const QString& warning)
{
    QMessageBox box(QMessageBox::Warning, QObject::tr("Destroy all data on the card?"), warning, QMessageBox::NoButton,
                    parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* destroy = box.addButton(QObject::tr("&Destroy all data"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // Only a click on the destroy button gives true; Cancel, Escape and closing the box all give
    // false.
    return box.clickedButton() == destroy;
}

constexpr int kLogPointSize = 8;   // the form's size
// The floor for logFont(): below this the text is not shrunk further, even if the widest dump line
// still does not fit.
constexpr int kLogSmallestPixels = 6;

} // namespace

namespace mmc {

QString widestDumpLine(const QFontMetrics& metrics)
{
    QString widest;
    // Starts below any real width, so the first form is taken in any case. On a tie the earlier
    // form stays.
    int widestAdvance = -1;
    auto consider = [&](const QString& form) {
        if (const int advance = metrics.horizontalAdvance(form); advance > widestAdvance) {
            widest = form;
            widestAdvance = advance;
        }
    };
    for (int c = 21; c <= 127; ++c) // the bytes the dump shows as characters
        consider(QStringLiteral(" ") + QChar(c));
    const QString hexDigits = QString::fromLatin1(mmc::kHexDigits);
    // Doubled digits are enough: where widths simply add up, the widest pair is the widest digit
    // twice, so mixed pairs such as "3F" need no measuring.
    for (const QChar d : hexDigits)
        consider(QString(2, d));
    return widest.repeated(32);
}

int logTextWidth(const QPlainTextEdit& log)
{
    // The margin lies on both sides and is rounded up before doubling, so the result is never too
    // wide: a margin of 4 takes 8 pixels, one of 4.5 takes 10.
    return log.contentsRect().width() - 2 * static_cast<int>(std::ceil(log.document()->documentMargin()));
}

QFont logFont(int width)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSize(kLogPointSize);
    const auto fits = [width](const QFont& f) {
        const QFontMetrics metrics(f);
        return metrics.horizontalAdvance(widestDumpLine(metrics)) <= width;
    };
    // Steps down one pixel at a time from the size the 8 points came to, measuring again before
    // each step. If 8 points give 11 pixels, it tries 10, 9, 8, 7 and 6 and then stops. QFontInfo
    // is needed for the start, since a font set in points has no pixel size of its own.
    for (int pixels = QFontInfo(font).pixelSize() - 1; !fits(font) && pixels >= kLogSmallestPixels; --pixels)
        font.setPixelSize(pixels);
    return font;
}

void showErrorBox(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText); // '<b>12</b>' in a box is shown as typed
    box.exec();
}

} // namespace mmc

TForm1::TForm1(mmc::Port& port, QWidget* parent)
    : TForm1(std::make_unique<mmc::LineTransport>(port), nullptr, parent)
{
}

// The transport is only borrowed: the caller keeps it alive until the form is destroyed or
// setTransport() has replaced it.
TForm1::TForm1(mmc::SpiTransport& transport, QWidget* parent) : TForm1(nullptr, &transport, parent) {}

TForm1::TForm1(QWidget* parent) : TForm1(nullptr, nullptr, parent) {}

// The public constructors pass at most one of own and borrowed. With both null the window opens
// without a session, and start() answers every operation with kNoPortText.
TForm1::TForm1(std::unique_ptr<mmc::SpiTransport> own, mmc::SpiTransport* borrowed, QWidget* parent)
    : QWidget(parent), ownTransport_(std::move(own))
{
    mmc::SpiTransport* transport = borrowed ? borrowed : ownTransport_.get();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    // Where MS Sans Serif is missing, a face of about its metrics keeps the captions inside their buttons.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Arial"),
                                QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"),
                                QStringLiteral("Helvetica")});
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSize(8);
    setFont(font);
    move(kPosition);
    resize(kOuterSize);

    // Placed by hand, no layout manager: resizing the window moves nothing.
    Button1 = makeButton(ButtonId::Button1, 504, 384, 73, 25);
    // The four address boxes stand side by side with the high byte on the left: Edit5 at 16, Edit4
    // at 40, Edit3 at 64, Edit2 at 88. So $00 $00 $02 $00 reads as address 512.
    Edit2 = makeEdit("Edit2", "$00", 88, 144, 25, 21);
    Button2 = makeButton(ButtonId::Button2, 24, 16, 73, 25);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    // The geometry has to be set before the font: logFont() fits the dump line to the width
    // measured from this rectangle.
    Memo1->setGeometry(144, 16, 433, 289);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setTabChangesFocus(true);
    Memo1->setPlainText(QStringLiteral("Memo1"));
    // Fixed pitch keeps the dump's columns; the widest dump line fits on one line.
    Memo1->setFont(mmc::logFont(mmc::logTextWidth(*Memo1)));
    Button9 = makeButton(ButtonId::Button9, 8, 112, 113, 25);
    Button5 = makeButton(ButtonId::Button5, 64, 48, 57, 25);
    Button8 = makeButton(ButtonId::Button8, 8, 48, 57, 25);
    Button10 = makeButton(ButtonId::Button10, 296, 320, 89, 25);
    Button11 = makeButton(ButtonId::Button11, 8, 72, 57, 25);
    Edit1 = makeEdit("Edit1", "Edit1", 8, 392, 321, 21);
    Edit3 = makeEdit("Edit3", "$00", 64, 144, 25, 21);
    Button21 = makeButton(ButtonId::Button21, 8, 176, 113, 25);
    Edit4 = makeEdit("Edit4", "$00", 40, 144, 25, 21);
    Button15 = makeButton(ButtonId::Button15, 8, 336, 113, 25);
    Button17 = makeButton(ButtonId::Button17, 8, 208, 113, 25);
    Edit5 = makeEdit("Edit5", "$00", 16, 144, 25, 21);
    // 25 pixels show three digits of "$1FFFF": the tooltip shows it whole.
    Edit5->setToolTip(Edit5->text());
    connect(Edit5, &QLineEdit::textChanged, Edit5, &QLineEdit::setToolTip);
    // The status line shows a long text's start (WindowOutput), the tooltip all of it.
    connect(Edit1, &QLineEdit::textChanged, Edit1, &QLineEdit::setToolTip);
    Button3 = makeButton(ButtonId::Button3, 64, 72, 57, 25);

    ScanProgress = new QLabel(this);
    ScanProgress->setObjectName(QStringLiteral("ScanProgress"));
    ScanProgress->setGeometry(8, 240, 129, 90);
    ScanProgress->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ScanProgress->setWordWrap(true);
    ScanProgress->setFocusPolicy(Qt::NoFocus);
    ScanProgress->hide();

    makeCardMenu();
    ImageProgress = new mmc::ImageProgressDialog(this);
    // Cancel uses the same stop request as a scan. That is why startImage() and startCheck() clear
    // it before they begin, just as start() does for a scan.
    connect(ImageProgress, &mmc::ImageProgressDialog::cancelRequested, this, &TForm1::stopScan);

    QWidget* const tabOrder[] = {Button1, Edit2,  Button2,  Memo1, Button9,  Button5,
                                       Button8, Button10, Button11, Edit1, Edit3,    Button21,
                                       Edit4,   Button15, Button17, Edit5, Button3};
    // Chains neighbours, so the seventeen controls need sixteen calls. A control added to the form
    // takes its place in the Tab order by its place in this array.
    for (std::size_t i = 0; i + 1 < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i], tabOrder[i + 1]);

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button9, &QPushButton::clicked, this, &TForm1::Button9Click);
    connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    connect(Button8, &QPushButton::clicked, this, &TForm1::Button8Click);
    connect(Button10, &QPushButton::clicked, this, &TForm1::Button10Click);
    connect(Button11, &QPushButton::clicked, this, &TForm1::Button11Click);
    connect(Button21, &QPushButton::clicked, this, &TForm1::Button21Click);
    connect(Button15, &QPushButton::clicked, this, &TForm1::Button15Click);
    connect(Button17, &QPushButton::clicked, this, &TForm1::Button17Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);

    // The hooks from here to runCheck are defaults that can be replaced from outside. The dialogs
    // among them run on the GUI thread, but runCheck is called on the worker and must not touch
    // widgets.
    quit = [] { QCoreApplication::exit(0); };
    chooseImageFile = [this](mmc::ImageOp op) {
        const QString filter = tr("Card images (*.img);;All files (*)");
        return op == mmc::ImageOp::save
                   ? QFileDialog::getSaveFileName(this, imageTitle(op), imageDirectory_, filter)
                   : QFileDialog::getOpenFileName(this, imageTitle(op), imageDirectory_, filter);
    };
    confirmRestore = [this](const QString& question) { return askBeforeWriting(this, question); };
    confirmWrite = [this](const QString& question) { return askBeforeWriting(this, question); };
    showCheckResult = [this](const QString& text) {
        QMessageBox box(QMessageBox::Information, tr("Check card"), text, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
    chooseFullCheck = [this](const QString& question) { return askFullCheck(this, question); };
    confirmDestroy = [this](const QString& warning) { return askDestroy(this, warning); };
    showFullCheckResult = [this](const QString& text, const mmc::CheckReport& report) {
        mmc::CheckResultDialog dialog(text, report, this);
        dialog.exec();
    };
    runCheck = [](mmc::Session& session, std::function<void(const mmc::CheckProgress&)> progress,
                  const mmc::CheckRequest& request) { return mmc::runCheckFiles(session, std::move(progress), request); };

    mmc::WindowTargets targets;
    targets.log = Memo1;
    targets.status = Edit1;
    // High byte first, the same order in which start() fills mmc::Boxes; the two must change
    // together.
    targets.boxes = {Edit5, Edit4, Edit3, Edit2};
    targets.progress = [this](std::uint64_t address, std::uint32_t blocksDone, std::uint32_t errors) {
        showScanProgress(address, blocksDone, errors);
    };
    // Made even without a port, because setTransport() builds each later session on this same
    // output.
    output_ = std::make_unique<mmc::WindowOutput>(this, std::move(targets));
    // Before the worker starts: a PortError here leaves no thread running.
    if (transport) {
        session_ = std::make_unique<mmc::Session>(*transport, *output_);
        FormCreate();
    }

    // Has no parent, since Qt cannot move an object with a parent to another thread. Calls queued
    // to it run one after another in the worker's event loop.
    workerContext_ = std::make_unique<QObject>();
    workerContext_->moveToThread(&worker_);
    worker_.setObjectName(QStringLiteral("card operations"));
    worker_.start();
}

// Each step relies on the one before: halt makes a running operation end, quit ends the event loop
// after it, and wait returns once the thread is done. Only then may the context be deleted from
// this thread, and the session and output be destroyed with the members. A finish() still queued
// for the form is dropped with it.
TForm1::~TForm1()
{
    if (session_)
        session_->halt(); // a running operation ends at its next byte exchange
    worker_.quit();
    worker_.wait();
    workerContext_.reset();
}

QPushButton* TForm1::makeButton(ButtonId id, int left, int top, int width, int height)
{
    const mmc::ButtonInfo& b = info(id);
    auto* button = new QPushButton(QString::fromUtf8(b.caption), this);
    button->setObjectName(QString::fromUtf8(b.name));
    button->setGeometry(left, top, width, height);
    return button;
}

void TForm1::makeCardMenu()
{
    CardMenuButton = new QToolButton(this);
    CardMenuButton->setObjectName(QStringLiteral("CardMenuButton"));
    CardMenuButton->setText(QString::fromUtf8(mmc::kCardMenuTitle)); // Alt+C opens the menu
    CardMenuButton->setGeometry(400, 320, 57, 25); // beside "clear memo", clear of all seventeen controls
    CardMenuButton->setFocusPolicy(Qt::NoFocus);   // Tab keeps to the controls
    CardMenuButton->setPopupMode(QToolButton::InstantPopup);
    CardMenu = new QMenu(QString::fromUtf8(mmc::kCardMenuTitle), this);
    CardMenu->setObjectName(QStringLiteral("CardMenu"));
    for (const auto& item : mmc::kCardMenu) {
        QAction* action = CardMenu->addAction(QString::fromUtf8(item.menuText));
        // menuAction() finds the item again by this name, so it must be set and be unique within
        // the menu.
        action->setObjectName(QString::fromUtf8(item.name));
        // A copy for the handler, which outlives the loop variable it is taken from.
        const ButtonId id = item.id;
        connect(action, &QAction::triggered, this, [this, id] { start(id); });
    }
    CardMenuButton->setMenu(CardMenu);
}

QAction* TForm1::menuAction(ButtonId id) const
{
    const mmc::ButtonInfo* item = menuItem(id);
    return item ? CardMenu->findChild<QAction*>(QString::fromUtf8(item->name)) : nullptr;
}

QAction* TForm1::menuActionByCaption(const QString& text) const
{
    // Compares with the item's caption, not with the menu text, which carries the "&" and the
    // dots. The match must be exact, including case; no match gives nullptr.
    for (const auto& item : mmc::kCardMenu)
        if (text == QString::fromUtf8(item.caption))
            return menuAction(item.id);
    return nullptr;
}

QLineEdit* TForm1::makeEdit(const char* name, const char* text, int left, int top, int width, int height)
{
    auto* edit = new QLineEdit(QString::fromUtf8(text), this);
    edit->setObjectName(QString::fromUtf8(name));
    edit->setMaxLength(std::numeric_limits<int>::max()); // no limit of the field's own
    edit->setGeometry(left, top, width, height);
    return edit;
}

QPushButton* TForm1::button(ButtonId id) const
{
    // There is no default label: a ButtonId added without a case of its own would come out as
    // Button3, so add new ids here too.
    switch (id) {
    case ButtonId::Button1: return Button1;
    case ButtonId::Button2: return Button2;
    case ButtonId::Button9: return Button9;
    case ButtonId::Button5: return Button5;
    case ButtonId::Button8: return Button8;
    case ButtonId::Button10: return Button10;
    case ButtonId::Button11: return Button11;
    case ButtonId::Button21: return Button21;
    case ButtonId::Button15: return Button15;
    case ButtonId::Button17: return Button17;
    case ButtonId::CardReport: // Card menu items, not buttons
    case ButtonId::SaveImage:
    case ButtonId::VerifyImage:
    case ButtonId::RestoreImage:
    case ButtonId::CheckCard:
    case ButtonId::CheckCardFully: return nullptr;
    case ButtonId::Button3: break;
    }
    return Button3;
}

QPushButton* TForm1::buttonByCaption(const QString& text) const
{
    for (const auto& b : mmc::kButtons)
        if (button(b.id)->text() == text)
            return button(b.id);
    return nullptr;
}

// Needs a session, so it must not be called while hasPort() is false.
void TForm1::FormCreate() { session_->FormCreate(); }

void TForm1::setTransport(mmc::SpiTransport* transport)
{
    // The worker may be using the session during an operation, so replacing it then would pull it
    // from under that thread.
    if (busy())
        throw std::logic_error("the port changes only while no operation runs");
    // The session goes first because it works on the transport. After this the caller may destroy
    // the transport it had lent before.
    session_.reset();
    ownTransport_.reset();
    if (!transport)
        return;
    session_ = std::make_unique<mmc::Session>(*transport, *output_);
    try {
        FormCreate();
    } catch (...) {
        // Without this the form would keep a session on a port that failed; now hasPort() is false
        // and the caller is free to destroy the transport.
        session_.reset();
        throw;
    }
}

void TForm1::Button1Click()
{
    // Nothing more goes to the port: a running operation stops before its
    // next byte exchange, and the destructors close the port.
    if (session_)
        session_->halt();
    quit();
}

void TForm1::Button2Click() { start(ButtonId::Button2); }
void TForm1::Button9Click() { start(ButtonId::Button9); }
void TForm1::Button5Click() { start(ButtonId::Button5); }
void TForm1::Button8Click() { start(ButtonId::Button8); }
void TForm1::Button10Click() { start(ButtonId::Button10); } // an operation too: it never overlaps one
void TForm1::Button11Click() { start(ButtonId::Button11); }
void TForm1::Button21Click() { start(ButtonId::Button21); }
void TForm1::Button15Click() { start(ButtonId::Button15); }
void TForm1::Button3Click() { start(ButtonId::Button3); }

void TForm1::Button17Click()
{
    // An empty running_ equals no id, so an idle window goes on to start(). During any other
    // operation start() returns at once.
    if (running_ == ButtonId::Button17)
        stopScan();
    else
        start(ButtonId::Button17);
}

void TForm1::start(ButtonId id)
{
    // The disabled buttons already keep most clicks away; this test also covers calls made
    // straight to a handler, so two operations never overlap.
    if (busy())
        return;
    if (!session_) {
        Edit1->setText(QString::fromUtf8(mmc::kNoPortText));
        return;
    }
    // Image items and checks branch off before anything is marked as running: they first put
    // questions to the operator, who may still cancel, and then mark and post the operation
    // themselves.
    if (const mmc::ButtonInfo* item = menuItem(id); item && item->image) {
        startImage(id, *item->image);
        return;
    }
    if (const mmc::ButtonInfo* item = menuItem(id); item && item->check) {
        startCheck(id);
        return;
    }
    // The boxes as they stand at the click; the operator may type on meanwhile.
    const mmc::Boxes boxes{boxText(Edit5), boxText(Edit4), boxText(Edit3), boxText(Edit2)};
    if (id == ButtonId::Button17)
        session_->clearScanStop(); // a stop that came after the last scan ended is not for this one
    // Marked before posting, so no second click can slip in between. The stop request was cleared
    // here and not on the worker, so that a stop clicked while the scan still waits in the queue
    // is kept.
    setRunning(id);
    QMetaObject::invokeMethod(
        workerContext_.get(), [this, id, boxes] { runOnWorker(id, boxes); }, Qt::QueuedConnection);
}

bool TForm1::attempt(const std::function<void()>& work, QString& error)
{
    // A stopped operation leaves error as it was, so a caller that passed an empty string shows no
    // box. The handler for std::exception has to stay last, or it would catch derived types meant
    // for the ones above. The conversion error gets its full stop here, while the other texts are
    // shown unchanged.
    try {
        work();
        return true;
    } catch (const mmc::OperationStopped&) {
        // Halt or close: the program is ending, there is nothing to show.
    } catch (const mmc::EConvertError& e) {
        error = QString::fromUtf8(e.what()) + QLatin1Char('.');
    } catch (const mmc::PortError& e) {
        error = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what()); // shown, and the window goes on
    }
    return false;
}

void TForm1::runOnWorker(ButtonId id, const mmc::Boxes& boxes)
{
    QString error;
    // The session calls back with its question in the middle of the operation, and askOnGui()
    // holds this thread until confirmWrite has answered. With askBeforeWrite false the button
    // takes the same path through press() as the others.
    if (id == ButtonId::Button15 && askBeforeWrite)
        // The window asks before it overwrites a block that holds data.
        attempt([&] { session_->writeSectorAsking([this](const std::string& q) { return askOnGui(confirmWrite, q); }); },
                error);
    else
        attempt([&] { session_->press(id, boxes); }, error);
    // Queued behind every text the operation posted.
    QMetaObject::invokeMethod(this, [this, error] { finish(error); }, Qt::QueuedConnection);
}

void TForm1::startImage(ButtonId id, mmc::ImageOp op)
{
    const QString chosen = chooseImageFile(op);
    // The file dialog runs an event loop of its own, so another operation may have started since
    // start() looked; busy() is therefore tested again.
    if (chosen.isEmpty() || busy())
        return; // the dialog was cancelled
    imageDirectory_ = QFileInfo(chosen).absolutePath();
    mmc::ImageRequest request;
    request.op = op;
    request.path = QFile::encodeName(chosen).toStdString();
    request.force = op == mmc::ImageOp::save; // the save dialog asked before an existing file
    session_->clearScanStop(); // a stop that came after the last scan ended is not for this one
    // Comes before the dialog is shown: setRunning() notes which control has the focus, and
    // progress reports are only shown while running_ names an image item or a check.
    setRunning(id);
    ImageProgress->begin(imageTitle(request.op), QFile::decodeName(request.path.c_str()));
    ImageProgress->show();
    QMetaObject::invokeMethod(
        workerContext_.get(), [this, request] { runImageOnWorker(request); }, Qt::QueuedConnection);
}

// GUI thread, while the worker waits: the restore has read the card's size
// and checked the file, and asks with the very values it will use.
bool TForm1::askRestore(const QString& question)
{
    // Takes the progress dialog and its Cancel off the screen while the question is open. After a
    // No it stays hidden, and finish() then ends the operation as usual.
    ImageProgress->hide();
    const bool yes = confirmRestore(question);
    if (yes)
        ImageProgress->show();
    return yes;
}

// Worker thread: asks on the GUI thread and waits for the answer.
bool TForm1::askOnGui(const std::function<bool(const QString&)>& ask, const std::string& question)
{
    // Starts as No, so if the call cannot be delivered nothing is written.
    bool yes = false;
    // The lambda may refer to locals because this thread waits until it has run. For the same
    // reason askOnGui() must never be called on the GUI thread, which would then wait for itself.
    QMetaObject::invokeMethod(
        this, [&] { yes = ask(QString::fromStdString(question)); }, Qt::BlockingQueuedConnection);
    return yes;
}

void TForm1::runImageOnWorker(const mmc::ImageRequest& request)
{
    // A new poster for each operation, so its first report goes out at once instead of being held
    // back by the interval of the one before.
    mmc::ImageProgressPoster progress(this, [this](const mmc::ImageProgress& p) { showImageProgress(p); });
    const auto confirm = [this](const std::string& question) {
        return askOnGui([this](const QString& q) { return askRestore(q); }, question);
    };
    QString error;
    attempt([&] { mmc::runImageFiles(*session_, request, progress, confirm); }, error);
    // Queued to the same object as the progress reports and after them, so the last report is
    // shown before finish() hides the dialog.
    QMetaObject::invokeMethod(this, [this, error] { finish(error); }, Qt::QueuedConnection);
}

void TForm1::startCheck(ButtonId id)
{
    mmc::CheckRequest request;
    // Only the full check asks anything; the plain one goes ahead with the request's default
    // values.
    if (menuItem(id)->full) {
        const mmc::FullCheckChoice choice = chooseFullCheck(
            tr("The full check reads every block of the card and times reads and writes.\n\n"
               "Read: every block is read; the few blocks it writes to time the writes are kept and put back.\n"
               "Write: every block is also written with a pattern and read back. This destroys all data on "
               "the card."));
        if (choice == mmc::FullCheckChoice::cancel || busy())
            return;
        // The order of the tests matters: the warning appears only for the write choice, and
        // busy() is read after it has closed, because that box too runs an event loop in which
        // something else may have started.
        if (choice == mmc::FullCheckChoice::write &&
            (!confirmDestroy(tr("Every block of the card will be written over: all files and partitions on it "
                                "are lost and cannot be brought back.\n\nDestroy all data on the card?")) ||
             busy()))
            return;
        request.full = true;
        request.destructive = choice == mmc::FullCheckChoice::write;
    }
    session_->clearScanStop(); // a stop that came after the last scan ended is not for this one
    setRunning(id);
    QString title = QString::fromUtf8(menuItem(id)->menuText).remove(QLatin1Char('&')); // "Check card fully"
    if (title.endsWith(QLatin1String("...")))
        title.chop(3);
    ImageProgress->begin(title,
                         tr("Kept blocks wait in %1").arg(QFile::decodeName(mmc::checkStateDirectory().c_str())));
    ImageProgress->show();
    QMetaObject::invokeMethod(
        workerContext_.get(), [this, request] { runCheckOnWorker(request); }, Qt::QueuedConnection);
}

void TForm1::runCheckOnWorker(const mmc::CheckRequest& request)
{
    // This lambda runs on the GUI thread, where running_ may be read; the worker only posts the
    // report.
    mmc::CheckProgressPoster progress(this, [this](const mmc::CheckProgress& p) {
        if (imageRunning())
            ImageProgress->showCheckProgress(p);
    });
    QString error;
    mmc::CheckReport report;
    const bool ran = attempt([&] { report = runCheck(*session_, progress, request); }, error);
    // Stays empty when the check threw or was halted, which tells the lambda below to open no
    // result dialog.
    QString text;
    if (ran) {
        for (const auto& line : mmc::checkLines(report))
            text += QString::fromStdString(line) + QLatin1Char('\n');
        // Names the backup this check kept, or else the pending file the report mentions. When
        // both are empty no restore hint is added.
        const std::string backup = report.backupKept ? report.backupPath : report.pendingFile;
        if (!backup.empty())
            text += tr("To put the blocks back: mmc-bench --port PORT --check-restore %1\n"
                       "(PORT: the port this window uses)")
                        .arg(QFile::decodeName(backup.c_str()));
    }
    const bool full = request.full;
    QMetaObject::invokeMethod(
        this,
        [this, error, text, full, report] {
            // Comes before the result: it hides the progress dialog, enables the buttons and emits
            // operationFinished, and only then does the result dialog open and wait for the
            // operator.
            finish(error);
            if (text.isEmpty())
                return;
            if (full)
                showFullCheckResult(text, report);
            else
                showCheckResult(text);
        },
        Qt::QueuedConnection);
}

bool TForm1::imageRunning() const
{
    // Counts the checks as well as the image items, since both use the ImageProgress dialog. A
    // button's id gives nullptr from menuItem() and so false, as does a menu item with neither.
    const mmc::ButtonInfo* item = running_ ? menuItem(*running_) : nullptr;
    return item && (item->image || item->check);
}

void TForm1::showImageProgress(const mmc::ImageProgress& progress)
{
    if (imageRunning())
        ImageProgress->showProgress(progress);
}

void TForm1::finish(const QString& error)
{
    // Has to be looked at before setRunning() empties running_.
    if (running_ == ButtonId::CardReport) {
        // The report is read from its first line down.
        Memo1->moveCursor(QTextCursor::Start);
        Memo1->ensureCursorVisible();
    }
    // The window is set back before the error box opens, so the progress dialog is gone while the
    // operator reads the message. operationFinished follows once the box is closed.
    setRunning(std::nullopt);
    if (!error.isEmpty())
        mmc::showErrorBox(this, error);
    emit operationFinished();
}

void TForm1::setRunning(std::optional<ButtonId> id)
{
    // Noted before the loops below disable the controls, because Qt moves the focus away from a
    // widget that is disabled.
    if (id)
        focusBefore_ = focusWidget();
    // Set before the signal, so a slot that calls busy() already gets the new state.
    running_ = id;
    emit runningChanged(id.has_value());
    for (const auto& b : mmc::kButtons)
        if (b.id != ButtonId::Button1) // halt stays live
            button(b.id)->setEnabled(!id);
    for (const auto& item : mmc::kCardMenu)
        menuAction(item.id)->setEnabled(!id);
    if (id == ButtonId::Button17) {
        Button17->setText(QString::fromUtf8(mmc::kStopCaption));
        // The loop above has just disabled this button with the others; during a scan it has to
        // stay live as "stop".
        Button17->setEnabled(true);
        ScanProgress->setText(QStringLiteral("scanning"));
        ScanProgress->show();
    } else if (!id) {
        Button17->setText(QString::fromUtf8(info(ButtonId::Button17).caption));
        ScanProgress->hide();
        ImageProgress->hide();
        // The pointer turns null if the widget has been deleted, and a control that is still
        // disabled could not take the focus.
        if (focusBefore_ && focusBefore_->isEnabled())
            focusBefore_->setFocus();
    }
}

void TForm1::stopScan()
{
    if (session_)
        session_->stopScan();
}

void TForm1::showScanProgress(std::uint64_t address, std::uint32_t blocksDone, std::uint32_t errors)
{
    // A report that arrives when no scan is running must not change the label.
    if (running_ != ButtonId::Button17)
        return;
    ScanProgress->setText(mmc::scanProgressText(address, blocksDone, errors));
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // Only asks the operation to stop and does not wait, so the window closes at once; the
    // destructor does the waiting.
    if (session_)
        session_->halt(); // as halt; the last window closed ends the event loop
    event->accept();
}

void TForm1::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && running_ == ButtonId::Button17) {
        stopScan();
        event->accept();
        return;
    }
    // While a restore's question is open the progress dialog is hidden, and Escape must not cancel
    // the operation through it.
    if (event->key() == Qt::Key_Escape && imageRunning() && ImageProgress->isVisible()) {
        ImageProgress->reject(); // as its Cancel
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The window system may report its frame only after mapping.
    QTimer::singleShot(0, this, &TForm1::fitOuterSize);
    // A second try for a frame that is reported late; once fitOuterSize() has done its work,
    // fitted_ makes this call do nothing.
    QTimer::singleShot(300, this, &TForm1::fitOuterSize);
}

void TForm1::fitOuterSize()
{
    const QSize frame = frameGeometry().size() - size();
    if (fitted_ || (frame.width() <= 0 && frame.height() <= 0))
        return; // no frame: the client keeps the whole outer size
    // Done once only, so a size the operator chooses later is kept when the window is shown again.
    fitted_ = true;
    // The frame is taken off the outer size, but never below what the controls need. A frame
    // adding 10 by 38 pixels gives 585 by 408, and the height is then raised to 413 so that Edit1
    // stays whole.
    resize(std::max(kOuterSize.width() - frame.width(), kMinClient.width()),
           std::max(kOuterSize.height() - frame.height(), kMinClient.height()));
}
