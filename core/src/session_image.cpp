// The image operations: save, verify and restore, run on the session's card.
#include "mmcbench/registers.h"
#include "mmcbench/session.h"

namespace mmc {

ImageReport Session::imageOperation(const ImageRequest& request, std::function<void(const ImageProgress&)> progress,
                                    std::function<bool(const std::string& question)> confirmRestore, ImageSink* sink,
                                    ImageSource* source, ImageDigest* digest, ImageDigest* writtenDigest)
{
    // Lowers the stop flag on the way out, after the report is shown or when an exception passes,
    // so that a used stop does not end the next image operation.
    struct ForgetStop {
        std::atomic<bool>& flag;
        ~ForgetStop() { flag.store(false, std::memory_order_relaxed); }
    } forget{stopRequested_};
    ImageControl control;
    control.cancel = &stopRequested_;
    control.progress = std::move(progress);
    // With no question given, the control's callback stays unset instead of wrapping an empty
    // function, which would throw when called.
    if (confirmRestore)
        control.confirmRestore = [this, ask = std::move(confirmRestore)](const ImageReport& report) {
            // Which card: its name and serial, read now, on the card about to be written.
            std::optional<CardIdentity> identity;
            // A CID that cannot be read leaves the identity empty; the question is still asked,
            // and restoreQuestion has to word it without a name. The answer goes back to the image
            // run unchanged.
            if (const RegisterRead cid = card_.readCheckedRegister(cmd::SEND_CID); cid)
                identity = cardIdentity(Register16(cid.bytes.data(), 16), card_.kind().sd());
            return ask(restoreQuestion(report, identity));
        };
    control.clock = clock_;
    control.sink = sink;
    control.source = source;
    control.digest = digest;
    control.writtenDigest = writtenDigest;
    control.signal = interruptSignal_;
    const ImageReport report = runImage(card_, request, started_, control);
    showImageReport(report);
    return report;
}

void Session::showImageReport(const ImageReport& report) { showReport(imageLines(report), imageSummary(report)); }

} // namespace mmc
