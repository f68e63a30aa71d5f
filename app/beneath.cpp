#include "beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace app {

int open_beneath(int dir, const char* name, int flags, mode_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;  // the kernel refuses a mode it will not use
    how.resolve = resolve;
    for (int tries = 0;; ++tries) {
        const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if ((errno == EAGAIN && tries < 8) || errno == EINTR) continue;
        return -1;
    }
}

}  // namespace app
