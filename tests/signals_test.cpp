// The programs' signal dispositions: each holds while its object lives and
// is put back as it was when the object goes, whatever was there before; and
// download's routine, run in this process, leaves them as it found them.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ft/errors.hpp"
#include "ft/packet.hpp"
#include "signals.hpp"
#include "support/fake_server.hpp"
#include "support/in_process.hpp"
#include "support/temp_dir.hpp"

namespace {

extern "C" void test_handler(int) {}

struct sigaction disposition(int signal) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now;
}

// Sets `signal` to `handler` with `flags` for the test, and puts back the
// test program's own disposition afterwards.
class Disposition {
public:
    Disposition(int signal, void (*handler)(int), int flags = 0) : signal_(signal) {
        struct sigaction set {};
        set.sa_handler = handler;
        set.sa_flags = flags;
        sigemptyset(&set.sa_mask);
        sigaction(signal_, &set, &saved_);
    }
    ~Disposition() { sigaction(signal_, &saved_, nullptr); }
    Disposition(const Disposition&) = delete;
    Disposition& operator=(const Disposition&) = delete;

private:
    int signal_;
    struct sigaction saved_ {};
};

struct Before {
    const char* label;
    void (*handler)(int);
    int flags;
};

const Before BEFORE[] = {
    {"Default", SIG_DFL, 0},
    {"Ignored", SIG_IGN, 0},
    {"HandlerWithRestart", test_handler, SA_RESTART},
    {"HandlerWithoutRestart", test_handler, 0},
};

void expect_as_before(int signal, const Before& before) {
    const struct sigaction now = disposition(signal);
    EXPECT_EQ(now.sa_handler, before.handler);
    EXPECT_EQ(now.sa_flags & SA_RESTART, before.flags);
}

class Restores : public testing::TestWithParam<Before> {};

TEST_P(Restores, SignalIgnoredIgnoresWhileItLives) {
    const Disposition set(SIGPIPE, GetParam().handler, GetParam().flags);
    {
        const app::SignalIgnored ignored(SIGPIPE);
        EXPECT_EQ(disposition(SIGPIPE).sa_handler, SIG_IGN);
    }
    expect_as_before(SIGPIPE, GetParam());
}

TEST_P(Restores, SignalIgnoredNestedUnwindsToTheFirst) {
    const Disposition set(SIGPIPE, GetParam().handler, GetParam().flags);
    {
        const app::SignalIgnored outer(SIGPIPE);
        { const app::SignalIgnored inner(SIGPIPE); }
        EXPECT_EQ(disposition(SIGPIPE).sa_handler, SIG_IGN);
    }
    expect_as_before(SIGPIPE, GetParam());
}

TEST_P(Restores, InterruptHandlerRequestsTheInterruptWhileItLives) {
    const Disposition int_set(SIGINT, GetParam().handler, GetParam().flags);
    const Disposition term_set(SIGTERM, GetParam().handler, GetParam().flags);
    ft::clear_interrupt();
    {
        const app::InterruptHandler interrupt({SIGINT, SIGTERM});
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(signal);
            // Without SA_RESTART, or a blocked receive would not return.
            EXPECT_EQ(disposition(signal).sa_flags & SA_RESTART, 0);
            std::raise(signal);
            EXPECT_TRUE(ft::interrupt_requested());
            ft::clear_interrupt();
        }
    }
    expect_as_before(SIGINT, GetParam());
    expect_as_before(SIGTERM, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, Restores, testing::ValuesIn(BEFORE),
                         [](const auto& info) { return std::string(info.param.label); });

sigset_t thread_mask() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

