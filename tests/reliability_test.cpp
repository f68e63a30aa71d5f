// The real programs across a hostile network: a table of seeded impairments
// run for both protocols through the relay, and the faults of the peers.
// With FT_RELIABILITY_REPORT=path set, the results are also written there as
// a Markdown table, and the cases that are only reported run as well.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/in_process.hpp"
#include "support/process.hpp"
#include "support/relay.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

constexpr std::size_t FILE_SIZE = 1'000'000;

// The suite's file is f.bin; a prefix of it of `bytes`, served beside it,
// is named after its size.
std::string file_name(std::size_t bytes) { return bytes == FILE_SIZE ? "f.bin" : fmt::format("f_{}.bin", bytes); }

struct Row {
    std::string name, protocol, outcome;
    double seconds;
    Counters up, down;
};

std::vector<Row>& report() {
    static std::vector<Row> rows;
    return rows;
}

// Writes the table at the end of the run when asked to.
class ReportWriter : public ::testing::Environment {
public:
    void TearDown() override {
        const char* path = std::getenv("FT_RELIABILITY_REPORT");
        if (!path) return;
        std::ofstream out(path);
        out << "| caso | protocolo | resultado | tiempo (s) | datagramas cliente→servidor | datagramas servidor→cliente |\n"
            << "|---|---|---|---:|---:|---:|\n";
        for (const auto& r : report())
            out << fmt::format("| {} | {} | {} | {:.2f} | {} | {} |\n", r.name, r.protocol, r.outcome, r.seconds,
                               r.up.forwarded, r.down.forwarded);
    }
};
const auto* const writer = ::testing::AddGlobalTestEnvironment(new ReportWriter);

class Network : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        served_ = std::make_unique<TempDir>();
        content_ = std::make_unique<ft::Bytes>(random_bytes(FILE_SIZE, 2024));
        write_file(served_->file("f.bin"), *content_);
        for (const std::size_t bytes : prefixes())
            write_file(served_->file(file_name(bytes)), ft::ByteView(*content_).first(bytes));
        server_ = std::make_unique<ServeProcess>(served_->path().string());
    }
    static void TearDownTestSuite() {
        server_.reset();
        content_.reset();
        served_.reset();
    }

    struct Outcome {
        Exit exit;
        std::string out;
        ft::Bytes file;
        double seconds;
        Counters up, down;
    };

    // The sizes of the prefixes of f.bin that the suite serves too.
    static std::vector<std::size_t> prefixes();

    // One download of `name` (f.bin unless given) through a relay with
    // `config`, from the suite's server unless the config names another.
    Outcome fetch(RelayConfig config, const std::string& protocol, std::chrono::seconds limit = 60s,
                  const std::string& name = "f.bin") {
        if (config.server_port == 0) config.server_port = server_->port();
        Relay relay(config);
        TempDir dst;
        const auto start = std::chrono::steady_clock::now();
        auto r = run(DOWNLOAD_BIN,
                     {"-p", std::to_string(relay.port()), "-r", protocol, "-d", dst.path().string(), "-n", name},
                     limit);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        relay.stop();
        // A complete file under the name; what a failure kept under the
        // partial name.
        ft::Bytes file;
        if (std::filesystem::exists(dst.file(name)))
            file = read_file(dst.file(name));
        else if (std::filesystem::exists(dst.file(name + ".part")))
            file = read_file(dst.file(name + ".part"));
        return {r.exit, r.out, std::move(file), seconds, relay.to_server(), relay.to_client()};
    }

    static bool is_prefix(const ft::Bytes& part) {
        return part.size() <= content_->size() && std::equal(part.begin(), part.end(), content_->begin());
    }

    static void record(const std::string& name, const std::string& protocol, const std::string& outcome, const Outcome& o) {
        report().push_back({name, protocol, outcome, o.seconds, o.up, o.down});
        std::cout << fmt::format("[ informe ] {} / {}: {} en {:.2f} s; cliente→servidor: {}; servidor→cliente: {}\n", name,
                                 protocol, outcome, o.seconds, describe(o.up), describe(o.down));
    }

    static inline std::unique_ptr<TempDir> served_;
    static inline std::unique_ptr<ft::Bytes> content_;
    static inline std::unique_ptr<ServeProcess> server_;
};

