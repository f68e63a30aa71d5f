/*
 * Opens files beneath a directory descriptor through openat2 and checks relative names by their
 * text alone. open_regular_beneath builds on open_beneath and adds the test of the file's type,
 * while relative_name_fault walks what components splits.
 */
#include "beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace app {

int open_beneath(int dir, const char* name, int flags, mode_t mode, std::uint64_t resolve) {
    // Zeroed first, since the kernel rejects unknown bits in this structure.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;  // the kernel refuses a mode it will not use
    how.resolve = resolve;
    for (int tries = 0;; ++tries) {
        const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN gives up after the ninth attempt at the latest, while EINTR is retried without
        // limit.
        if ((errno == EAGAIN && tries < 8) || errno == EINTR) continue;
        return -1;
    }
}

RegularFileBeneath open_regular_beneath(int dir, const char* name, int flags, mode_t mode, std::uint64_t resolve) {
    RegularFileBeneath result;
    const int fd = open_beneath(dir, name, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode, resolve);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    ft::FileDescriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        result.not_regular = true;
    } else {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Only this branch hands the descriptor over; after a failure the result carries just the
        // reason.
        result.file = std::move(file);
        result.links = st.st_nlink;
    }
    return result;
}

// The views point into `name`, which must outlive them. An empty name gives one empty component,
// not none.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// Only a whole ".." component counts, so "a..b" passes, as does ".". An empty name is an
// empty_component when those are refused, and no fault otherwise.
std::optional<NameFault> relative_name_fault(std::string_view name, EmptyComponents empty) {
    if (!name.empty() && name.front() == '/') return NameFault::absolute;
    for (std::string_view part : components(name)) {
        if (part.empty() && empty == EmptyComponents::refused) return NameFault::empty_component;
        if (part == "..") return NameFault::parent_component;
    }
    return std::nullopt;
}

}  // namespace app
