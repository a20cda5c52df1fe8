#include "engine/engine_start.h"

#include <signal.h>
#include <sodium.h>

#include <atomic>
#include <mutex>

namespace kx {
namespace {

std::atomic<bool> started{false};

// Its only work is to be there: the signal then interrupts a blocked lock call instead
// of ending the process.
void onWriteQueueTick(int) {}

}  // namespace

int writeQueueSignal() { return SIGRTMAX - 2; }

void startEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onWriteQueueTick;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked fcntl must return EINTR
        const bool handled = ::sigaction(writeQueueSignal(), &action, nullptr) == 0;
        // A failure here leaves libsodium's portable code, which gives the same digests.
        [[maybe_unused]] const bool sodiumReady = sodium_init() >= 0;
        // Only a handler in place lets the write queue arm its timer.
        started.store(handled, std::memory_order_release);
    });
}

bool engineStarted() { return started.load(std::memory_order_acquire); }

}  // namespace kx
