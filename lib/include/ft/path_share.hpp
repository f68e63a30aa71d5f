// What the transfers to one host learn of the path together: the least
// round trip any of them saw lately, and how many of them are under way.
// Each controller models the path alone; flows that share a bottleneck and
// each keep half a pipe of slack over their share keep its queue full
// between them, and one that starts while the others fill the queue takes
// that queue for part of the path. Shared, the least round trip is the
// path's for all of them, and the slack is shared too (see
// CongestionControl). Thread-safe: serve's transfers run on threads of
// their own.
#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>

namespace ft {

class PathShare {
public:
    // `least_window`: how long the least round trip stands unless a lower
    // one comes (CongestionControl::MIN_RTT_WINDOW).
    explicit PathShare(double least_window) : least_window_(least_window) {}
    PathShare(const PathShare&) = delete;
    PathShare& operator=(const PathShare&) = delete;

    // A transfer's part in the share, from its first ACK to its end.
    class Member {
    public:
        explicit Member(PathShare& share) : share_(&share) {
            const std::lock_guard lock(share_->mutex_);
            ++share_->flows_;
        }
        ~Member() {
            const std::lock_guard lock(share_->mutex_);
            --share_->flows_;
        }
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        PathShare& share() const { return *share_; }

    private:
        PathShare* share_;
    };

    // A round trip of `rtt` seconds that times the path, ended at `at`.
    void saw(double rtt, double at) {
        const std::lock_guard lock(mutex_);
        if (rtt < least_ || at - least_at_ > least_window_) {
            least_ = rtt;
            least_at_ = at;
        }
    }
    // The least round trip of the latest window; none before any.
    std::optional<double> least() const {
        const std::lock_guard lock(mutex_);
        return least_ == NONE ? std::nullopt : std::optional<double>(least_);
    }
    // The transfers under way, at least 1 for a member that asks.
    std::size_t flows() const {
        const std::lock_guard lock(mutex_);
        return flows_ > 0 ? flows_ : 1;
    }

private:
    static constexpr double NONE = std::numeric_limits<double>::infinity();

    const double least_window_;
    mutable std::mutex mutex_;
    double least_ = NONE;
    double least_at_ = 0;
    std::size_t flows_ = 0;
};

}  // namespace ft
