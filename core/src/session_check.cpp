// The capacity check and its put-back, run on the session's card.
#include "mmcbench/session.h"

namespace mmc {

namespace {

// Clears the stop flag when the scope ends, whether by return or by exception, so a stop asked for
// during one run does not cancel the next. Nothing is cleared at the start.
struct StopForgotten {
    std::atomic<bool>& flag;
    ~StopForgotten() { flag.store(false, std::memory_order_relaxed); }
};

} // namespace

CheckControl Session::checkControl(CheckBackup& backup, std::function<void(const CheckProgress&)> progress)
{
    CheckControl control;
    // The control points at the session's flag here, and at the caller's backup below, so both
    // must outlive the run that uses it.
    control.cancel = &stopRequested_;
    control.signal = interruptSignal_;
    control.progress = std::move(progress);
    control.clock = clock_;
    // A simulated card's wall time is the host's CPU: its figures come
    // from the transport's model of the wire instead.
    if (transport_.modelledTime())
        control.clock = [&transport = transport_] {
            // The stats are read anew at each call, so the clock advances with the modelled
            // traffic: 1.5 s of wire and 0.25 s of overhead give a time point 1.75 s after the
            // epoch.
            const TransportStats s = transport.stats();
            return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(s.wireSeconds + s.overheadSeconds)));
        };
    control.backup = &backup;
    return control;
}

CheckReport Session::checkCard(CheckBackup& backup, std::function<void(const CheckProgress&)> progress,
                               const CheckRequest& request)
{
    StopForgotten forget{stopRequested_};
    const CheckControl control = checkControl(backup, std::move(progress));
    const CheckReport report = runCheck(card_, started_, request, control);
    showCheckReport(report);
    return report;
}

CheckReport Session::checkRestore(const CheckBackupData& data, CheckBackup& backup,
                                  std::function<void(const CheckProgress&)> progress)
{
    StopForgotten forget{stopRequested_};
    const CheckControl control = checkControl(backup, std::move(progress));
    // Unlike the capacity check, the put-back is handed its data and the backup's path directly,
    // besides the control.
    const CheckReport report = runCheckRestore(card_, started_, data, backup.path(), control);
    showCheckReport(report);
    return report;
}

void Session::showCheckReport(const CheckReport& report) { showReport(checkLines(report), checkSummary(report)); }

} // namespace mmc
