/*
 * Measures the delivery rate: sent() stamps a batch with the count and times reached so far, and
 * acked() divides what was delivered since that stamp by the time it took.
 */
#include "ft/delivery_rate.hpp"

#include <algorithm>

namespace ft {

DeliverySnapshot DeliveryRate::sent(double at, std::size_t batch, std::size_t in_flight) {
    // After a silence (nothing out but these) the delivery interval starts
    // anew: the idle time is not the path's.
    if (!started_ || in_flight <= batch) {
        started_ = true;
        delivered_at_ = first_sent_at_ = at;
    }
    return {true, delivered_, delivered_at_, first_sent_at_};
}

DeliverySample DeliveryRate::acked(SentRecord& record, double at, std::optional<double> least_rtt) {
    ++delivered_;
    delivered_at_ = at;
    const DeliverySnapshot& d = record.delivery;
    DeliverySample s;
    s.tracked = d.taken;
    s.sent_at = record.first_sent;
    s.prior_delivered = d.delivered;
    s.delivered = delivered_;
    if (!d.taken) return s;
    if (record.measures()) {
        s.measures = true;
        first_sent_at_ = record.first_sent;
        // The longer interval counts: 10 deliveries sent over 0.04 s but acknowledged over 0.05 s
        // give 200 per second, so acknowledgments arriving bunched do not raise the rate.
        s.interval = std::max(record.first_sent - d.first_sent_at, at - d.delivered_at);
        if (s.interval > 0 && least_rtt && s.interval >= *least_rtt)
            s.rate = static_cast<double>(delivered_ - d.delivered) / s.interval;
    }
    record.delivery.taken = false;
    return s;
}

}  // namespace ft
