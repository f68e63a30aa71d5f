/*
 * Drives the stop-and-wait protocol from both ends over loopback sockets. In the receiver and
 * sender tests, incoming datagrams come from a script through the receive hook, while outgoing
 * ones really travel to `net.peer`, where the test reads them back and compares them. A test
 * queues its script first and runs the transfer second, because the hook plays the queue during
 * the call. Waits are checked by the timeouts the hook was asked for, and where a fake clock is
 * passed in, time moves as the script says. The final suite drops the scripts and runs a sender
 * against a receiver.
 */
#include "ft/stop_and_wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "support/protocol_harness.hpp"
#include "support/send_record.hpp"

using namespace testing_support;

namespace {

ft::Bytes data(std::uint16_t seq, std::string_view payload) { return ft::create_data_packet(seq, bytes(payload)); }

// Flips one bit of the last byte and keeps the length, so the datagram can be rejected by its
// content but not by its size. It works on its own copy. The datagram must not be empty, because
// back() needs a byte.
ft::Bytes corrupted(ft::Bytes datagram) {
    datagram.back() ^= 0x40;
    return datagram;
}

// ---------------------------------------------------------------------------
// Receiver

// The scripted datagrams come from `source`; the receiver is told that the
// sender is `net.peer`, so every ACK must land there and none at `source`.
class StopAndWaitReceiver : public ::testing::Test {
protected:
    LogCapture log{"STOPANDWAIT"};
    Loopback net;
    ft::UdpSocket source = loopback_socket();
    TempDir dir;
    std::string out = dir.file("out.bin");
    Script script;

