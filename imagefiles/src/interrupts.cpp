/*
 * Turns the first SIGINT or SIGTERM into a request to stop, by noting its number and setting the
 * flag given to cancelThrough(); a second one ends the process. The handler is in place for the
 * guard's lifetime, and the state is global, so two guards must not overlap.
 */
#include "mmcbench/interrupts.h"

#include <signal.h>

namespace mmc {

namespace {

std::atomic<int> gSignal{0};
std::atomic<std::atomic<bool>*> gCancel{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::atomic<bool>*>::is_always_lock_free,
              "stored from a signal handler");

constexpr int kSignals[] = {SIGINT, SIGTERM};
struct sigaction gBefore[std::size(kSignals)];

extern "C" void onSignal(int number)
{
    int none = 0;
    // The exchange succeeds only from 0. The raised signal stays blocked until this handler
    // returns, and then the default action takes it.
    if (!gSignal.compare_exchange_strong(none, number)) { // the second: end now
        struct sigaction plain = {};
        plain.sa_handler = SIG_DFL;
        sigaction(number, &plain, nullptr);
        raise(number);
        return;
    }
    if (std::atomic<bool>* cancel = gCancel.load())
        cancel->store(true);
}

} // namespace

InterruptGuard::InterruptGuard()
{
    gSignal.store(0);
    gCancel.store(nullptr);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // port I/O carries on to the end of the run
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &gBefore[i]);
}

InterruptGuard::~InterruptGuard()
{
    // The old handlers return first, so onSignal no longer runs for new signals when the flag is
    // dropped.
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &gBefore[i], nullptr);
    gCancel.store(nullptr);
}

void InterruptGuard::cancelThrough(std::atomic<bool>& flag)
{
    // Stored before gSignal is checked: a signal in between either finds the flag or is noticed
    // here.
    gCancel.store(&flag);
    if (gSignal.load() != 0)
        flag.store(true);
}

const std::atomic<int>& InterruptGuard::signal() { return gSignal; }

} // namespace mmc
