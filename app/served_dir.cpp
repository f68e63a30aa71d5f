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

std::variant<ft::InputFile, std::string> ServedDirectory::open(std::string_view name) const {
    if (name.empty()) return std::string("nombre vacío");
    if (name.find('\0') != std::string_view::npos) return std::string("nombre con un byte NUL");
    if (name.front() == '/') return std::string("nombre absoluto");
    for (const auto& part : std::filesystem::path(name))
        if (part == "..") return std::string("nombre con '..'");

    const std::string text(name);
    const int fd = open_beneath(dir_.get(), text.c_str());
    if (fd < 0) return std::string(errno == EXDEV ? "fuera del directorio" : std::strerror(errno));
    ft::FileDescriptor owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::string("no es un archivo regular");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return ft::InputFile(std::move(owned), text);
}

}  // namespace app
