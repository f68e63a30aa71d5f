/*
 * Swaps signal masks and dispositions, keeping the old ones so that destructors can put them back;
 * objects that touch the same signal must therefore die in reverse order of construction. The
 * handler only calls ft::request_interrupt(), and the sleep turns that request into an exception
 * on its own thread.
 */
#include "signals.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "ft/errors.hpp"

namespace app {

namespace {
extern "C" void on_interrupt(int) { ft::request_interrupt(); }
}  // namespace

SignalsBlocked::SignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &previous_);
}

// A mask belongs to a thread, so this must run on the thread that constructed the object.
SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

InterruptHandler::InterruptHandler(std::vector<int> signals) : signals_(std::move(signals)) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked receive must return
    // Slot i keeps what signals_[i] had. List a signal once: a repeat would save on_interrupt as
    // its previous action.
    previous_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &action, &previous_[i]);
}

InterruptHandler::~InterruptHandler() {
    for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &previous_[i], nullptr);
}

SignalIgnored::SignalIgnored(int signal) : signal_(signal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(signal_, &ignore, &previous_);
}

SignalIgnored::~SignalIgnored() { sigaction(signal_, &previous_, nullptr); }

void sleep_unless_interrupted(double seconds) {
    using clock = std::chrono::steady_clock;
    // A fixed deadline, so waking for some other signal doesn't lengthen the wait; negative
    // seconds count as zero.
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(std::max(seconds, 0.0)));
    // Blocked between the look at the flag and the sleep, which unblocks
    // them in the same step: a signal in between ends the sleep at once.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - clock::now()).count();
        if (ft::interrupt_requested() || left <= 0) break;
        // 2,500,000,000 ns left gives 2 s and 500,000,000 ns.
        const timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        ::ppoll(nullptr, 0, &ts, &previous);
    }
    // A signal still pending is delivered here, hence the second look at the flag.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (ft::interrupt_requested()) throw ft::Interrupted{};
}

}  // namespace app
