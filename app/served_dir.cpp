#include "served_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "beneath.hpp"
#include "ft/errors.hpp"

namespace app {

namespace {

// Beneath the directory only, and no /proc magic links, which would jump
// anywhere. The descriptor is non-blocking until the file is known to be
// regular, so a FIFO cannot hold the server.
int open_beneath(int dir, const char* name) {
    return app::open_beneath(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                             0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

}  // namespace

ServedDirectory::ServedDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw ft::os_error(errno, "no se puede servir '" + path + "'");
    dir_ = ft::FileDescriptor(fd);
    std::error_code ec;
    path_ = std::filesystem::canonical(path, ec).string();
    if (ec) path_ = path;
    // Fails here, at start, on a kernel without openat2.
    const int self = open_beneath(dir_.get(), ".");
    if (self < 0) throw ft::os_error(errno, "no se puede abrir archivos dentro de '" + path + "'");
    ::close(self);
}

std::variant<ft::InputFile, Refusal> ServedDirectory::open(std::string_view name) const {
    if (name.empty()) return Refusal{"nombre vacío"};
    if (name.find('\0') != std::string_view::npos) return Refusal{"nombre con un byte NUL"};
    if (name.front() == '/') return Refusal{"nombre absoluto"};
    for (const auto& part : std::filesystem::path(name))
        if (part == "..") return Refusal{"nombre con '..'"};

    const std::string text(name);
    const int fd = open_beneath(dir_.get(), text.c_str());
    if (fd < 0) {
        const int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOMEM) throw ft::os_error(e, "no se puede abrir '" + text + "'");
        if (e == EXDEV) return Refusal{"fuera del directorio"};
        return Refusal{std::strerror(e), e == EACCES || e == EPERM};
    }
    ft::FileDescriptor owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Refusal{std::strerror(errno)};
    if (!S_ISREG(st.st_mode)) return Refusal{"no es un archivo regular"};
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return ft::InputFile(std::move(owned), text);
}

}  // namespace app
