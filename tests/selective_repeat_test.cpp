/*
 * Tests the receiving and sending halves of the selective repeat protocol, mostly without real
 * waiting. A test first queues datagrams, timeouts, actions and failures in a script, then runs
 * the transfer with the script's hook as its receive function, so all steps must be queued before
 * the run. What the protocol answered is read afterwards from the peer's socket, and the result
 * from the output file, the captured log or the recorded events. Draining a socket consumes what
 * was there, so each check sees what was sent since the previous drain. Later tests join a sender
 * and a receiver over loopback, directly or through a lossy relay, and the last one calls the
 * sender's core with the time as an argument.
 */
#include "ft/selective_repeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ft/selective_repeat_sender.hpp"
#include "support/protocol_harness.hpp"
#include "support/send_record.hpp"
#include "support/selective_repeat_sender.hpp"
#include "support/relay.hpp"

using namespace testing_support;

namespace {

ft::Bytes data(std::uint16_t seq, std::string_view payload) { return ft::create_data_packet(seq, bytes(payload)); }
ft::Bytes fin(std::uint16_t seq) { return ft::build_packet(seq, 0, ft::FLAG_FIN); }

// Flips one bit of the last byte, so the length and the leading bytes stay as they were. The
// parameter is a copy, which leaves the caller's datagram intact; it must not be empty, since
// back() needs a byte.
ft::Bytes corrupted(ft::Bytes datagram) {
    datagram.back() ^= 0x40;
    return datagram;
}

// ---------------------------------------------------------------------------
// Receiver

class SelectiveRepeatReceiver : public ::testing::Test {
protected:
    LogCapture log{"SELECTIVEREPEAT"};
    Loopback net;
    // Passed as the sender address, which this receiver never answers: it
    // only listens to an ERROR from it until the first DATA.
    ft::UdpSocket decoy = loopback_socket();
    // Must be declared before out: members are initialised in declaration order, and out takes its
    // path from this directory.
    TempDir dir;
    std::string out = dir.file("out.bin");
    Script script;

    // Queues a datagram as coming from the peer's address and returns the script, so further steps
    // can be chained. Nothing is received until the hook runs.
    Script& feed(ft::Bytes datagram) { return script.datagram(std::move(datagram), net.peer_ep()); }
    // DATA 0 .. count-1 in order with the payloads `payload(i)`, then forget
    // their ACKs, so that a test starts from expected_base == count.
    template <typename Payload>
    void advance_base_to(std::size_t count, Payload payload) {
        // The index doubles as the sequence number, so count may be at most 65536 before numbers
        // repeat; the largest count used here is 65535, whose last number is 65534.
        for (std::size_t i = 0; i < count; ++i)
            feed(ft::create_data_packet(i, payload(i)));
        // Queued as a step rather than called here: at this point nothing has been received and
        // there would be no ACKs to discard. It runs inside the reception, between the lead-in and
        // the datagrams a test feeds next.
        script.action([this] { drain_raw(net.peer, net.self_ep()); });
    }
    // 2: every datagram traced, as -vv asks.
    void receive(int verbose = 2) {
        // Callers may pass false for a quiet run; it converts to verbosity 0.
        ft::SelectiveRepeat sr({.verbose = verbose});
        sr.receive_file(out, net.self, ft::PeerAddress(decoy.local_endpoint()), script.hook());
    }
    // Reads and removes the ACKs waiting at the peer, in the order they were sent, so a second
    // call in the same test would not see them again.
    std::vector<int> acks() { return ack_numbers(drain(net.peer, net.self_ep())); }
};

// Every kind of DATA datagram the receiver can meet, with the trace it leaves,
// and what happens to the stream around it.
TEST_F(SelectiveRepeatReceiver, ScenarioRepliesWritesInOrderAndTracesExactly) {
    // Starting with 1 while the base is 0 leaves a gap, so this byte can reach the file only after
    // 0 has arrived.
    feed(data(1, "b"));                  // early: held
    script.timeout().timeout();          // silence does not end it
    feed(corrupted(data(2, "c")));       // dropped, no reply
    feed(data(0, "a"));                  // writes 0 and the held 1
    feed(data(3, "d"));                  // held
    // The payload differs from the first copy on purpose: if the second copy replaced the held
    // one, the file would read "abcX".
    feed(data(3, "X"));                  // a second copy: acked, not kept
    feed(data(0, "Y"));                  // previous window: acked again, not written
    // The base is 2 by now, since 0 and 1 have been written, and 18 - 2 = 16 is the first distance
    // outside a window that covers 0 to 15.
    feed(data(18, "Z"));                 // 16 past the base: out of range, silent
    feed(ft::create_ack_packet(2));      // other kinds: silent
    feed(ft::create_handshake_packet("DOWNLOAD", "f"));  // (an ERROR would end it)
    feed(data(2, "c"));                  // fills the gap: writes 2 and 3
    // The FIN's number need not follow the last DATA: 3 was the last one written and 7 is still
    // accepted and echoed.
    feed(fin(7));

    receive();

    // ACKs come out in arrival order, not in sequence order. The two 3s answer the two copies, the
    // second 0 answers the old duplicate, and 7 answers the FIN; the corrupted datagram, number
    // 18, the ACK and the handshake leave no entry.
    EXPECT_EQ(acks(), (std::vector<int>{1, 0, 3, 3, 0, 2, 7}));
    // Replies go to the address the datagrams came from, so the address passed in as the sender
    // gets none.
    EXPECT_TRUE(drain_raw(decoy, net.self_ep()).empty());
    EXPECT_EQ(text(read_file(out)), "abcd");
    // Compares against a list of equal length filled with 0.5, which checks the length of each
    // wait without fixing how many there were.
    EXPECT_EQ(script.requested(), std::vector<double>(script.requested().size(), 0.5));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               log.debug("Iniciando recepción en " + out),
                               log.debug("Paquete 1 recibido en ventana. Enviando ACK."),
                               log.debug("Paquete corrupto. Se droppeó el paquete."),
                               log.debug("Paquete 0 recibido en ventana. Enviando ACK."),
                               log.debug("Entregando paquete 0 al archivo."),
                               log.debug("Entregando paquete 1 al archivo."),
                               log.debug("Paquete 3 recibido en ventana. Enviando ACK."),
                               log.debug("Paquete 3 recibido en ventana. Enviando ACK."),
                               log.debug("Paquete 0 antiguo (duplicado). Re-enviando ACK."),
                               log.debug("Paquete 18 fuera de rango. Ignorado."),
                               log.debug("Paquete 2 recibido en ventana. Enviando ACK."),
                               log.debug("Entregando paquete 2 al archivo."),
                               log.debug("Entregando paquete 3 al archivo."),
                               log.debug("FIN recibido. Enviando ACK para FIN."),
                               log.debug("Recepción finalizada exitosamente."),
                           }));
}