struct Case {
    const char* name;
    Impairment both;  // applied to each direction
    std::uint64_t seed;
    // Stop-and-wait waits out a timeout for each loss, one after another:
    // where that makes a row long, it fetches a prefix of the file instead,
    // which still meets dozens of losses of DATA and of ACKs.
    std::size_t stop_and_wait_bytes = FILE_SIZE;
};

const Case CASES[] = {
    {"perdida_1", {.loss = 0.01}, 11},
    {"perdida_5", {.loss = 0.05}, 12},
    // Stop-and-wait: 72 chunks, some 30 datagrams lost on the way.
    {"perdida_20", {.loss = 0.20}, 13, 100'000},
    {"duplicacion_5", {.duplicate = 0.05}, 14},
    {"reordenamiento_10", {.reorder = 0.10}, 15},
    {"corrupcion_5", {.corrupt = 0.05}, 16},
    {"truncamiento_5", {.truncate = 0.05}, 17},
    {"retardo_2ms", {.delay_ms = 2, .jitter_ms = 1}, 18},
    {"todo_junto", {.loss = 0.05, .duplicate = 0.05, .reorder = 0.10, .corrupt = 0.05, .truncate = 0.05, .delay_ms = 2, .jitter_ms = 1}, 19},
};

struct Param {
    Case c;
    const char* protocol;
};

class Impaired : public Network, public ::testing::WithParamInterface<Param> {};

TEST_P(Impaired, FileArrivesIntactOrTheClientSaysItFailed) {
    const auto& [c, protocol] = GetParam();
    RelayConfig config;
    config.to_server = config.to_client = c.both;
    config.seed = c.seed;
    const std::size_t bytes = std::string(protocol) == "sr" ? FILE_SIZE : c.stop_and_wait_bytes;
    Outcome o = fetch(config, protocol, 60s, file_name(bytes));

    const ft::Bytes expected(content_->begin(), content_->begin() + static_cast<std::ptrdiff_t>(bytes));
    const bool intact = o.exit.status == 0 && o.file == expected;
    const bool clear_failure = o.exit.status == 1 && o.out.find("[ERROR]") != std::string::npos &&
                               o.file.size() <= bytes && is_prefix(o.file);
    const bool reorders = c.both.reorder > 0;
    std::string outcome = intact          ? "íntegro, estado 0"
                          : clear_failure ? "fallo declarado, estado 1, prefijo correcto"
                          : o.exit.status == 0 ? "ARCHIVO DISTINTO con estado 0"
                                               : fmt::format("estado {}, archivo no es prefijo", o.exit.status);
    record(c.name, protocol, outcome, o);

    if (std::string(protocol) == "sr") {
        EXPECT_TRUE(intact) << outcome << "\n" << o.out;
    } else if (!reorders) {
        EXPECT_TRUE(intact || clear_failure) << outcome << "\n" << o.out;
    }
}

std::vector<std::size_t> Network::prefixes() {
    std::vector<std::size_t> sizes;
    for (const auto& c : CASES)
        if (c.stop_and_wait_bytes != FILE_SIZE) sizes.push_back(c.stop_and_wait_bytes);
    return sizes;
}

// Stop-and-wait under reordering runs only for the report: one bit of
// sequence number cannot tell a late duplicate from the next chunk, so no
// outcome is wrong there and nothing could be asserted.
std::vector<Param> params() {
    const bool reporting = std::getenv("FT_RELIABILITY_REPORT") != nullptr;
    std::vector<Param> out;
    for (const auto& c : CASES)
        for (const char* p : {"stop_and_wait", "sr"})
            if (reporting || std::string(p) == "sr" || c.both.reorder == 0) out.push_back({c, p});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, Impaired, ::testing::ValuesIn(params()), [](const auto& info) {
    return std::string(info.param.c.name) + "_" + (std::string(info.param.protocol) == "sr" ? "sr" : "snw");
});

TEST_F(Network, LostHandshakeAckFinAndFinAckStillEndInACompleteFile) {
    struct Rule {
        const char* name;
        RelayConfig config;
    };
    RelayConfig ack, fin, fin_ack;
    ack.drop_first_handshake_ack = true;
    fin.drop_fins = 1;
    fin_ack.drop_fin_acks = true;
    for (const auto& rule : {Rule{"ack_handshake_perdido", ack}, Rule{"fin_perdido", fin}, Rule{"ack_del_fin_perdido", fin_ack}}) {
        for (const char* protocol : {"stop_and_wait", "sr"}) {
            SCOPED_TRACE(std::string(rule.name) + " " + protocol);
            Outcome o = fetch(rule.config, protocol);
            record(rule.name, protocol, o.exit.status == 0 && o.file == *content_ ? "íntegro, estado 0" : "FALLO", o);
            EXPECT_EQ(o.exit.status, 0) << o.out;
            EXPECT_EQ(o.file, *content_);
        }
    }
    // The server's sender gives up on the unanswered FINs and still ends well.
    EXPECT_EQ(server_->process().out().find("Transferencia fallida"), std::string::npos) << server_->process().out();
}

TEST_F(Network, GarbageFloodAtTheClientChangesNothing) {
    RelayConfig config;
    config.garbage = 2;
    for (const char* protocol : {"stop_and_wait", "sr"}) {
        SCOPED_TRACE(protocol);
        Outcome o = fetch(config, protocol);
        record("inundacion_de_basura", protocol, o.exit.status == 0 && o.file == *content_ ? "íntegro, estado 0" : "FALLO", o);
        EXPECT_EQ(o.exit.status, 0) << o.out;
        EXPECT_EQ(o.file, *content_);
    }
}

// The server process dies (SIGKILL) in the middle of a transfer. The relay
// stops forwarding after 300 datagrams first, so the client has a known
// prefix whatever the timing of the kill.
TEST_F(Network, ServerKilledMidTransfer) {
    for (const char* protocol : {"stop_and_wait", "sr"}) {
        SCOPED_TRACE(protocol);
        ServeProcess server(served_->path().string());
        RelayConfig config;
        config.server_port = server.port();
        config.cut_after = 300;
        Relay relay(config);
        TempDir dst;
        const auto start = std::chrono::steady_clock::now();
        const std::vector<std::string> args = {"-p", std::to_string(relay.port()), "-r", protocol, "-d",
                                               dst.path().string(), "-n", "f.bin"};
        const bool sr = std::string(protocol) == "sr";
        // Selective repeat waits 30 s for a silent sender: the program itself,
        // ended by Ctrl-C. Stop-and-wait gives up after its silence limit: its
        // routine in this process, with a limit of one second instead of ten,
        // except for the report, which shows the shipped limit at work.
        const bool reporting = std::getenv("FT_RELIABILITY_REPORT") != nullptr;
        std::optional<Process> client;
        std::future<Ran> in_process;
        if (sr)
            client.emplace(DOWNLOAD_BIN, args);
        else
            in_process = std::async(std::launch::async, [&] {
                return run_download(args, limits([&](auto& l) {
                                        if (!reporting) l.silence_limit = 1.0;
                                    }));
            });
        while (relay.to_client().dropped == 0) std::this_thread::sleep_for(1ms);  // the relay counts without telling: poll it
        server.process().send_signal(SIGKILL);
        server.process().wait(10s);

        Exit e;
        if (sr) {
            ASSERT_TRUE(client->running());
            client->send_signal(SIGINT);
            e = client->wait(10s);
            EXPECT_EQ(e.status, 0);
            EXPECT_NE(client->out().find("[INFO] DOWNLOAD - Download interrumpido"), std::string::npos) << client->out();
        } else {
            ASSERT_EQ(in_process.wait_for(30s), std::future_status::ready);
            const Ran ran = in_process.get();
            e.status = ran.status;
            EXPECT_EQ(e.status, 1);
            EXPECT_NE(ran.log.find("[ERROR] STOPANDWAIT - Timeout esperando datos del emisor"), std::string::npos)
                << ran.log;
            EXPECT_NE(ran.log.find("[ERROR] DOWNLOAD - Error: "), std::string::npos) << ran.log;
        }
        EXPECT_FALSE(std::filesystem::exists(dst.file("f.bin"))) << "an incomplete file under the name";
        const ft::Bytes part = read_file(dst.file("f.bin.part"));
        EXPECT_GT(part.size(), 0u);
        EXPECT_LT(part.size(), content_->size());
        EXPECT_TRUE(is_prefix(part));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        record("servidor_muerto", protocol,
               fmt::format("estado {}{}, prefijo correcto de {} bytes", e.status,
                           std::string(protocol) == "sr" ? " tras Ctrl-C" : "", part.size()),
               Outcome{e, "", {}, seconds, relay.to_server(), relay.to_client()});
    }
}

// The path drops everything, both ways, for a while in the middle of a
// transfer: a Wi-Fi roam, a switch that reconverges. Shorter than the
// client's silence limit (10 s for stop-and-wait, 30 s for selective
// repeat), the transfer rides it out.
struct OutageCase {
    const char* name;
    const char* protocol;
    double seconds;
    friend void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }
};

