// SIGINT and SIGTERM while an image operation runs. The first sets the
// cancel flag (the run stops at the end of the run under way) and keeps the
// signal's number; a second ends the process at once, as the signal would
// have without the handler. The handler only stores to lock-free atomics.
#pragma once

#include <atomic>

namespace mmc {

class InterruptGuard {
public:
    InterruptGuard();  // catches both, forgetting any signal seen before
    ~InterruptGuard(); // the dispositions from before
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // The flag a signal sets; one that came before it was given sets it now.
    void cancelThrough(std::atomic<bool>& flag);
    // The signal seen, 0 while none.
    static const std::atomic<int>& signal();
};

} // namespace mmc