// What the receiver does with a DATA, decided by its distance past the base modulo 65536: 0 is
// written, 1 to 15 is held, 65520 to 65535 is one of the 16 numbers before the base and is
// acknowledged again, and 16 to 65519 is ignored in silence.
enum class Class { Write, Hold, Old, Ignore };

// One row of the classification table. For base 65535 and seq 0 the distance is (0 - 65535) mod
// 65536 = 1, so it is held; for base 20 and seq 19 it is -1 mod 65536 = 65535, so it is old.
struct WindowCase {
    std::uint16_t base;
    std::uint16_t seq;
    Class cls;
    std::uint32_t distance;  // seq_distance(seq, base): how far past the base, across the wrap
    friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << "base " << c.base << ", seq " << c.seq; }
};

class SelectiveRepeatWindow : public SelectiveRepeatReceiver, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(SelectiveRepeatWindow, ClassifiesAndReplies) {
    const WindowCase& c = GetParam();
    // Checks the window helpers on their own before the receiver is run, so a wrong row can be
    // told apart from a receiver that misuses a right answer.
    EXPECT_EQ(ft::in_window(c.seq, c.base, ft::WINDOW_SIZE), c.cls == Class::Write || c.cls == Class::Hold);
    // The base itself also passes the previous-window test.
    EXPECT_EQ(ft::is_previous_window(c.seq, c.base, ft::WINDOW_SIZE), c.cls == Class::Old || c.cls == Class::Write);
    EXPECT_EQ(ft::seq_distance(c.seq, c.base), c.distance);

    // The lead-in carries empty payloads, so it moves the base without adding to the file, and the
    // file can then hold nothing but the "P" under test.
    advance_base_to(c.base, [](std::size_t) { return ft::Bytes{}; });
    feed(data(c.seq, "P"));
    // No row of the table uses 9 as its sequence number, so an ACK of 9 can come only from the
    // FIN.
    feed(fin(9));
    receive(/*verbose=*/false);

