/*
 * Holds the process-wide interrupt flag and builds system errors from errno values. The flag stays
 * set until clear_interrupt.
 */
#include "ft/errors.hpp"

#include <atomic>

namespace ft {

namespace {
// Lock-free, so the signal handler may set it.
std::atomic<bool> g_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

// Relaxed order is enough, as the flag publishes no other data.
void request_interrupt() noexcept { g_interrupt.store(true, std::memory_order_relaxed); }
bool interrupt_requested() noexcept { return g_interrupt.load(std::memory_order_relaxed); }
void clear_interrupt() noexcept { g_interrupt.store(false, std::memory_order_relaxed); }

std::system_error os_error(int err, const std::string& what) {
    return std::system_error(err, std::generic_category(), what);
}

}  // namespace ft
