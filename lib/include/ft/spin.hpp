// Polling before a blocking receive, for as long as it pays. Waking a process
// that slept in a blocking receive costs tens of microseconds on another CPU,
// more than a whole exchange on loopback, so a receive first polls for a short
// while; each empty poll is a system call too, so the spin adapts.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace ft {

// Whether spinning can help at all: never on a single CPU, where the spinner
// would only delay the peer it waits for. Asked of the system once.
inline bool may_spin() {
    static const bool allowed = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    }();
    return allowed;
}

class Spinner {
public:
    // Polls with `poll` (which must not block, and returns something false
    // when it found nothing) for at most the current spin, yielding the CPU
    // between polls (a peer waiting for this CPU gets it at once), then calls
    // `block` once. A spin that ends empty-handed halves the next one, one
    // that catches late in it lengthens it, and once it is down to nothing a
    // full spin is tried again only now and then.
    template <typename Poll, typename Block>
    auto run(Poll poll, Block block) -> decltype(block());

private:
    static constexpr std::chrono::microseconds SPIN_MAX{50};
    static constexpr std::chrono::microseconds SPIN_MIN{2};
    static constexpr int PROBE_EVERY = 64;  // receives without a spin between two tries

    std::chrono::microseconds spin_ = SPIN_MAX;  // the next receive's poll before blocking
    int unspun_ = 0;  // receives since the spin ran out, while it is zero
};

template <typename Poll, typename Block>
auto Spinner::run(Poll poll, Block block) -> decltype(block()) {
    using clock = std::chrono::steady_clock;
    if (!may_spin()) return block();
    if (spin_ == std::chrono::microseconds(0)) {
        if (++unspun_ < PROBE_EVERY) return block();
        spin_ = SPIN_MAX;
    }
    const auto start = clock::now();
    const auto until = start + spin_;
    for (;;) {
        if (auto r = poll()) {
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start);
            spin_ = std::clamp(2 * took, spin_, SPIN_MAX);
            return r;
        }
        sched_yield();
        if (clock::now() >= until) break;
    }
    spin_ /= 2;
    if (spin_ < SPIN_MIN) spin_ = std::chrono::microseconds(0);
    unspun_ = 0;
    return block();
}

}  // namespace ft