    const std::vector<int> expected_acks =
        c.cls == Class::Ignore ? std::vector<int>{9} : std::vector<int>{c.seq, 9};
    EXPECT_EQ(acks(), expected_acks);
    // A held "P" is acknowledged but stays out of the file, because the FIN arrives while the gap
    // before it is still open.
    EXPECT_EQ(text(read_file(out)), c.cls == Class::Write ? "P" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelectiveRepeatWindow,
    ::testing::Values(
        // From the start: d = 0, 1..15, 16..65519, 65520..65535.
        WindowCase{0, 0, Class::Write, 0}, WindowCase{0, 1, Class::Hold, 1}, WindowCase{0, 15, Class::Hold, 15},
        WindowCase{0, 16, Class::Ignore, 16}, WindowCase{0, 65519, Class::Ignore, 65519},
        WindowCase{0, 65520, Class::Old, 65520}, WindowCase{0, 65535, Class::Old, 65535},
        // From base 20.
        WindowCase{20, 20, Class::Write, 0}, WindowCase{20, 35, Class::Hold, 15},
        WindowCase{20, 36, Class::Ignore, 16}, WindowCase{20, 19, Class::Old, 65535},
        WindowCase{20, 4, Class::Old, 65520}, WindowCase{20, 3, Class::Ignore, 65519},
        // Both windows across the wrap.
        WindowCase{65535, 65535, Class::Write, 0}, WindowCase{65535, 0, Class::Hold, 1},
        WindowCase{65535, 14, Class::Hold, 15}, WindowCase{65535, 15, Class::Ignore, 16},
        WindowCase{65535, 65519, Class::Old, 65520}, WindowCase{65535, 65518, Class::Ignore, 65519}),
    [](const auto& info) {
        // Gives names such as base20_seq35. The base and seq pair must be unique in the table,
        // since GoogleTest rejects duplicate names.
        return "base" + std::to_string(info.param.base) + "_seq" + std::to_string(info.param.seq);
    });

TEST_F(SelectiveRepeatReceiver, SequenceNumbersWrapFrom65535ToZero) {
    // One byte per position, cut to 8 bits: position 37 gives 259, stored as 3. As 7 is odd, any
    // 256 consecutive positions have different values, so a swap of near neighbours shows up in
    // the file.
    auto tiny = [](std::size_t i) { return ft::Bytes{static_cast<std::uint8_t>(i * 7)}; };
    // Covers positions 0 to 65534 and leaves the base on 65535, the last number before the wrap.
    advance_base_to(65535, tiny);
    feed(data(0, "B"));      // early, across the wrap
    feed(data(65535, "A"));  // writes 65535, then the held 0
    feed(data(1, "C"));      // the base is now 1
    feed(fin(2));

    receive(/*verbose=*/false);

    // The early 0 is acknowledged before 65535, while the file below must still have "A" from
    // 65535 before "B" from 0.
    EXPECT_EQ(acks(), (std::vector<int>{0, 65535, 1, 2}));
    ft::Bytes expected;
    for (std::size_t i = 0; i < 65535; ++i) expected.push_back(tiny(i)[0]);
    for (char ch : std::string("ABC")) expected.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(read_file(out), expected);
}

// A reception that ends with a FIN: the datagrams up to and including it, the ACKs they must
// produce and the file left behind.
struct EndCase {
    const char* name;
    std::vector<ft::Bytes> datagrams;
    std::vector<int> acks;
    std::string file;
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class SelectiveRepeatEnd : public SelectiveRepeatReceiver, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SelectiveRepeatEnd, FinIsAnsweredWithItsOwnSeqAndEndsTheReception) {
    // Old content makes truncation visible: the case with a lone FIN must leave an empty file, not
    // this text.
    write_file(out, bytes("contenido anterior"));
    for (const auto& d : GetParam().datagrams) feed(d);
    // Placed after the FIN as bait. It has to remain in the script, which is why finished() is
    // expected to be false below.
    feed(data(1, "never read"));

    receive();

    EXPECT_EQ(acks(), GetParam().acks);
    EXPECT_EQ(text(read_file(out)), GetParam().file);
    EXPECT_FALSE(script.finished()) << "nothing is read after the FIN";
}

// In the last case the datagram has both the FIN and the DATA bit set. FIN wins: its number 1 is
// acknowledged, the reception ends and the payload "zz" does not reach the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectiveRepeatEnd,
    ::testing::Values(EndCase{"fin_first_truncates", {fin(0)}, {0}, ""},
                      EndCase{"fin_seq_7", {data(0, "a"), fin(7)}, {0, 7}, "a"},
                      EndCase{"fin_with_data_bit",
                              {data(0, "a"), ft::build_packet(1, 0, ft::FLAG_FIN | ft::FLAG_DATA, bytes("zz"))},
                              {0, 1},
                              "a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelectiveRepeatReceiver, DatagramsFromAnotherSourceAreDroppedAfterTheFirstData) {
    ft::UdpSocket stranger = loopback_socket();
    feed(data(0, "a"));
    // Number 1 is exactly what the receiver expects next, so the source address is the one thing
    // that can get it rejected. If it were accepted, the file would read "aX".
    script.datagram(data(1, "X"), stranger.local_endpoint());
    // If this FIN counted, the reception would end here with "a" and leave the two remaining
    // datagrams unread.
    script.datagram(fin(1), stranger.local_endpoint());
    feed(data(1, "b"));
    feed(fin(2));

    receive();

    EXPECT_EQ(acks(), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(drain_raw(stranger, net.self_ep()).empty());
    EXPECT_EQ(text(read_file(out)), "ab");
    // Shows that the stranger's datagrams were read and dropped, and that the reception went on to
    // the real FIN.
    EXPECT_TRUE(script.finished());
}

// A failure inside the loop is traced, the file keeps its in-order prefix,
// and the caller sees the failure: a cut reception must not look complete.
struct FailureCase {
    // A way to make the reception fail, with the prefix its trace must have; the text of the
    // exception is appended to that prefix.
    const char* name;
    enum { HookOsError, SendFails, HookOther, DiskFull } how;
    const char* trace;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class SelectiveRepeatFailure : public SelectiveRepeatReceiver, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SelectiveRepeatFailure, IsTracedAndReachesTheCaller) {
    const FailureCase& c = GetParam();
    if (c.how == FailureCase::DiskFull && !std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";

    // Runs the same failure with and without tracing. Each pass has its own log capture, socket
    // pair and script, because the send case closes link.self and a script is used up as it is
    // played.
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        LogCapture fresh{"SELECTIVEREPEAT"};
        Loopback link;
        script = Script();
        auto from = link.peer_ep();
        // 0 and 1 are written and 3 is held behind the missing 2, so a failure right after these
        // must leave just "ab".
        script.datagram(data(0, "a"), from).datagram(data(1, "b"), from).datagram(data(3, "d"), from);
        switch (c.how) {
            case FailureCase::HookOsError:
                script.fail(std::system_error(std::make_error_code(std::errc::io_error), "recvfrom"));
                break;
            case FailureCase::SendFails:
                // The ACK of the next DATA goes out through a closed socket.
                script.action([&] { link.self.close(); }).datagram(data(2, "c"), from);
                break;
            case FailureCase::HookOther:
                script.fail(std::runtime_error("gancho roto"));
                break;
            case FailureCase::DiskFull:
                script.datagram(fin(4), from);  // the buffered bytes fail at the close
                break;
        }
        const std::string path = c.how == FailureCase::DiskFull ? "/dev/full" : out;

        std::string what;
        try {
            ft::SelectiveRepeat sr({.verbose = verbose});
            sr.receive_file(path, link.self, ft::PeerAddress(decoy.local_endpoint()), script.hook());
            ADD_FAILURE() << "the failure must reach the caller";
        } catch (const std::system_error& e) {
            // This handler must stay ahead of the one below: std::system_error derives from
            // std::runtime_error, so in the other order the general handler would take the system
            // failures too.
            EXPECT_NE(c.how, FailureCase::HookOther);
            what = e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.how, FailureCase::HookOther);
            what = e.what();
        }

        if (verbose) {
            const auto lines = fresh.lines();
            ASSERT_FALSE(lines.empty());
            // Checks the last line alone, since the earlier ones depend on how far the reception
            // got. The exception's own text is used, so the traced failure and the one thrown must
            // be the same.
            EXPECT_EQ(lines.back(), fresh.debug(c.trace + what));
        } else {
            EXPECT_TRUE(fresh.lines().empty()) << "a quiet receiver logs nothing, not even its failure";
        }
        // /dev/full keeps no content to read back, so the stored prefix is checked just for the
        // cases that write to the temporary file.
        if (path == out) {
            // A batch's payloads are stored before its ACKs go out, so the
            // DATA whose ACK failed is in the file, and the one it completed.
            EXPECT_EQ(text(read_file(out)), c.how == FailureCase::SendFails ? "abcd" : "ab");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectiveRepeatFailure,
    ::testing::Values(FailureCase{"receive_os_error", FailureCase::HookOsError, "Error de sistema: "},
                      FailureCase{"ack_send_fails", FailureCase::SendFails, "Error de sistema: "},
                      FailureCase{"hook_fails_otherwise", FailureCase::HookOther, "Error durante la recepción: "},
                      FailureCase{"disk_full", FailureCase::DiskFull, "Error de sistema: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A silent sender, on a clock that moves only with the script: each timeout
// advances it by the wait asked (the initial 0.5 s), and datagrams arrive
// without moving it.

struct Event {
    // Should be a multiple of 0.5 and not earlier than the event before it, since time is built
    // from 0.5 s timeouts and does not go back.
    double at;  // seconds after the start of the reception
    enum Kind { Data, Fin, Corrupt, Stranger, StrangerAck, Ack } kind;
    std::uint16_t seq = 0;
};

struct SilenceCase {
    const char* name;
    std::vector<Event> events;
    // Seconds from the start of the reception, not from the last sign of life.
    std::optional<double> gives_up_at;  // absent: the reception completes
    std::string file;
    friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }
};

class SelectiveRepeatSilence : public SelectiveRepeatReceiver, public ::testing::WithParamInterface<SilenceCase> {
protected:
    FakeClock clock;
    ft::UdpSocket stranger = loopback_socket();
};

TEST_P(SelectiveRepeatSilence, EndsOnlyAfterThirtySecondsWithoutASignOfLife) {
    const SilenceCase& c = GetParam();
    Script timed{&clock};
    const double start = clock.t;
    double t = 0;
    for (const Event& e : c.events) {
        // Fills the gap up to the event with timeouts: an event at 29.5 that follows one at 0 gets
        // 59 of them. Multiples of 0.5 are exact in a double, which lets the elapsed time be
        // compared with plain equality later.
        for (; t < e.at; t += 0.5) timed.timeout();
        // The letter follows the sequence number, 0 giving "a" and 2 giving "c", so the file shows
        // which positions were written.
        const std::string payload(1, static_cast<char>('a' + e.seq));
        switch (e.kind) {
            case Event::Data: timed.datagram(data(e.seq, payload), net.peer_ep()); break;
            case Event::Fin: timed.datagram(fin(e.seq), net.peer_ep()); break;
            case Event::Corrupt: timed.datagram(corrupted(data(e.seq, payload)), net.peer_ep()); break;
            case Event::Stranger: timed.datagram(data(e.seq, payload), stranger.local_endpoint()); break;
            case Event::StrangerAck: timed.datagram(ft::create_ack_packet(e.seq), stranger.local_endpoint()); break;
            case Event::Ack: timed.datagram(ft::create_ack_packet(e.seq), net.peer_ep()); break;
        }
    }

    ft::SelectiveRepeat sr({.clock = clock.fn()});
    ASSERT_EQ(sr.silence_limit(), 30.0);
    const auto run = [&] { sr.receive_file(out, net.self, ft::PeerAddress(decoy.local_endpoint()), timed.hook()); };
    if (c.gives_up_at) {
        try {
            run();
            FAIL() << "a silent sender must end the reception";
        } catch (const ft::IncompleteTransfer& e) {
            // Counts what was written, not what was received. When 0 and 2 arrive but 1 does not,
            // "c" is held back and the count is 1.
            EXPECT_EQ(e.bytes_stored(), c.file.size());
        }
        EXPECT_EQ(clock.t - start, *c.gives_up_at);
        // Verbosity is not set in this test, so the list also shows that giving up is logged as an
        // error even without tracing, and just once.
        EXPECT_EQ(log.lines(), std::vector<std::string>{log.error("Timeout esperando datos del emisor")});
    } else {
        ASSERT_NO_THROW(run());
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(text(read_file(out)), c.file);
}

// The limit restarts at each sign of life. DATA at 5 followed by silence ends at 5 + 30 = 35, even
// though that DATA was only held. An ACK from the sender at 40 carries a reception from 20 to a
// FIN at 65, a stretch of 45 s that would otherwise be too long. After the first DATA, a stranger
// at 29.5 extends nothing, so that case still ends at 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectiveRepeatSilence,
    ::testing::Values(
        SilenceCase{"nothing_at_all", {}, 30.0, ""},
        // Before the first DATA only a DATA or FIN, from anyone, is a sign of life.
        SilenceCase{"acks_and_garbage_before_the_first_data",
                    {{10, Event::StrangerAck}, {20, Event::Ack}, {25, Event::Corrupt}},
                    30.0,
                    ""},
        SilenceCase{"slow_start_is_waited_out", {{29.5, Event::Data, 0}, {59, Event::Fin, 1}}, std::nullopt, "a"},
        SilenceCase{"silence_after_data_keeps_the_prefix",
                    {{0, Event::Data, 0}, {5, Event::Data, 2}},
                    35.0,
                    "a"},
        SilenceCase{"pauses_below_the_limit_are_waited_out",
                    {{0, Event::Data, 0}, {29.5, Event::Data, 1}, {59, Event::Fin, 2}},
                    std::nullopt,
                    "ab"},
        // A duplicate is the sender resending: it is alive.
        SilenceCase{"any_datagram_from_the_sender_counts",
                    {{0, Event::Data, 0}, {20, Event::Data, 0}, {40, Event::Ack}, {65, Event::Fin, 1}},
                    std::nullopt,
                    "a"},
        SilenceCase{"strangers_and_garbage_after_the_first_data_do_not_count",
                    {{0, Event::Data, 0}, {10, Event::Stranger, 1}, {20, Event::Corrupt, 1}, {29.5, Event::Stranger, 1}},
                    30.0,
                    "a"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Sender, driven by the hook and a clock that moves only when told

TEST_F(SelectiveRepeatSender, FillsTheWindowAndSlidesOnlyOverAnUnbrokenRun) {
    make_chunks(20);
    // The action runs when the sender first asks to receive, so it sees what was sent before any
    // ACK could have been read.
    script.action([&] { EXPECT_EQ(data_sent(), range(0, 16)) << "a full window before the first wait"; });
    ack(1).action([&] { EXPECT_TRUE(data_sent().empty()); });
    ack(2).action([&] { EXPECT_TRUE(data_sent().empty()); });
    // Positions 1 and 2 are already acknowledged, so the ACK of 0 moves the base straight to 3.
    // The window becomes 3 to 18, and the three new positions 16, 17 and 18 go out at once.
    ack(0).action([&] { EXPECT_EQ(data_sent(), range(16, 19)); });
    // Breaks off a transfer that would otherwise keep waiting for ACKs; the exception must pass
    // through send() to the test.
    script.fail(Stop{});

    EXPECT_THROW(send(), Stop);

    std::vector<std::size_t> first_sends;
    for (std::size_t i = 0; i < 19; ++i) first_sends.push_back(i);
    EXPECT_EQ(events.first_sends, first_sends);
    EXPECT_EQ(events.first_acks, (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_TRUE(events.resends.empty());
}

// A datagram the sender must ignore, with the number of chunks that makes it stray.
struct StrayCase {
    const char* name;
    std::size_t chunks;
    ft::Bytes stray;  // arrives after the ACK of position 1, while 0 is still the base
    friend void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }
};

class SelectiveRepeatStray : public SelectiveRepeatSender, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(SelectiveRepeatStray, IsIgnoredWithoutSampleTraceOrResend) {
    const StrayCase& c = GetParam();
    make_chunks(c.chunks);
    ack(1);
    script.datagram(c.stray, net.peer_ep());
    script.fail(Stop{});

    EXPECT_THROW(send(), Stop);

    EXPECT_EQ(events.first_acks, std::vector<std::size_t>{1});
    EXPECT_EQ(events.round_trips.size(), 1u);
    // Exactly the first window and nothing more: 10 datagrams for 10 chunks, 16 for 20. A resend
    // or a window moved by the stray would add entries.
    EXPECT_EQ(data_sent(), range(0, static_cast<int>(std::min<std::size_t>(c.chunks, 16))));
}

// The ACK of 16 needs 20 chunks, so that position 16 exists but lies just past the first window of
// 0 to 15. The corrupted ACK names the base itself: had it been accepted, 0 would appear among the
// first ACKs.
INSTANTIATE_TEST_SUITE_P(Cases, SelectiveRepeatStray,
                         ::testing::Values(StrayCase{"duplicate_ack", 10, ft::create_ack_packet(1)},
                                           StrayCase{"ack_40_of_10", 10, ft::create_ack_packet(40)},
                                           StrayCase{"ack_of_the_next_unsent_position", 20, ft::create_ack_packet(16)},
                                           StrayCase{"data", 10, data(1, "x")},
                                           StrayCase{"fin", 10, fin(1)},
                                           StrayCase{"corrupt_ack", 10, corrupted(ft::create_ack_packet(0))}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelectiveRepeatSender, CautiousPolicyOpensTheWindowAtTheFirstAck) {
    policy({8, false});
    make_chunks(20);
    script.action([&] { EXPECT_EQ(data_sent(), range(0, 1)) << "one datagram before any answer"; });
    // The ACK of 0 moves the base to 1, and a full window from there is 1 to 16, which the
    // half-open range writes as 1 to 17.
    ack(0).action([&] { EXPECT_EQ(data_sent(), range(1, 17)) << "then the whole window"; });
    script.fail(Stop{});

    EXPECT_THROW(send(), Stop);
}

struct FastRetransmitCase {
    const char* name;
    bool on;
    std::vector<int> resent_after_third_ack;
};

class SelectiveRepeatFastRetransmit : public SelectiveRepeatSender,
                                      public ::testing::WithParamInterface<FastRetransmitCase> {};

// ACKs for three datagrams sent after position 0 show that 0 was lost: with
// the option on it goes out again at once, long before its timer (the clock
// never moves here).
TEST_P(SelectiveRepeatFastRetransmit, ResendsAfterThreeLaterAcks) {
    const auto& c = GetParam();
    policy({.fast_retransmit = c.on});
    make_chunks(20);
    // Discards the first window, so the checks after each ACK see just what that ACK caused.
    script.action([&] { data_sent(); });
    ack(1).action([&] { EXPECT_TRUE(data_sent().empty()); });
    ack(2).action([&] { EXPECT_TRUE(data_sent().empty()); });
    ack(3).action([&] { EXPECT_EQ(data_sent(), c.resent_after_third_ack); });
    // Position 4 is a fourth later ACK. Without a fresh count it would trigger another resend of 0
    // straight after the first.
    ack(4).action([&] { EXPECT_TRUE(data_sent().empty()) << "the resend starts a new count"; });
    script.fail(Stop{});

    EXPECT_THROW(send(), Stop);
    const std::vector<std::string> resent = c.on ? std::vector<std::string>{"fast_retransmit 0 (1)"}
                                                 : std::vector<std::string>{};
    EXPECT_EQ(resends(), resent);
}

INSTANTIATE_TEST_SUITE_P(Option, SelectiveRepeatFastRetransmit,
                         ::testing::Values(FastRetransmitCase{"on", true, {0}}, FastRetransmitCase{"off", false, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without loss nothing is sent twice, whether the ACKs come at once, on a LAN
// or over a slow link: in-order ACKs overtake nothing, and each comes before
// the tail would be probed.
class SelectiveRepeatNoLoss : public SelectiveRepeatSender, public ::testing::WithParamInterface<double> {};

TEST_P(SelectiveRepeatNoLoss, SendsEachDatagramOnce) {
    make_chunks(100);
    std::deque<ft::Bytes> replies;
    std::map<int, int> sent;
    // Stands in for the script with a live peer: it empties the socket when it has no replies
    // left, queues one ACK per datagram found and hands back one ACK per call.
    ft::RecvFn peer = [&](double timeout) {
        if (replies.empty()) {
            for (const auto& p : drain(net.peer, net.self_ep())) {
                // The FIN is counted under -1, apart from the DATA numbers, so the map must end
                // with 100 positions and the FIN, 101 entries.
                ++sent[p.flags == ft::FLAG_FIN ? -1 : p.seq];
                replies.push_back(ft::create_ack_packet(p.seq));
            }
        }
        if (replies.empty()) {
            // With nothing to answer, the clock has to move by the wait the sender asked for;
            // otherwise its timers would never come due and the loop would not end.
            clock.t += timeout;
            throw ft::ReceiveTimeout();
        }
        // The delay applies to each ACK in turn, so it adds up: at 0.020 s the sixteenth ACK of
        // the first window arrives 0.32 s after the window was sent, and must still come before
        // any resend.
        clock.t += GetParam();
        ft::Datagram d{std::move(replies.front()), net.peer_ep()};
        replies.pop_front();
        return d;
    };
    policy({.fast_retransmit = true});

    sr().send(chunks, {net.self, net.peer_addr(), peer});

    EXPECT_EQ(sent.size(), 101u);
    for (const auto& [seq, times] : sent) EXPECT_EQ(times, 1) << "seq " << seq << " (-1: the FIN)";
    EXPECT_TRUE(resends().empty());
}

INSTANTIATE_TEST_SUITE_P(AckDelay, SelectiveRepeatNoLoss, ::testing::Values(0.0, 0.0002, 0.020),
                         [](const auto& info) { return "us_" + std::to_string(static_cast<int>(info.param * 1e6)); });

// Every resend counts against the position's 20 tries, whatever prompted it:
// with the policy on, the loss found by time and the tail's probe come first
// and the RTO does the rest.
struct RetryCase {
    const char* name;
    bool fast;
    std::vector<std::string> first_resends;  // then "timeout" up to 20
    friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

class SelectiveRepeatRetries : public SelectiveRepeatSender, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(SelectiveRepeatRetries, NeverAcknowledgedPositionFailsAtItsTwentyFirstSend) {
    const RetryCase& c = GetParam();
    policy({.fast_retransmit = c.fast});
    make_chunks(3);
    // Positions 0 and 2 are acknowledged and 1 is not, which leaves 1 as the base and the single
    // position that can be resent.
    ack(0, 0.010);
    ack(2);

    try {
        send();
        FAIL() << "expected DeliveryFailed";
    } catch (const ft::DeliveryFailed& e) {
        EXPECT_STREQ(e.what(), "No se pudo entregar el paquete seq: 1 tras 20 intentos");
    }

    std::map<int, int> transmissions;
    for (const auto& raw : drain_raw(net.peer, net.self_ep())) {
        // A datagram that is not byte for byte the DATA of position 1 must still be DATA. This
        // checks both that a resend repeats the original and that no FIN follows the failure.
        if (raw != ft::create_data_packet(1, chunks[1].second)) {
            auto p = ft::parse_packet(raw);
            ASSERT_TRUE(p && p->flags == ft::FLAG_DATA) << "no FIN after a failure";
        }
        ++transmissions[ft::parse_packet(raw)->seq];
    }
    // Position 1 goes out once and is then resent 20 times, 21 in all; its acknowledged neighbours
    // go out once each.
    EXPECT_EQ(transmissions, (std::map<int, int>{{0, 1}, {1, 21}, {2, 1}}));
    std::vector<std::string> resends = c.first_resends;
    // Numbering continues after the resends already listed: with two of them the timeouts run from
    // 3 to 20, with none from 1 to 20. Both lists therefore have 20 entries.
    for (int k = static_cast<int>(resends.size()) + 1; k <= 20; ++k)
        resends.push_back(fmt::format("timeout 1 ({})", k));
    EXPECT_EQ(this->resends(), resends);
}

INSTANTIATE_TEST_SUITE_P(Policy, SelectiveRepeatRetries,
                         ::testing::Values(RetryCase{"timer_only", false, {}},
                                           RetryCase{"fast_retransmit",
                                                     true,
                                                     {"time_loss 1 (1)", "probe 1 (2)"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelectiveRepeatSender, SampleRunsFromTheResendAndTheNextCallKeepsTheTimeout) {
    make_chunks(1);
    script.timeout();  // position 0 expires and goes out again
    ack(0, 0.1);
    ack(1);  // the FIN's

    send();

    const auto sent = drain_raw(net.peer, net.self_ep());
    const ft::Bytes first = ft::create_data_packet(0, chunks[0].second);
    EXPECT_EQ(sent, (std::vector<ft::Bytes>{first, first, fin(1)})) << "the resend is the same datagram";
    ASSERT_EQ(events.round_trips.size(), 1u);
    // The ACK arrives 0.1 s after the resend. Measured from the first send, the sample would also
    // include the whole timeout that came before it.
    EXPECT_NEAR(events.round_trips[0].sample, 0.1, 1e-9);
    EXPECT_NEAR(events.round_trips[0].timeout, 0.8, 1e-9);
    const double learned = sr().timeout();
    EXPECT_NEAR(learned, 0.8, 1e-9);

    // A new script on the same clock, played to the same protocol object, so that its first wait
    // shows whether the timeout learned in the first transfer was kept. ACK 1 is for the FIN,
    // whose number is the chunk count.
    Script second{&clock};
    second.datagram(ft::create_ack_packet(0), net.peer_ep()).datagram(ft::create_ack_packet(1), net.peer_ep());
    send(sr(), second);
    ASSERT_FALSE(second.requested().empty());
    EXPECT_EQ(second.requested().front(), learned);
}

TEST_F(SelectiveRepeatSender, UnansweredFinGoesOutTwentyTimesThenReturns) {
    make_chunks(1);
    ack(0);

    // All the data has been acknowledged by then, so a lost answer to the FIN is not treated as a
    // failed delivery, unlike a DATA that runs out of tries.
    ASSERT_NO_THROW(send());

    const auto sent = drain(net.peer, net.self_ep());
    // One DATA and 20 FINs.
    ASSERT_EQ(sent.size(), 21u);
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], *ft::parse_packet(fin(1)));
    EXPECT_EQ(events.fins_sent, 20u);
    EXPECT_EQ(events.fins_acked, 0u);
}

TEST_F(SelectiveRepeatSender, LateDataAckDoesNotEndTheFinPhase) {
    make_chunks(3);
    ack(0);
    ack(1);
    ack(2);
    // The FIN carries number 3, the chunk count, so this ACK of 2 does not match it. The timeout
    // that follows must then send the FIN again, giving 3 DATA and 2 FINs.
    ack(2);  // late repeat, during the FIN phase
    script.timeout();
    ack(3);

    send();

    const auto sent = drain(net.peer, net.self_ep());
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3], *ft::parse_packet(fin(3)));
    EXPECT_EQ(sent[4], *ft::parse_packet(fin(3)));
    EXPECT_EQ(events.fins_acked, 1u);
    EXPECT_TRUE(script.finished());
}

// A peer that acknowledges every DATA and the FIN it finds on the socket,
// so that whole transfers run through the hook.
class SelectiveRepeatFinSeq : public SelectiveRepeatSender, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SelectiveRepeatFinSeq, FinCarriesTheChunkCountModulo65536) {
    make_chunks(GetParam());
    std::deque<ft::Bytes> replies;
    std::vector<int> fin_seqs;
    // A plain counter rather than a map by sequence number: with 65537 chunks, position 65536 uses
    // number 0 again and the two would be merged.
    std::size_t data_count = 0;
    ft::RecvFn peer = [&](double timeout) {
        if (replies.empty()) {
            for (const auto& p : drain(net.peer, net.self_ep())) {
                if (p.flags == ft::FLAG_FIN) fin_seqs.push_back(p.seq);
                else ++data_count;
                replies.push_back(ft::create_ack_packet(p.seq));
            }
        }
        if (replies.empty()) {
            clock.t += timeout;
            throw ft::ReceiveTimeout();
        }
        ft::Datagram d{std::move(replies.front()), net.peer_ep()};
        replies.pop_front();
        return d;
    };
    ft::SelectiveRepeat quiet({.clock = clock.fn()});

    quiet.send(chunks, {net.self, net.peer_addr(), peer});

    EXPECT_EQ(data_count, GetParam()) << "each position once, none resent";
    // 65537 chunks give 65537 mod 65536 = 1. With no chunks at all the FIN goes out alone, with
    // number 0. The list has one element, so the FIN must also have been sent once.
    EXPECT_EQ(fin_seqs, std::vector<int>{static_cast<int>(GetParam() % 65536)});
}

INSTANTIATE_TEST_SUITE_P(Counts, SelectiveRepeatFinSeq, ::testing::Values(0, 3, 65537),
                         [](const auto& info) { return "chunks_" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// Sender against the receiver over loopback

class SelectiveRepeatTransfer : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SelectiveRepeatTransfer, DeliversTheFileByteForByte) {
    TempDir dir;
    const ft::Bytes content = random_bytes(GetParam(), 11);
    write_file(dir.file("src"), content);
    ft::SelectiveRepeat sender, receiver;

    loopback_transfer(sender, receiver, dir.file("src"), dir.file("dst"));

    EXPECT_EQ(read_file(dir.file("dst")), content);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SelectiveRepeatTransfer, ::testing::ValuesIn(kTransferSizes),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

TEST(SelectiveRepeatLongTransfer, MoreThan65536ChunksArriveInOrder) {
    TempDir dir;
    const ft::Bytes content = random_bytes(70000, 13);
    ft::ChunkList chunks;
    // One byte per chunk gets past the wrap with little data: 70000 chunks use all 65536 numbers
    // and then the first 4464 again.
    for (std::size_t i = 0; i < content.size(); ++i) chunks.push_back({i, {content[i]}});
    ft::SelectiveRepeat sender, receiver;

    // The chunks are handed over directly, so the source path names a file this test does not
    // create.
    loopback_transfer(sender, receiver, dir.file("unused"), dir.file("dst"), &chunks);

    EXPECT_EQ(read_file(dir.file("dst")), content);
}

// The sender with fast retransmit, across the seeded relay on loopback: the
// losses are found by time, by the count and by the probe, on a real clock.
struct LossyCase {
    const char* name;
    // Applied to both directions alike, so ACKs suffer the same impairment as DATA.
    Impairment each_way;
    std::uint64_t seed;
    friend void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }
};

class SelectiveRepeatLossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(SelectiveRepeatLossy, FastRetransmitDeliversTheFileByteForByte) {
    const LossyCase& c = GetParam();
    TempDir dir;
    const ft::Bytes content = random_bytes(400'000, c.seed);
    write_file(dir.file("src"), content);
    ft::SelectiveRepeat sender({.send_policy = {.fast_retransmit = true}}), receiver;
    // Empty until the receiver's port is known, and declared outside the lambda so that the relay
    // lives through the transfer and its counts can still be read for the failure message.
    std::optional<Relay> relay;
    // Called with the address to reach; it starts a relay in front of that port and returns the
    // relay's address, which the sender uses instead.
    auto via = [&](const ft::Endpoint& to) {
        RelayConfig config;
        config.server_port = to.port();
        config.to_server = config.to_client = c.each_way;
        config.seed = c.seed;
        relay.emplace(config);
        return ft::Endpoint::from_ipv4("127.0.0.1", relay->port());
    };

    loopback_transfer(sender, receiver, dir.file("src"), dir.file("dst"), nullptr, via);

    EXPECT_EQ(read_file(dir.file("dst")), content)
        << "DATA: " << describe(relay->to_server()) << "; ACK: " << describe(relay->to_client());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectiveRepeatLossy,
    ::testing::Values(LossyCase{"loss_1", {.loss = 0.01}, 31}, LossyCase{"loss_5", {.loss = 0.05}, 32},
                      LossyCase{"loss_20", {.loss = 0.20}, 33},
                      LossyCase{"loss_5_reorder_10", {.loss = 0.05, .reorder = 0.10}, 34},
                      LossyCase{"loss_5_duplicate_5_delay_2ms",
                                {.loss = 0.05, .duplicate = 0.05, .delay_ms = 2, .jitter_ms = 1},
                                35}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Whoever keeps the transfer's record hears that the proof was shown even
// when its word comes once every chunk is acknowledged: serve's table
// learns it from this event alone, and a failure after it is told with
// the proof.
TEST(SelectiveRepeatCoreProof, IsReportedWhenFirstShownInTheFinPhase) {
    constexpr std::uint32_t VALUE = 0x5eed1234;
    ft::ChunkList list = {{0, ft::Bytes(1, 7)}};
    ft::ChunkSource source(list);
    ft::RttEstimator rtt;
    testing_support::SendRecord events;
    ft::SelectiveRepeatSender core(source, ft::Offer{.proof = VALUE}, {}, rtt, events, 0);
    // The core is driven by hand: poll() returns what is to be sent at the given time and
    // on_datagram() takes what arrived. The size check makes sure the only chunk is out before its
    // ACK is delivered.
    ASSERT_EQ(core.poll(0).size(), 1u);  // DATA 0
    core.on_datagram(ft::create_ack_packet(0), 0.1);  // without the proof: a client that has not shown it yet
    // This call is what moves the core on to the FIN once the last chunk is acknowledged, so it
    // must come before the phase is checked and before the proof arrives.
    core.poll(0.1);                                   // the FIN
    ASSERT_EQ(core.phase(), ft::SelectiveRepeatSender::Phase::fin);
    const auto word = ft::proof_datagram(ft::Proof::of(VALUE));
    core.on_datagram(ft::ByteView(word.data(), word.size()), 0.2);
    // Exactly one report is expected, though no chunk was waiting for an ACK when the proof
    // arrived.
    EXPECT_EQ(events.proofs, std::vector<std::size_t>{0});
}
