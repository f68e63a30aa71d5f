// What each end of a transfer knows of the other's proof: the value a
// sender offered in its acceptance, shown in every datagram once the
// receiver has shown that it read the offer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "ft/packet.hpp"
#include "ft/reorder_window.hpp"

namespace ft {

// A selective-repeat window as the ends may use it: never below the fixed
// window every peer gets, never past what 16-bit sequence numbers tell apart.
constexpr std::size_t bounded_window(std::size_t window) {
    return std::clamp<std::size_t>(window, WINDOW_SIZE, MAX_OFFERED_WINDOW);
}

// What a sender knows of its receiver's proof (see Proof). It offered a
// value in its acceptance, but until the receiver shows it the receiver may
// be one that reads no offer: the sender sends and hears as if it had
// offered nothing. From the first datagram that shows it on, what it sends
// shows the proof too, and an ACK without it is a stranger's.
class ReceiverProof {
public:
    explicit ReceiverProof(std::optional<std::uint32_t> offered) {
        if (offered) offered_ = Proof::of(*offered);
    }
    // The datagram the receiver may have sent, or absent.
    std::optional<PacketView> parse(ByteView data) noexcept {
        if (offered_) {
            if (auto p = parse_proven(data, *offered_, Side::receiver)) {
                shown_ = true;
                if (p->flags == 0) {  // the word: no kind, its window in `ack`, its requests as payload
                    asked_ = p->ack;
                    // The first word heard is the one acted on; a repeat changes nothing.
                    if (!request_) request_ = parse_request(p->payload).value_or(WordRequest{});
                }
                return p;
            }
            if (shown_) return std::nullopt;
        }
        return parse_packet_view(data);
    }
    bool shown() const { return shown_; }
    // What the receiver's first word asked for: nothing before it is heard.
    WordRequest request() const { return request_.value_or(WordRequest{}); }
    // The proof this sender's datagrams show now.
    Proof outgoing() const { return shown_ ? *offered_ : Proof{}; }
    // The window this sender may use when it offered `offered`: the fixed
    // one until the receiver has shown the proof and said its own window in
    // its word, then the lesser of the two, within
    // WINDOW_SIZE..MAX_OFFERED_WINDOW (a word that says 0 asks for the
    // fixed one). Without the proof a stream of forged ACKs buys no more
    // than the fixed window.
    std::size_t window(std::optional<std::uint16_t> offered) const {
        if (!shown_ || !offered || !asked_) return WINDOW_SIZE;
        return bounded_window(std::min(*offered, *asked_));
    }

private:
    std::optional<Proof> offered_;
    bool shown_ = false;
    std::optional<std::uint16_t> asked_;  // the window the receiver's word said
    std::optional<WordRequest> request_;  // what its first word asked
};

// What a receiver knows of its sender's proof: the value the sender offered,
// when it offered one. The receiver shows it at once (proof_datagram), and
// in every ACK; the sender shows it from the moment it hears that. So a
// receiver that took up the offer stores nothing and ends on nothing
// without it: the datagrams the sender sent before it heard are dropped,
// and the receiver's word goes again for each of them, since each tells
// that it was not heard.
class SenderProof {
public:
    explicit SenderProof(std::optional<std::uint32_t> offered) {
        if (offered) offered_ = Proof::of(*offered);
    }
    bool recognised() const { return offered_.has_value(); }
    // The datagram the sender may have sent, or absent: without a proof
    // any datagram that parses; with one, a datagram that shows it, or an
    // ERROR without it until one that shows it has arrived (a refusal or a
    // failure before the sender heard the receiver must still be told).
    std::optional<PacketView> parse(ByteView data) noexcept {
        if (!offered_) return parse_packet_view(data);
        if (auto p = parse_proven(data, *offered_, Side::sender)) {
            shown_ = true;
            return p;
        }
        if (shown_) return std::nullopt;
        auto p = parse_packet_view(data);
        if (!p) return p;
        if (!is_error(*p)) {
            unheard_ = true;
            return std::nullopt;
        }
        return p;
    }
    // True once for each datagram without proof the sender sent before it
    // had heard the receiver's word: the word must go again.
    bool take_unheard() { return std::exchange(unheard_, false); }
    // The proof the receiver shows in all it sends.
    Proof outgoing() const { return offered_.value_or(Proof{}); }

private:
    std::optional<Proof> offered_;
    bool shown_ = false;
    bool unheard_ = false;
};

}  // namespace ft
