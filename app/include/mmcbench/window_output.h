// The session's Output on the window: called on the worker thread, it posts
// every call to the GUI thread in order, so the texts come out exactly as
// if the operation had run on the GUI thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <QPointer>

#include "mmcbench/check.h"
#include "mmcbench/image_ops.h"
#include "mmcbench/output.h"

class QLineEdit;
class QObject;
class QPlainTextEdit;

namespace mmc {

// The widgets an operation writes to, all owned by the window.
struct WindowTargets {
    QPlainTextEdit* log = nullptr;          // Memo1
    QLineEdit* status = nullptr;            // Edit1
    std::array<QLineEdit*, 4> boxes{};      // Edit5, Edit4, Edit3, Edit2
    // A scan's progress, run on the GUI thread: address, blocks done, errors.
    std::function<void(std::uint64_t, std::uint32_t, std::uint32_t)> progress;
};

// The text of the progress label: the block being read, blocks done, errors.
QString scanProgressText(std::uint64_t address, std::uint32_t blocksDone, std::uint32_t errors);

class WindowOutput final : public Output {
public:
    // Posted calls run on context's thread and are dropped once it is gone.
    WindowOutput(QObject* context, WindowTargets targets);

    void setStatus(std::string_view text) override;
    void clearLog() override;
    void addLogLine(std::string_view line) override;
    void setBox(Box box, std::string_view text) override;
    // Once per block: passed on a few times a second, the first one always.
    void scanProgress(std::uint64_t address, std::uint32_t blocksDone, std::uint32_t errors) override;

    static constexpr std::chrono::milliseconds kProgressInterval{200};

private:
    QPointer<QObject> context_;
    WindowTargets targets_;
    std::chrono::steady_clock::time_point lastProgress_{};
};

// An image operation's (or the check's) progress, from the worker to the
// GUI thread: the first report, then at most one per kInterval, and the
// last (all blocks done).
template <typename Progress>
class ProgressPoster {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // show runs on context's thread; reports for a context that is gone are dropped.
    ProgressPoster(QObject* context, std::function<void(const Progress&)> show,
                   Clock clock = [] { return std::chrono::steady_clock::now(); })
        : context_(context), show_(std::move(show)), clock_(std::move(clock))
    {
    }

    void operator()(const Progress& progress)
    {
        const auto now = clock_();
        if (last_ && now - *last_ < kInterval && progress.done < progress.total)
            return;
        last_ = now;
        QMetaObject::invokeMethod(
            context_, [f = show_, progress] { f(progress); }, Qt::QueuedConnection);
    }

    static constexpr std::chrono::milliseconds kInterval{100};

private:
    QPointer<QObject> context_;
    std::function<void(const Progress&)> show_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};
using ImageProgressPoster = ProgressPoster<ImageProgress>;
using CheckProgressPoster = ProgressPoster<CheckProgress>;

} // namespace mmc
