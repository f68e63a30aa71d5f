/*
 * Starts a child with its output on two pipes, collects what it writes on two reader threads, and
 * reaps it. The readers append to out_ and err_ under mutex_ and signal changed_, on which
 * wait_for_output() sleeps. running() polls the child without blocking and stores its end in
 * exit_, which wait() returns and the destructor checks. exit_ has no lock, so running(), wait()
 * and destruction belong to one thread.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {

namespace {

// The test's environment with `extra` in place of any entry of the same
// name; a bare "NAME" in `extra` leaves NAME out.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    // An entry without '=' is a name as a whole: find() gives npos and substr() then takes
    // everything.
    const auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const auto replaced = [&](const std::string& x) { return name(x) == name(*e); };
        if (std::none_of(extra.begin(), extra.end(), replaced)) env.emplace_back(*e);
    }
    for (const auto& x : extra)
        if (x.find('=') != std::string::npos) env.push_back(x);
    return env;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args, const ExtraEnvironment& extra) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; the copies that dup2 makes as
    // 1 and 2 lose the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = environment_with(extra ? extra(out_pipe[1]) : std::vector<std::string>{});
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the readers would never see the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + program);
    }
    out_reader_ = std::thread([this, fd = out_pipe[0]] { read_into(fd, out_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { read_into(fd, err_); });
}

Process::~Process() {
    // No recorded end means the child has not been reaped: it is killed and waited for, so that no
    // zombie stays behind.
    if (!exit_) {
        ::kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void Process::read_into(int fd, std::string& sink) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Taken only after read() returns, so a silent child does not block out() or err().
        std::lock_guard lock(mutex_);
        sink.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
}

// Never to a child already reaped: its number may be another process's by
// now (pid_max is 32768 on some hosts, and the suite starts thousands).
void Process::send_signal(int sig) {
    if (!reaped_.load()) ::kill(pid_, sig);
}

bool Process::running() {
    if (exit_) return false;
    int status;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return true;
    if (r < 0) {
        ADD_FAILURE() << "waitpid " << pid_ << ": " << std::strerror(errno);
        // Recorded as an end even though the status is unknown, so that wait() does not poll
        // forever.
        exit_ = Exit{-1, 0};
        reaped_ = true;
        return false;
    }
    // A child that returns 3 gives {3, 0}; one killed by SIGKILL gives {-1, 9}.
    exit_ = WIFEXITED(status) ? Exit{WEXITSTATUS(status), 0} : Exit{-1, WTERMSIG(status)};
    reaped_ = true;
    return false;
}

Exit Process::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The loop goes on after the kill too, until running() has reaped the child.
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "child " << pid_ << " still running after " << limit.count() << " ms; killed";
            ::kill(pid_, SIGKILL);
        }
        // waitpid has no timeout: poll it, a few milliseconds apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined before returning, so out() and err() are complete once wait() is done.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return *exit_;
}

std::string Process::out() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::err() {
    std::lock_guard lock(mutex_);
    return err_;
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The whole output is searched at each wake-up, so text that came earlier, or split over two
    // reads, is found.
    return changed_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
}

Result run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    Process p(program, args);
    Exit e = p.wait(limit);
    return {e, p.out(), p.err()};
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // "a\n\nb\n" gives "a", "" and "b"; empty text gives no lines.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace testing_support
