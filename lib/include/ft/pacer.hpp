// How fast a sender's datagrams leave: a token bucket in bytes that is told
// the time rather than reading a clock, so that a simulated network drives
// it as the real one does. A sender has exactly one. Its rate is the least
// of what congestion control would send at and the caller's cap (serve's
// --max-rate): the cap is a ceiling on the controller's rate, not a second
// bucket, so what the controller measures is the path it paces, and a
// datagram that leaves is one the controller chose to send.
#pragma once

#include <cstddef>
#include <limits>

namespace ft {

class Pacer {
public:
    // Bytes that may leave at once after a pause when nothing else sets the
    // burst: a few datagrams, so that a capped sender stays close to its
    // rate over any short stretch.
    static constexpr double BURST = 4 * 1500;

    // `bytes_per_second` from now on, 0 for none; `burst`: the bytes that
    // may leave at once after a pause. The credit earned so far is kept, up
    // to the new burst, so that a rate changed at every ACK paces evenly.
    void set_rate(double bytes_per_second, double burst = BURST);
    bool paced() const { return rate_ > 0; }
    double rate() const { return rate_; }

    // How many datagrams of `size` bytes may leave at `at`: all of them
    // without a rate.
    std::size_t allowance(double at, std::size_t size);
    // `bytes` left at `at`, first sends or resends alike.
    void spend(double at, std::size_t bytes);
    // When, at the earliest, the next datagram may leave, given what has
    // been spent: `at` itself when one may leave at once.
    double next_send(double at) const;

private:
    void earn(double at);
    double credit_at(double at) const;

    double rate_ = 0;  // bytes a second; 0: none
    double burst_ = BURST;
    double credit_ = BURST;  // bytes that may leave now; below 0 while sends are ahead of the rate
    double credited_at_ = -std::numeric_limits<double>::infinity();
};

}  // namespace ft
