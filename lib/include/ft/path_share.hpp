// What the transfers to one host share of the path: how many of them are
// under way, so that they keep one half pipe of slack between them (see
// CongestionControl) instead of half a pipe each, and the moments at which
// they all send little at once, so that the queue they hold empties and
// each times its own path again. Each times the path by its own round
// trips: hosts behind one address (a carrier's NAT) may have paths of
// their own. Thread-safe: serve's transfers run on threads of their own.
#pragma once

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

    // A transfer's part in the share, for as long as it lives.
    class Member {
    public:
        explicit Member(PathShare& share) : share_(&share) {
            const std::lock_guard lock(share_->mutex_);
            ++share_->flows_;
            seen_ = share_->drains_;
        }
        ~Member() {
            const std::lock_guard lock(share_->mutex_);
            --share_->flows_;
        }
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        // The transfers under way, this one included.
        std::size_t flows() const {
            const std::lock_guard lock(share_->mutex_);
            return share_->flows_;
        }
        // Asks every member to make way now, unless one did within `spacing`
        // seconds of `at` or this one shares with nobody.
        void ask_to_make_way(double at, double spacing) {
            const std::lock_guard lock(share_->mutex_);
            if (share_->flows_ < 2 || at - share_->drained_at_ < spacing) return;
            share_->drained_at_ = at;
            ++share_->drains_;
        }
        // Whether a member asked since this one last looked.
        bool asked_to_make_way() {
            const std::lock_guard lock(share_->mutex_);
            const bool asked = share_->drains_ != seen_;
            seen_ = share_->drains_;
            return asked;
        }

    private:
        PathShare* share_;
        std::uint64_t seen_ = 0;
    };

private:
    mutable std::mutex mutex_;
    std::size_t flows_ = 0;
    std::uint64_t drains_ = 0;
    double drained_at_ = -std::numeric_limits<double>::infinity();
};

}  // namespace ft
