// The adaptive retransmission timeout of both senders: a smoothed round trip
// and its mean deviation, updated with each acknowledged datagram, and the
// timeout they give, held between a floor and a ceiling.
#pragma once

namespace ft {

class RttEstimator {
public:
    static constexpr double INITIAL_TIMEOUT = 0.5;
    static constexpr double ALPHA = 0.125;  // weight of a new sample in the estimate
    static constexpr double BETA = 0.25;    // weight of a new sample in the deviation
    // No timer of this machine is finer than the floor, and a second is the
    // longest a lost datagram should hold the window up.
    static constexpr double MIN_TIMEOUT = 0.05;
    static constexpr double MAX_TIMEOUT = 1.0;

    // Folds in one round-trip sample, in seconds, taken as it is (even a
    // negative one from a clock that stepped back: the clamp bounds it).
    void update(double sample_rtt);

    double estimated_rtt() const { return _estimated_rtt; }
    double dev_rtt() const { return _dev_rtt; }
    // What a sender waits for an ACK before it resends.
    double timeout() const { return _timeout; }

private:
    double _estimated_rtt = INITIAL_TIMEOUT;
    double _dev_rtt = 0.0;
    double _timeout = INITIAL_TIMEOUT;
};

}  // namespace ft
