/*
 * Carries text and scan progress to the window's widgets by posting small closures to the event
 * loop of the context object's thread. Each closure holds its own copy of the text or numbers plus
 * the target it updates, so the caller goes on without waiting and its buffers may be gone when
 * the widget changes. Progress alone is thinned out by time before posting.
 */
#include "mmcbench/window_output.h"

#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>

#include "mmcbench/text.h"

namespace mmc {

namespace {

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The result indexes targets_.boxes, so that array must be filled in the order Edit5, Edit4,
// Edit3, Edit2.
std::size_t boxIndex(Box box)
{
    switch (box) {
    case Box::Edit5: return 0;
    case Box::Edit4: return 1;
    case Box::Edit3: return 2;
    // Leaves the switch for the final return, which gives 3 and also ends the function for a value
    // outside the enum.
    case Box::Edit2: break;
    }
    return 3;
}

} // namespace

QString scanProgressText(std::uint64_t address, std::uint32_t blocksDone, std::uint32_t errors)
{
    return QStringLiteral("scanning %1 / %2 blocks / %3 errors")
        .arg(QString::fromStdString(IntToHex(address, 8)))
        .arg(blocksDone)
        .arg(errors);
}

WindowOutput::WindowOutput(QObject* context, WindowTargets targets) : context_(context), targets_(targets) {}

// Every call is queued, also from the GUI thread itself: one queue keeps the order.
void WindowOutput::setStatus(std::string_view text)
{
    QMetaObject::invokeMethod(
        context_,
        [w = targets_.status, t = qText(text)] {
            w->setText(t);
            w->setCursorPosition(0); // a long text shows its start, as a typed-in box does
        },
        Qt::QueuedConnection);
}

void WindowOutput::clearLog()
{
    QMetaObject::invokeMethod(context_, [w = targets_.log] { w->clear(); }, Qt::QueuedConnection);
}

void WindowOutput::addLogLine(std::string_view line)
{
    QMetaObject::invokeMethod(
        context_, [w = targets_.log, t = qText(line)] { w->appendPlainText(t); }, Qt::QueuedConnection);
}

void WindowOutput::setBox(Box box, std::string_view text)
{
    QMetaObject::invokeMethod(
        context_, [w = targets_.boxes[boxIndex(box)], t = qText(text)] { w->setText(t); },
        Qt::QueuedConnection);
}

void WindowOutput::scanProgress(std::uint64_t address, std::uint32_t blocksDone, std::uint32_t errors)
{
    const auto now = std::chrono::steady_clock::now();
    // A report that comes too soon is dropped, not postponed, so the last one of a scan may never
    // show. A count of 0 always passes, so a new scan shows at once.
    if (blocksDone != 0 && now - lastProgress_ < kProgressInterval)
        return;
    // Set only for reports that are posted; dropped ones don't extend the wait.
    lastProgress_ = now;
    QMetaObject::invokeMethod(
        context_, [f = targets_.progress, address, blocksDone, errors] { f(address, blocksDone, errors); },
        Qt::QueuedConnection);
}

} // namespace mmc
