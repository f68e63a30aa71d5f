// A UDP relay between clients and one server on 127.0.0.1 that makes the
// network hostile on purpose: seeded loss, duplication, reordering, delay,
// corruption and truncation per direction, plus drops by rule and an outage. It keeps one
// upstream socket per client address so replies find their way back, and it
// stops by itself after a bounded time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Impairment {
    double loss = 0;       // probability that a datagram is dropped
    double duplicate = 0;  // probability that it is sent twice
    double reorder = 0;    // probability that it is held back behind the next few
    double corrupt = 0;    // probability that one byte is flipped
    double truncate = 0;   // probability that its tail is cut off
    double delay_ms = 0;   // added delay, plus or minus jitter_ms
    double jitter_ms = 0;
};

struct RelayConfig {
    std::uint16_t server_port = 0;
    Impairment to_server;
    Impairment to_client;
    std::uint64_t seed = 1;
    double max_seconds = 60;
    bool drop_first_handshake_ack = false;  // the server's first ACK
    int drop_fins = 0;                      // the server's first N FINs
    bool drop_fin_acks = false;             // every client datagram once a FIN went by
    long cut_after = -1;                    // server datagrams forwarded before silence
    // Server datagrams forwarded to the first client before it hears no
    // more; the clients after it (a download that asks again from a new
    // port) are not cut. -1: none.
    long cut_first_client_after = -1;
    int garbage = 0;  // junk datagrams sent to the client per server datagram
    // The first DATA numbered this gets the second and third 16-bit words
    // of its payload, as the checksum pairs them, swapped: a fault the
    // checksum cannot see. -1: none.
    long swap_words_in_data = -1;
    // Once this many server datagrams have been forwarded, `on_cue` runs (on
    // the relay's thread) and, for `outage_seconds`, every datagram is
    // dropped, both ways.
    long cue_after = -1;
    std::function<void()> on_cue;
    double outage_seconds = 0;
};

struct Counters {
    long received = 0;
    long forwarded = 0;  // datagrams sent on, copies included
    long dropped = 0;
    long duplicated = 0;
    long reordered = 0;
    long corrupted = 0;
    long truncated = 0;
    long data = 0;  // DATA datagrams among those received
    long data_payloads = 0;  // distinct payloads among them: what a resend does not add to
    long swapped = 0;
};

class Relay {
public:
    explicit Relay(const RelayConfig& config);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const { return port_; }
    Counters to_server() const;
    Counters to_client() const;
    // What went to each client, in the order they first sent something.
    std::vector<Counters> to_each_client() const;
    void stop();

private:
    struct State;
    void run();

    RelayConfig config_;
    std::uint16_t port_ = 0;
    State* state_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Counters up_, down_;
    std::vector<Counters> down_each_;
    std::thread thread_;
};

std::string describe(const Counters& c);

}  // namespace testing_support
