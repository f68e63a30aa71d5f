// The one loop that restarts a system call a signal interrupted (EINTR), and
// where the user's interrupt ends it instead.
#pragma once

#include <cerrno>

#include "ft/errors.hpp"

namespace ft {

enum class OnInterrupt {
    ignore,       // runs again whatever the user asked: reading the error queue, which never waits, and a poll
    before_each,  // a receive gives up before it would wait, even on its first try
    after_eintr,  // a send is started anyway; only a signal that cut it short ends it
};

// Calls `call` (a system call returning -1 with errno on failure) until it
// ends other than with EINTR, and returns what it returned last. Throws
// Interrupted, after request_interrupt, where `when` says.
template <OnInterrupt when, typename Call>
auto retry_eintr(Call call) -> decltype(call()) {
    for (;;) {
        if constexpr (when == OnInterrupt::before_each)
            if (interrupt_requested()) throw Interrupted{};
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
        if constexpr (when == OnInterrupt::after_eintr)
            if (interrupt_requested()) throw Interrupted{};
    }
}

}  // namespace ft