class Outage : public Network, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(Outage, TheTransferRidesItOut) {
    const OutageCase& c = GetParam();
    RelayConfig config;
    config.cue_after = 100;
    config.outage_seconds = c.seconds;
    Outcome o = fetch(config, c.protocol);
    record(c.name, c.protocol, o.exit.status == 0 && o.file == *content_ ? "íntegro, estado 0" : "FALLO", o);
    EXPECT_EQ(o.exit.status, 0) << o.out;
    EXPECT_EQ(o.file, *content_);
    EXPECT_GE(o.seconds, c.seconds) << "the outage happened during the transfer";
    EXPECT_GT(o.down.dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Outage,
                         ::testing::Values(OutageCase{"corte_0_5s_snw", "stop_and_wait", 0.5},
                                           OutageCase{"corte_0_5s_sr", "sr", 0.5},
                                           OutageCase{"corte_2s_snw", "stop_and_wait", 2},
                                           OutageCase{"corte_2s_sr", "sr", 2},
                                           OutageCase{"corte_8s_snw", "stop_and_wait", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Past the limit both ends give up: the client with status 1 and its line,
// the server with its own, and the slot is free for the next download.
TEST_F(Network, AnOutagePastTheLimitEndsBothSidesAndFreesTheSlot) {
    ServeProcess server(served_->path().string(), {"--max-transfers", "1"});
    RelayConfig config;
    config.server_port = server.port();
    config.cue_after = 100;
    config.outage_seconds = 12;
    Outcome o = fetch(config, "stop_and_wait");
    record("corte_12s", "stop_and_wait", fmt::format("estado {}", o.exit.status), o);
    EXPECT_EQ(o.exit.status, 1);
    EXPECT_NE(o.out.find("[ERROR] STOPANDWAIT - Timeout esperando datos del emisor"), std::string::npos) << o.out;
    EXPECT_TRUE(is_prefix(o.file));
    EXPECT_TRUE(server.process().wait_for_output("El receptor no responde desde hace 10 s; se abandona el envío", 5s))
        << server.process().out();

    RelayConfig calm;
    calm.server_port = server.port();
    Outcome next = fetch(calm, "stop_and_wait");
    EXPECT_EQ(next.exit.status, 0) << next.out;
    EXPECT_EQ(next.file, *content_);
}

// The client is stopped (SIGSTOP) in the middle of the transfer and goes on
// (SIGCONT) a few seconds later: it reads what waited on its socket, and the
// server, which heard nothing meanwhile, is still sending.
TEST_F(Network, APausedClientCompletes) {
    for (const char* protocol : {"stop_and_wait", "sr"}) {
        SCOPED_TRACE(protocol);
        std::atomic<pid_t> client_pid{0};
        std::promise<void> stopped;
        RelayConfig config;
        config.server_port = server_->port();
        config.cue_after = 100;
        config.on_cue = [&] {
            while (client_pid.load() == 0) std::this_thread::yield();  // set as soon as the client is started
            ::kill(client_pid.load(), SIGSTOP);
            stopped.set_value();
        };
        Relay relay(config);
        TempDir dst;
        Process client(DOWNLOAD_BIN, {"-p", std::to_string(relay.port()), "-r", protocol, "-d", dst.path().string(),
                                      "-n", "f.bin"});
        client_pid = client.pid();
        ASSERT_EQ(stopped.get_future().wait_for(30s), std::future_status::ready);
        std::this_thread::sleep_for(3s);  // the pause itself: a real process, stopped for real
        client.send_signal(SIGCONT);
        const Exit e = client.wait(30s);
        EXPECT_EQ(e.status, 0) << "signal " << e.signal << "\n" << client.out();
        EXPECT_EQ(read_file(dst.file("f.bin")), *content_);
    }
}

}  // namespace
