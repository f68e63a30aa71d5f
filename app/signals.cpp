/*
 * Each class changes the thread's signal mask or the process's signal actions in its constructor
 * and puts the saved state back in its destructor, so nested objects must end in reverse order.
 */
#include "signals.hpp"

#include <pthread.h>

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

// Restores the whole mask instead of unblocking the two signals, so one that was already blocked
// stays blocked.
SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

InterruptHandler::InterruptHandler(std::vector<int> signals) : signals_(std::move(signals)) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked receive must return
    // Sized first, so that each sigaction() call has a slot for the old action.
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

}  // namespace app
