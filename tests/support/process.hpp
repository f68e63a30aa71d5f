// A child program run for a test: its standard output and error are collected
// as they come, and it is killed if the test leaves it running.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Exit {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;
};

// "NAME=value" entries a child gets on top of the test's own environment (a
// bare "NAME" takes NAME away), made once the child's standard output exists
// (given its descriptor), so that a value can name that pipe.
using ExtraEnvironment = std::function<std::vector<std::string>(int child_stdout)>;

class Process {
public:
    // Starts `program` with `args`; standard input is /dev/null.
    Process(const std::string& program, const std::vector<std::string>& args, const ExtraEnvironment& extra = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int sig);
    // Waits for the end; kills the child and fails the test after `limit`.
    Exit wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool running();

    std::string out();
    std::string err();
    // Waits until standard output contains `text`; true when it did in time.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    void read_into(int fd, std::string& sink);

    pid_t pid_ = -1;
    std::optional<Exit> exit_;
    // Set once the child is reaped: its number may be reused from then on.
    std::atomic<bool> reaped_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    std::thread out_reader_, err_reader_;
};

// Runs a program to its end and returns its exit and output.
struct Result {
    Exit exit;
    std::string out;
    std::string err;
};
Result run(const std::string& program, const std::vector<std::string>& args,
           std::chrono::milliseconds limit = std::chrono::seconds(60));

// Splits text into lines, without the line ends.
std::vector<std::string> lines(const std::string& text);

}  // namespace testing_support
