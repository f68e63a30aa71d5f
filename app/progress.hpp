// One self-updating line on standard error while a download runs: the bytes
// stored so far, the current rate and the elapsed time. It reads the size of
// the open output file, so the library knows nothing of it. Log lines written
// meanwhile clear it first (TransientLine).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "logging.hpp"

namespace app {

class ProgressLine {
public:
    // Draws nothing unless `enabled` (a terminal on stderr, neither -q nor -v).
    ProgressLine(bool enabled, int fd);
    ~ProgressLine() { stop(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Stops the updates and clears the line; safe to call twice.
    void stop();

private:
    void run();

    int fd_;  // the output file, read with fstat only
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    TransientLine line_;
    std::thread thread_;
};

}  // namespace app