    ft::Endpoint from() const { return source.local_endpoint(); }
    // Queues the datagram; nothing reaches the receiver until receive() runs the hook.
    void feed(ft::Bytes datagram) { script.datagram(std::move(datagram), from()); }
    // 2: every datagram traced, as -vv asks.
    void receive(int verbose = 2) {
        ft::StopAndWait snw({.verbose = verbose});
        snw.receive_file(out, net.self, net.peer_addr(), script.hook());
    }
    std::vector<int> acks_to_sender() { return ack_numbers(drain(net.peer, net.self_ep())); }
};

// One scripted reception: what arrives, the ACK numbers expected back in order, and the file left
// behind. PrintTo makes a failure show the case name instead of raw bytes.
struct ReplyCase {
    const char* name;
    std::vector<ft::Bytes> datagrams;
    std::vector<int> acks;
    std::string file;
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class StopAndWaitReplies : public StopAndWaitReceiver, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(StopAndWaitReplies, AcksAndWritesAsExpected) {
    const ReplyCase& c = GetParam();
    // Old content longer than any expected result, so a file that was not truncated shows up even
    // when no data arrives.
    write_file(out, bytes("contenido anterior"));
    for (const auto& d : c.datagrams) feed(d);

    ASSERT_NO_THROW(receive());

    // Compares the whole list, so an extra, absent or reordered ACK fails the case.
    EXPECT_EQ(acks_to_sender(), c.acks);
    EXPECT_TRUE(drain(source, net.self_ep()).empty()) << "ACKs go to the sender address, not to the datagram's source";
    EXPECT_EQ(text(read_file(out)), c.file);
    // Fails if the receiver returned before taking the last datagram, for example by treating an
    // earlier one as the FIN.
    EXPECT_TRUE(script.finished());
}

const ft::Bytes kFin = ft::create_fin_packet();

// The last ACK of each list answers the FIN and is 0 whatever the FIN's seq. In the seq 7 case the
// receiver first expects 0, so 7 is answered with 1; "a" with seq 0 is stored and answered with 0;
// now 1 is expected, so the second 7 is answered with 0. An empty payload writes nothing but still
// moves the expected number on, which is why "b" with seq 1 is stored after it. A FIN that also
// carries the DATA bit ends the transfer and its "zz" is not written.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopAndWaitReplies,
    ::testing::Values(
        ReplyCase{"fin_first_truncates", {kFin}, {0}, ""},
        ReplyCase{"fin_seq_7_still_acked_with_0", {ft::build_packet(7, 0, ft::FLAG_FIN)}, {0}, ""},
        ReplyCase{"seq_1_first_is_a_duplicate", {data(1, "x"), kFin}, {1, 0}, ""},
        ReplyCase{"seq_0_twice_written_once", {data(0, "a"), data(0, "a"), data(1, "b"), kFin}, {0, 0, 1, 0}, "ab"},
        ReplyCase{"seq_7_acked_with_the_other_number",
                  {data(7, "x"), data(0, "a"), data(7, "y"), kFin},
                  {1, 0, 0, 0},
                  "a"},
        ReplyCase{"empty_payload_still_switches", {data(0, ""), data(1, "b"), kFin}, {0, 1, 0}, "b"},
        ReplyCase{"fin_with_data_bit_is_a_fin",
                  {data(0, "a"), ft::build_packet(1, 0, ft::FLAG_FIN | ft::FLAG_DATA, bytes("zz"))},
                  {0, 0},
                  "a"},
        ReplyCase{"corrupt_and_short_get_no_answer",
                  {corrupted(data(0, "x")), ft::Bytes{0, 0, 0, 0, 0}, data(0, "a"), kFin},
                  {0, 0},
                  "a"},
        ReplyCase{"other_kinds_get_no_answer",
                  {ft::create_ack_packet(0), ft::create_handshake_packet("DOWNLOAD", "f"),
                   ft::create_error_packet("no"), ft::build_packet(0, 0, 0), data(0, "a"), kFin},
                  {0, 0},
                  "a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StopAndWaitReceiver, TracesEachEventExactlyWhenVerbose) {
    // The same datagrams run twice: the verbose round must log the six lines below, the quiet one
    // nothing at all.
    for (int verbose : {2, 0}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        // A capture and a script per round, so the second round starts with no lines and no
        // used-up datagrams from the first.
        LogCapture fresh{"STOPANDWAIT"};
        script = Script();
        for (auto d : {corrupted(data(0, "x")), data(1, "z"), data(0, "ab"), data(0, "ab"), data(1, ""), kFin})
            feed(d);

        receive(verbose);

        // Stays empty in the quiet round, which turns the comparison below into a check for
        // silence.
        std::vector<std::string> expected;
        if (verbose)
            expected = {fresh.debug("Paquete corrupto descartado"),
                        fresh.debug("Paquete duplicado seq: 1 (esperado: 0) - re-ACK"),
                        fresh.debug("Datos recibidos seq: 0 | size: 2 bytes"),
                        fresh.debug("Paquete duplicado seq: 0 (esperado: 1) - re-ACK"),
                        fresh.debug("Datos recibidos seq: 1 | size: 0 bytes"),
                        fresh.debug("FIN recibido - transferencia completa")};
        EXPECT_EQ(fresh.lines(), expected);
        drain(net.peer, net.self_ep());
    }
}

// The first DATA ties the transfer to `source`. Had the stranger's "X" and FIN been accepted, the
// ACKs would still read 0, 1, 0; it is the file content ("aX" instead of "ab") and the unfinished
// script that would give it away.
TEST_F(StopAndWaitReceiver, DatagramsFromAnotherSourceAreDroppedAfterTheFirstData) {
    ft::UdpSocket stranger = loopback_socket();
    feed(data(0, "a"));
    script.datagram(data(1, "X"), stranger.local_endpoint());
    script.datagram(kFin, stranger.local_endpoint());
    feed(data(1, "b"));
    feed(kFin);

    receive();

    EXPECT_EQ(acks_to_sender(), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(text(read_file(out)), "ab");
    EXPECT_TRUE(script.finished());
}

// The silence is measured from the sender's last datagram that parses: a
// stream from another host, or garbage, must not keep a dead transfer open.
TEST_F(StopAndWaitReceiver, StrangersAndGarbageDoNotResetTheSilence) {
    FakeClock clock;
    Script timed{&clock};
    ft::UdpSocket other_host;
    other_host.bind(ft::Endpoint::from_ipv4("127.0.0.2", 0));
    timed.datagram(data(0, "a"), from());
    timed.datagram(data(1, "X"), other_host.local_endpoint(), 4);
    timed.datagram(corrupted(data(1, "b")), from(), 4);
    timed.datagram(kFin, other_host.local_endpoint(), 4);
    timed.datagram(kFin, from(), 4);  // too late: the limit passed at 10 s

    ft::StopAndWait snw({.clock = clock.fn()});
    EXPECT_THROW(snw.receive_file(out, net.self, net.peer_addr(), timed.hook()), ft::IncompleteTransfer);
    // DATA 0 arrives at 0 s and restarts the full 10 s. The stranger's datagram at 4 s leaves 6
    // and the corrupt one at 8 s leaves 2; the next would need 4 more, so the limit passes first.
    // Had either one reset the silence, another 10 would appear here.
    EXPECT_EQ(timed.requested(), (std::vector<double>{10, 10, 6, 2}));
    EXPECT_EQ(text(read_file(out)), "a");
    // The other host gets no ACK for what it sent.
    EXPECT_TRUE(drain_raw(other_host, net.self_ep()).empty());
}

// A reception that stops without a FIN: the payloads delivered before the silence, and the limit
// the receiver is built with.
struct SilenceCase {
    const char* name;
    std::vector<std::string> payloads;  // DATA 0, 1, 0, ... before the wait runs out
    double limit = ft::StopAndWait::RECEIVE_TIMEOUT;  // the object's silence_limit
    friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }
};

class StopAndWaitSilence : public StopAndWaitReceiver, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(StopAndWaitSilence, FailsWithTheBytesStoredAndKeepsThePrefix) {
    const SilenceCase& c = GetParam();
    std::string prefix;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
        // The seq alternates 0, 1, 0 as the receiver expects, so each payload is stored and
        // `prefix` equals the file.
        feed(data(i % 2, c.payloads[i]));
        prefix += c.payloads[i];
    }
    script.timeout();

    try {
        EXPECT_EQ(ft::StopAndWait().silence_limit(), 10.0);
        ft::StopAndWait snw({.silence_limit = c.limit});
        snw.receive_file(out, net.self, net.peer_addr(), script.hook());
        FAIL() << "a reception without FIN must not look complete";
    } catch (const ft::IncompleteTransfer& e) {
        // In the after_data case the payloads are 1400, 3 and 0 bytes, so the exception must carry
        // 1403 and its text must contain "1403 bytes". The caller learns from it how much of the
        // file is usable.
        EXPECT_EQ(e.bytes_stored(), prefix.size());
        EXPECT_NE(std::string(e.what()).find(std::to_string(prefix.size()) + " bytes"), std::string::npos) << e.what();
    }

    // The one line written whether or not the object is verbose.
    EXPECT_EQ(log.lines(), std::vector<std::string>{log.error("Timeout esperando datos del emisor")});
    EXPECT_EQ(text(read_file(out)), prefix);
    // Each wait begins at the start or right after a stored DATA, so each one asks for the whole
    // limit: 2.5 in the shortened case.
    for (double t : script.requested()) EXPECT_EQ(t, c.limit);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAndWaitSilence,
                         ::testing::Values(SilenceCase{"from_the_start", {}},
                                           SilenceCase{"after_data", {std::string(1400, 'q'), "abc", ""}},
                                           SilenceCase{"shortened_limit", {"abc"}, 2.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Sender, driven by the hook and a clock that moves only when told

class StopAndWaitSender : public ::testing::Test {
protected:
    LogCapture log{"STOPANDWAIT"};
    Loopback net;
    TempDir dir;
    // The clock and `events` are declared before `script` and `snw`, which hold pointers to them
    // or a function made from them. Members are built in declaration order and destroyed in
    // reverse, so keep this order.
    FakeClock clock;
    Script script{&clock};
    SendRecord events;
    ft::StopAndWait snw{{.verbose = 2, .clock = clock.fn(), .observer = &events}};
    // The chunk is numbered 7 but goes out as seq 0: the wire number comes from the position in
    // the list, not from the chunk's own number.
    ft::ChunkList chunks = {{7, bytes("abc")}};

    // Queues a datagram from the receiver's address that arrives `advance` seconds into the wait.
    // Returns the script so that calls can be chained.
    Script& reply(ft::Bytes datagram, double advance = 0) {
        return script.datagram(std::move(datagram), net.peer_ep(), advance);
    }
    void send(Script& s) {
        snw.send(chunks, {net.self, net.peer_addr(), s.hook()});
    }
    void send() { send(script); }
    // Matches the flags exactly, so a packet with an additional bit set is not counted.
    std::size_t count(const std::vector<ft::Packet>& sent, std::uint8_t flags) {
        return std::count_if(sent.begin(), sent.end(), [&](const ft::Packet& p) { return p.flags == flags; });
    }
};

// The script is empty, so each wait runs out. The first transmission and 19 resends make the 20
// datagrams; the twentieth expiry ends the send with an exception and no FIN follows.
TEST_F(StopAndWaitSender, TwentySilentWaitsFailWithoutFin) {
    try {
        send();
        FAIL() << "expected DeliveryFailed";
    } catch (const ft::DeliveryFailed& e) {
        EXPECT_STREQ(e.what(), "No se pudo entregar el paquete seq: 0 tras 20 intentos");
    }

    const auto sent = drain_raw(net.peer, net.self_ep());
    ASSERT_EQ(sent.size(), 20u);
    for (const auto& d : sent) EXPECT_EQ(d, data(0, "abc")) << "every transmission is the same datagram";

    // Every wait runs out, the last one too, and all but that one are
    // followed by a resend.
    ASSERT_EQ(events.expiries.size(), 20u);
    std::vector<int> resent;
    for (int k = 1; k <= 20; ++k) {
        const auto& e = events.expiries[k - 1];
        EXPECT_EQ(e.pos, 0u);
        EXPECT_EQ(e.tries, k);
        EXPECT_EQ(e.waited, 0.5);
        EXPECT_EQ(e.limit, 20);
        // The last expiry has no resend after it, so the list ends at 19.
        if (k < 20) resent.push_back(k);
    }
    EXPECT_EQ(events.tries_of(0), resent);
    // The timeout does not grow between tries: an expiry yields no round-trip sample, so all
    // twenty waits ask for 0.5.
    EXPECT_EQ(script.requested(), std::vector<double>(20, 0.5));
}

TEST_F(StopAndWaitSender, StrayDatagramsNeitherResendNorExtendTheWait) {
    // A stale ACK, garbage and a DATA arrive within the first wait; then the awaited ACK.
    reply(ft::create_ack_packet(1), 0.125);
    reply(corrupted(ft::create_ack_packet(0)), 0.125);
    reply(data(0, "x"), 0.125);
    // The three strays took 0.375 s, so this ACK closes a round trip of 0.425 s, the RTT in the
    // log lines below.
    reply(ft::create_ack_packet(0), 0.05);
    reply(ft::create_ack_packet(0));  // the FIN's

    send();

    const auto sent = drain(net.peer, net.self_ep());
    ASSERT_EQ(sent.size(), 2u) << "one DATA and one FIN, nothing resent";
    EXPECT_EQ(sent[0].flags, ft::FLAG_DATA);
    EXPECT_EQ(sent[1].flags, ft::FLAG_FIN);
    // Each new wait runs only to the deadline of the one transmission.
    ASSERT_GE(script.requested().size(), 4u);
    // Each stray uses up 0.125 s of the same 0.5 s deadline. A sender that restarted its wait
    // would ask for 0.5 four times. Later entries belong to the FIN and are left out.
    EXPECT_EQ(std::vector<double>(script.requested().begin(), script.requested().begin() + 4),
              (std::vector<double>{0.5, 0.375, 0.25, 0.125}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               log.debug("Archivo dividido en 1 chunks de hasta 1409 bytes"),
                               log.debug("Paquete enviado seq: 0 | chunk 1/1 | size: 3 bytes"),
                               log.debug("ACK recibido seq: 0"),
                               log.debug("Nuevo RTO adaptativo: 0.556s (RTT=0.425s)"),
                               log.debug("FIN enviado"),
                               log.debug("FIN ACK recibido"),
                               log.debug("Envío terminado: 1 paquetes enviados, 0 reenviados; RTT mínimo 425.00 ms, "
                                         "último 425.00 ms, RTO 0.556s"),
                           }));
}

TEST_F(StopAndWaitSender, GarbageFloodStillEndsAfterTwentyWaits) {
    int calls = 0;
    ft::RecvFn flood = [&](double) {
        // Turns an endless loop into a failure: this exception is not the DeliveryFailed expected
        // below. Four datagrams of 0.125 s fill a wait of 0.5 s, so twenty waits take about 80
        // calls, far below the cap.
        if (++calls > 10000) throw std::runtime_error("the sender never gave up");
        clock.t += 0.125;
        return ft::Datagram{bytes("basura"), net.peer_ep()};
    };

    EXPECT_THROW(snw.send(chunks, {net.self, net.peer_addr(), flood}), ft::DeliveryFailed);
    // Still one transmission per expired wait: the garbage causes no resends of its own.
    EXPECT_EQ(drain_raw(net.peer, net.self_ep()).size(), 20u);
}

// The FIN is answered by ACK 0, so ACK 1 is ignored and the FIN goes out until its 20 tries are
// spent. The send then returns normally, because the one DATA had been acknowledged.
TEST_F(StopAndWaitSender, StaleAckDoesNotEndTheFinPhase) {
    reply(ft::create_ack_packet(0));
    reply(ft::create_ack_packet(1));  // late repeat of the last chunk's ACK

    ASSERT_NO_THROW(send());

    const auto sent = drain(net.peer, net.self_ep());
    EXPECT_EQ(count(sent, ft::FLAG_DATA), 1u);
    EXPECT_EQ(count(sent, ft::FLAG_FIN), 20u);
    EXPECT_EQ(events.fins_sent, 20u);
    EXPECT_EQ(events.fins_acked, 0u);
}

// Every DATA was acknowledged, then the receiver left: the FIN after its
// port closed meets the kernel's "port unreachable" on the next send, which
// ends the send as a FIN never answered would, not as a failed transfer.
TEST_F(StopAndWaitSender, AReceiverGoneDuringTheFinPhaseEndsTheSendNormally) {
    net.self.connect(net.peer_ep());  // a connected socket hears the kernel's ICMP errors
    reply(ft::create_ack_packet(0));
    script.action([&] { net.peer.close(); });
    // Lets the wait after a FIN run out, so that another FIN is tried and meets the error.
    script.timeout();

    EXPECT_NO_THROW(send());
    // The kernel answers the first FIN to the closed port; the send after it fails.
    EXPECT_LT(events.fins_sent, 20u);
    // One failed send is enough to leave the FIN phase; more entries would mean the sender kept
    // trying a closed port.
    EXPECT_EQ(events.fins_not_sent.size(), 1u);
}

TEST_F(StopAndWaitSender, SampleRunsFromTheResendAndTheNextCallKeepsTheTimeout) {
    // Loses the first transmission. The ACK that follows arrives 0.1 s after the resend.
    script.timeout();
    reply(ft::create_ack_packet(0), 0.1);
    reply(ft::create_ack_packet(0));

    send();

    EXPECT_EQ(count(drain(net.peer, net.self_ep()), ft::FLAG_DATA), 2u);
    ASSERT_EQ(events.round_trips.size(), 1u);
    // Measured from the resend; counted from the first transmission, the sample would also include
    // the wait that ran out.
    EXPECT_NEAR(events.round_trips[0].sample, 0.1, 1e-9);
    // Starting from 0.5, the smoothed round trip becomes 7/8 of 0.5 plus 1/8 of 0.1, which is
    // 0.45. A quarter of its distance to the sample (0.35), taken four times, adds 0.35, giving
    // 0.8.
    EXPECT_NEAR(events.round_trips[0].timeout, 0.8, 1e-9);
    const double learned = snw.timeout();
    EXPECT_NEAR(learned, 0.8, 1e-9);

    Script second{&clock};
    second.datagram(ft::create_ack_packet(0), net.peer_ep()).datagram(ft::create_ack_packet(0), net.peer_ep());
    send(second);
    ASSERT_FALSE(second.requested().empty());
    // Only the first request is compared, because the ACK that ends it brings a new sample and
    // changes the timeout. Exact equality holds since the stored value is handed on unchanged.
    EXPECT_EQ(second.requested().front(), learned);
}

// ---------------------------------------------------------------------------
// Sender against the receiver over loopback

class StopAndWaitTransfer : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StopAndWaitTransfer, DeliversTheFileByteForByte) {
    TempDir dir;
    const ft::Bytes content = random_bytes(GetParam(), 7);
    write_file(dir.file("src"), content);
    // Two separate objects with default options, so the ends share no state and run on real time.
    ft::StopAndWait sender, receiver;

    loopback_transfer(sender, receiver, dir.file("src"), dir.file("dst"));

    EXPECT_EQ(read_file(dir.file("dst")), content);
}

// GoogleTest requires parameter names to be unique and made of letters, digits and underscores, so
// a size must not appear twice in the list.
INSTANTIATE_TEST_SUITE_P(Sizes, StopAndWaitTransfer, ::testing::ValuesIn(kTransferSizes),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

}  // namespace
