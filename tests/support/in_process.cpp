/*
 * Calls the download routine directly, collecting its status, log lines and verdicts, and can put
 * a pseudo-terminal in place of standard error. The capturing run_download() wraps the plain one:
 * it passes a temporary file as the log and a copy of the limits whose hook records verdicts.
 * TerminalOnStderr swaps descriptor 2 in its constructor and starts a reader thread; restore()
 * undoes both. text() reads shown_ without a lock, which holds only because restore() has joined
 * that thread first.
 */
#include "support/in_process.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

app::DownloadLimits limits(const std::function<void(app::DownloadLimits&)>& change) {
    app::DownloadLimits l = app::shipped_limits();
    change(l);
    return l;
}

int run_download(const std::vector<std::string>& args, const app::DownloadLimits& limits, std::FILE* log) {
    std::vector<std::string> strings = {"download"};
    strings.insert(strings.end(), args.begin(), args.end());
    // The pointers reach into `strings`, which must not change once they are taken. Two arguments
    // give argc 3, with argv[3] the closing null.
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    return app::download_main(static_cast<int>(strings.size()), argv.data(), limits, log);
}

Ran run_download(const std::vector<std::string>& args, const app::DownloadLimits& limits) {
    std::FILE* log = std::tmpfile();
    if (!log) throw std::runtime_error("tmpfile");
    Ran ran;
    app::DownloadLimits heard = limits;
    // Records first, then calls the test's own hook, so setting `checked` in the limits still
    // works.
    heard.checked = [&](const app::Verdict& v) {
        ran.verdicts.push_back(v);
        if (limits.checked) limits.checked(v);
    };
    ran.status = run_download(args, heard, log);
    std::fflush(log);
    std::rewind(log);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, log)) > 0;) ran.log.append(buf, n);
    std::fclose(log);
    return ran;
}

TerminalOnStderr::TerminalOnStderr(unsigned short columns) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("posix_openpt");
    if (columns > 0) {
        const winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
        if (::ioctl(master_, TIOCSWINSZ, &size) != 0) throw std::runtime_error("TIOCSWINSZ");
    }
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("pty");
    std::fflush(stderr);
    saved_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(slave, STDERR_FILENO);
    stream_ = ::fdopen(slave, "w");
    // Read as it comes: a full terminal would block the writer.
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                shown_.append(buf, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;  // EIO once no descriptor of the terminal is left open
            }
        }
    });
}

void TerminalOnStderr::restore() {
    if (saved_stderr_ < 0) return;
    std::fflush(stderr);
    // The slave side must be closed here and on descriptor 2 before the join: the reader ends only
    // when its read fails.
    std::fclose(stream_);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    // Marks the work as done, so the destructor after text() does not close or join twice.
    saved_stderr_ = -1;
    reader_.join();
    ::close(master_);
}

std::string TerminalOnStderr::text() {
    restore();
    return shown_;
}

TerminalOnStderr::~TerminalOnStderr() { restore(); }

}  // namespace testing_support
