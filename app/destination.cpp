#include "destination.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "beneath.hpp"
#include "ft/errors.hpp"

namespace app {

namespace {

// Beneath the directory, and no link of any kind followed: a link at the name
// or on the way there is refused, not resolved.
constexpr std::uint64_t STRICTLY_BENEATH = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

[[noreturn]] void not_regular(const std::string& path) {
    throw std::runtime_error("no se pudo crear '" + path + "': no es un archivo regular");
}

// The failure to create `path`, in words that say why when a local user's
// plant is the likely cause.
[[noreturn]] void refuse(const std::string& path, int err) {
    switch (err) {
        case ELOOP:
            throw std::runtime_error("no se pudo crear '" + path + "': hay un enlace simbólico en el camino");
        case ENXIO:  // a FIFO without a reader, opened without blocking
        case EISDIR:
            not_regular(path);
        case EXDEV:
            throw std::runtime_error("no se pudo crear '" + path + "': queda fuera del directorio destino");
        default:
            throw ft::os_error(err, "no se pudo crear '" + path + "'");
    }
}

}  // namespace

std::optional<std::string> unstorable_name(std::string_view name) {
    if (!name.empty() && name.front() == '/') return "es un camino absoluto";
    for (std::string_view part : components(name)) {
        if (part.empty()) return "tiene un componente vacío";
        if (part == "..") return "tiene un componente '..'";
    }
    return std::nullopt;
}

Destination::Destination(const std::string& path) : path_(path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw std::system_error(ec, "no se pudo crear el directorio destino '" + path + "'");
    int fd;
    do fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw ft::os_error(errno, "no se pudo crear el directorio destino '" + path + "'");
    dir_ = ft::FileDescriptor(fd);
}

std::string Destination::path_of(std::string_view name) const {
    return (std::filesystem::path(path_) / name).string();
}

ft::OutputFile Destination::create(std::string_view name) const {
    const std::string path = path_of(name);
    const auto parts = components(name);
    ft::FileDescriptor sub;  // the directory reached so far, when not dir_
    auto at = [&] { return sub.valid() ? sub.get() : dir_.get(); };
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string part(parts[i]);
        // mkdirat never follows a link at the name; the open below refuses it.
        if (::mkdirat(at(), part.c_str(), 0777) != 0 && errno != EEXIST) refuse(path, errno);
        const int fd = open_beneath(at(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, STRICTLY_BENEATH);
        if (fd < 0) refuse(path, errno);
        sub = ft::FileDescriptor(fd);
    }

    // Non-blocking and not truncated until it is known to be a regular file:
    // a FIFO cannot hold the client and a device is never cut.
    const std::string last(parts.back());
    const int fd = open_beneath(at(), last.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666,
                                STRICTLY_BENEATH);
    if (fd < 0) refuse(path, errno);
    ft::FileDescriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) refuse(path, errno);
    if (!S_ISREG(st.st_mode)) not_regular(path);
    if (::ftruncate(fd, 0) != 0) refuse(path, errno);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return ft::OutputFile(std::move(file), path);
}

}  // namespace app
