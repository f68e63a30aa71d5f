// What the transfers to one host share of the path: how many of them are
// under way, so that they keep one half pipe of slack between them (see
// CongestionControl) instead of half a pipe each, and the moments at which
// they all send little at once, so that the queue they hold empties and
// each times its own path again. Each times the path by its own round
// trips: hosts behind one address (a carrier's NAT) may have paths of
// their own. Thread-safe: serve's transfers run on threads of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

namespace ft {

class PathShare {
public:
    PathShare() = default;
    PathShare(const PathShare&) = delete;
    PathShare& operator=(const PathShare&) = delete;

    // A transfer's part in the share, for as long as it lives. Its
    // controller reads the share at every ACK: those reads take no lock.
    class Member {
    public:
        explicit Member(PathShare& share) : share_(&share) {
            share_->flows_.fetch_add(1, std::memory_order_relaxed);
            seen_ = share_->drains_.load(std::memory_order_relaxed);
        }
        ~Member() { share_->flows_.fetch_sub(1, std::memory_order_relaxed); }
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        // The transfers under way, this one included.
        std::size_t flows() const { return share_->flows_.load(std::memory_order_relaxed); }
        // Asks every member to make way now, unless one did within `spacing`
        // seconds of `at` or this one shares with nobody.
        void ask_to_make_way(double at, double spacing) {
            const std::lock_guard lock(share_->mutex_);
            if (flows() < 2 || at - share_->drained_at_ < spacing) return;
            share_->drained_at_ = at;
            share_->drains_.fetch_add(1, std::memory_order_relaxed);
        }
        // Whether a member asked since this one last looked.
        bool asked_to_make_way() {
            const std::uint64_t drains = share_->drains_.load(std::memory_order_relaxed);
            const bool asked = drains != seen_;
            seen_ = drains;
            return asked;
        }

    private:
        PathShare* share_;
        std::uint64_t seen_ = 0;
    };

private:
    std::atomic<std::size_t> flows_{0};
    std::atomic<std::uint64_t> drains_{0};
    std::mutex mutex_;  // for the time of the latest call, read with it
    double drained_at_ = -std::numeric_limits<double>::infinity();
};

}  // namespace ft
