// The failures that travel upward through the library, and the process-wide
// interrupt flag through which the user's Ctrl-C ends a blocked receive.
#pragma once

#include <string>
#include <system_error>

namespace ft {

// No datagram arrived within the wait. It is an operating-system error like
// any other (so a handler of std::system_error sees it), with a type of its
// own so that a loop can tell it apart. Receive hooks report timeouts with it.
class ReceiveTimeout : public std::system_error {
public:
    ReceiveTimeout() : std::system_error(std::make_error_code(std::errc::timed_out), "recepción") {}
};

// The user interrupted the program. Deliberately not a std::exception, so that
// no generic handler on the way up swallows it.
struct Interrupted {};

// Async-signal-safe: a signal handler calls it; every later or blocked receive
// then throws Interrupted.
void request_interrupt() noexcept;
bool interrupt_requested() noexcept;
// Forgets a previous request (for a program that goes on, and for tests).
void clear_interrupt() noexcept;

// A std::system_error for errno `err` whose message starts with `what`.
[[nodiscard]] std::system_error os_error(int err, const std::string& what);

}  // namespace ft
