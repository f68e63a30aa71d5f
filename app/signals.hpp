// The programs' signal dispositions, each held by an object that puts back
// what was there before when it goes: a routine that returns leaves its
// process as it found it, whoever runs it (the program or a test).
#pragma once

#include <csignal>
#include <vector>

namespace app {

// While it lives, SIGINT and SIGTERM are blocked on this thread, so the
// threads started meanwhile inherit the mask and never take them.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// While it lives, the given signals call ft::request_interrupt(). The handler
// is installed without SA_RESTART, so a blocked receive returns at once.
class InterruptHandler {
public:
    explicit InterruptHandler(std::vector<int> signals);
    ~InterruptHandler();
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    std::vector<int> signals_;
    std::vector<struct sigaction> previous_;
};

// While it lives, `signal` is ignored (SIGPIPE: a write to a reader that has
// gone fails with EPIPE instead of killing the process).
class SignalIgnored {
public:
    explicit SignalIgnored(int signal);
    ~SignalIgnored();
    SignalIgnored(const SignalIgnored&) = delete;
    SignalIgnored& operator=(const SignalIgnored&) = delete;

private:
    int signal_;
    struct sigaction previous_ {};
};

// Sleeps `seconds`, ended early by ft::request_interrupt() (what the
// InterruptHandler calls), which it then throws as ft::Interrupted: Ctrl-C
// during a wait between two attempts ends the download at once. Signals
// meanwhile reach it whenever they come, never in the moment between its
// look at the flag and the sleep.
void sleep_unless_interrupted(double seconds);

}  // namespace app
