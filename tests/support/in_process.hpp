// download's routine run in the test's own process, with limits of the
// test's choosing: a silent server or an unanswered handshake ends in a
// moment instead of the seconds the shipped limits take.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download.hpp"
#include "integrity.hpp"

namespace testing_support {

// The shipped limits with `change` applied.
app::DownloadLimits limits(const std::function<void(app::DownloadLimits&)>& change);

struct Ran {
    int status = -1;
    std::string log;  // the log lines
    std::vector<app::Verdict> verdicts;  // what the checks of each stored file found, in order
};

// Runs download with `args` (argv[0] is "download") under `limits`, its log
// lines captured.
Ran run_download(const std::vector<std::string>& args, const app::DownloadLimits& limits);

// The same, with the log lines written to `log`.
int run_download(const std::vector<std::string>& args, const app::DownloadLimits& limits, std::FILE* log);

// While it lives, standard error (descriptor 2) is a pseudo-terminal, as in
// an interactive session; `stream()` is that terminal too, for the log
// lines. `text()` ends it and returns what reached the terminal. `columns`:
// the width the terminal says it has; 0, as a new pseudo-terminal, says none.
class TerminalOnStderr {
public:
    explicit TerminalOnStderr(unsigned short columns = 0);
    ~TerminalOnStderr();
    TerminalOnStderr(const TerminalOnStderr&) = delete;
    TerminalOnStderr& operator=(const TerminalOnStderr&) = delete;

    std::FILE* stream() { return stream_; }
    std::string text();

private:
    void restore();

    int master_ = -1;
    int saved_stderr_ = -1;
    std::FILE* stream_ = nullptr;
    std::string shown_;
    std::thread reader_;
};

}  // namespace testing_support