// SIGUSR1 stands for whatever the thread had blocked already.
TEST(SignalsBlocked, ThreadsStartedMeanwhileNeverTakeInterruptsAndTheMaskComesBack) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &usr1, &saved);
    ASSERT_FALSE(sigismember(&saved, SIGINT));
    ASSERT_FALSE(sigismember(&saved, SIGTERM));

    sigset_t started{};
    {
        const app::SignalsBlocked blocked;
        std::thread([&] { started = thread_mask(); }).join();
    }
    EXPECT_TRUE(sigismember(&started, SIGINT));
    EXPECT_TRUE(sigismember(&started, SIGTERM));
    EXPECT_TRUE(sigismember(&started, SIGUSR1));

    const sigset_t after = thread_mask();
    EXPECT_FALSE(sigismember(&after, SIGINT));
    EXPECT_FALSE(sigismember(&after, SIGTERM));
    EXPECT_TRUE(sigismember(&after, SIGUSR1));
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The wait between two attempts of --retry: Ctrl-C ends it at once, however
// it falls (before the wait, or during it, on the waiting thread), and
// without one the wait runs its course.
struct SleepCase {
    const char* label;
    bool requested_before;  // otherwise a SIGINT from another thread
};

void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.label; }

class SleepUnlessInterrupted : public testing::TestWithParam<SleepCase> {};

TEST_P(SleepUnlessInterrupted, EndsAtTheInterrupt) {
    ft::clear_interrupt();
    const app::InterruptHandler interrupt({SIGINT});
    const pthread_t waiting = pthread_self();
    std::thread signaller;
    if (GetParam().requested_before)
        ft::request_interrupt();
    else
        signaller = std::thread([waiting] { pthread_kill(waiting, SIGINT); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(app::sleep_unless_interrupted(20), ft::Interrupted);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (signaller.joinable()) signaller.join();
    ft::clear_interrupt();
    EXPECT_LT(took, 10.0) << "the wait outlived the interrupt";
}

INSTANTIATE_TEST_SUITE_P(Signals, SleepUnlessInterrupted,
                         testing::Values(SleepCase{"RequestedBefore", true}, SleepCase{"SignalDuringTheWait", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SleepUnlessInterrupted, WithoutOneWaitsItsTime) {
    ft::clear_interrupt();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(app::sleep_unless_interrupted(0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

struct DownloadCase {
    const char* label;
    bool to_stdout;  // -o - rather than -d
    void (*before)(int);
};

class DownloadRoutine : public testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadRoutine, HoldsItsDispositionsWhileItRunsAndRestoresThemWhenItReturns) {
    const auto& c = GetParam();
    testing_support::TempDir tmp;
    const Disposition pipe(SIGPIPE, c.before);
    const Disposition interrupt(SIGINT, c.before);
    // Read when the HANDSHAKE arrives, while the routine waits for the reply.
    void (*pipe_during)(int) = nullptr;
    void (*interrupt_during)(int) = nullptr;
    testing_support::FakeServer server([&](testing_support::FakeServer& s) {
        auto hs = s.await_handshake();
        pipe_during = disposition(SIGPIPE).sa_handler;
        interrupt_during = disposition(SIGINT).sa_handler;
        s.send(ft::create_error_packet("no"), hs.from);
        s.idle();
    });
    std::vector<std::string> args = {"-p", std::to_string(server.port()), "-n", "x"};
    if (c.to_stdout)
        args.insert(args.end(), {"-o", "-"});
    else
        args.insert(args.end(), {"-d", tmp.path().string()});
    const auto ran = testing_support::run_download(args, testing_support::limits([](auto&) {}));
    server.finish();  // joins the script: what it read is visible here

    EXPECT_EQ(ran.status, 1) << ran.log;  // refused
    // A reader that goes away must fail the write (of the file's bytes or of
    // a log line), not kill the process.
    EXPECT_EQ(pipe_during, SIG_IGN);
    EXPECT_NE(interrupt_during, c.before);  // Ctrl-C ends the handshake
    EXPECT_EQ(disposition(SIGPIPE).sa_handler, c.before);
    EXPECT_EQ(disposition(SIGINT).sa_handler, c.before);
}

INSTANTIATE_TEST_SUITE_P(Signals, DownloadRoutine,
                         testing::Values(DownloadCase{"StdoutOverTheDefault", true, SIG_DFL},
                                         DownloadCase{"StdoutOverAHandler", true, test_handler},
                                         DownloadCase{"FileOverAHandler", false, test_handler},
                                         DownloadCase{"FileOverTheDefault", false, SIG_DFL}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
