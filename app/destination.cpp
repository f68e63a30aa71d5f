#include "destination.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "beneath.hpp"
#include "ft/errors.hpp"
#include "text.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;

// Beneath the directory, and no link of any kind followed: a link at the name
// or on the way there is refused, not resolved.
constexpr std::uint64_t STRICTLY_BENEATH = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

constexpr const char* STANDARD_OUTPUT = "salida estándar";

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
    // Each component becomes a directory in turn: an empty one names none.
    const auto fault = relative_name_fault(name, EmptyComponents::refused);
    if (!fault) return std::nullopt;
    switch (*fault) {
        case NameFault::absolute:
            return "es un camino absoluto";
        case NameFault::empty_component:
            return "tiene un componente vacío";
        case NameFault::parent_component:
            break;
    }
    return "tiene un componente '..'";
}

Destination::Destination(const std::string& path) : path_(path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw std::system_error(ec, "no se pudo crear el directorio destino '" + escape_control(path) + "'");
    int fd;
    do fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw ft::os_error(errno, "no se pudo crear el directorio destino '" + escape_control(path) + "'");
    dir_ = ft::FileDescriptor(fd);
}

std::string Destination::path_of(std::string_view name) const {
    return escape_control((fs::path(path_) / name).string());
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

    // Not truncated until it is known to be a regular file: a device is never cut.
    const std::string last(parts.back());
    ft::FileDescriptor file = checked(open_regular_beneath(at(), last.c_str(), O_WRONLY | O_CREAT, 0666, STRICTLY_BENEATH), path);
    if (::ftruncate(file.get(), 0) != 0) refuse(path, errno);
    return ft::OutputFile(std::move(file), path);
}

std::optional<ft::FileDescriptor> Destination::open_existing(std::string_view name) const {
    // One resolution of the whole name beneath the directory, which refuses
    // a link anywhere on the way as create() does one component at a time.
    auto opened = open_regular_beneath(dir_.get(), std::string(name).c_str(), O_RDWR, 0, STRICTLY_BENEATH);
    if (opened.error == ENOENT) return std::nullopt;
    return checked(std::move(opened), path_of(name));
}

ft::FileDescriptor Destination::checked(RegularFileBeneath opened, const std::string& path) {
    if (opened.error != 0) refuse(path, opened.error);
    if (opened.not_regular) not_regular(path);
    // Its other names would lose their bytes with this one: a local user may
    // have linked someone else's file here.
    if (opened.links > 1) throw std::runtime_error("no se pudo crear '" + path + "': tiene más de un enlace duro");
    return std::move(opened.file);
}

std::optional<ft::FileDescriptor> Output::open_existing() const {
    if (!dir) return std::nullopt;
    return dir->open_existing(name);
}

ft::OutputFile Output::open() const {
    if (dir) return dir->create(name);
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw ft::os_error(errno, "no se pudo usar la salida estándar");
    return ft::OutputFile(ft::FileDescriptor(fd), shown);
}

std::optional<Output> prepare_output(const DownloadOptions& opt, const std::string& prog) {
    Output out;
    std::string dir;
    if (opt.to_stdout()) {
        out.shown = STANDARD_OUTPUT;
        return out;
    }
    if (opt.output) {
        // -o FILE: its last component beneath its directory, with the same
        // rules as a name beneath -d.
        const fs::path path(*opt.output);
        out.name = path.filename().string();
        if (out.name.empty() || out.name == "." || out.name == "..") {
            fmt::print(stderr, "{}: '{}' no nombra un archivo\n", prog, escape_control(*opt.output));
            return std::nullopt;
        }
        dir = path.has_parent_path() ? path.parent_path().string() : ".";
        out.shown = escape_control(*opt.output);
    } else {
        // Such a name would be stored outside the destination.
        if (auto why = unstorable_name(*opt.name)) {
            fmt::print(stderr, "{}: el nombre '{}' no se puede guardar dentro del directorio destino: {}\n", prog,
                       escape_control(*opt.name), *why);
            return std::nullopt;
        }
        dir = *opt.dst;
        out.name = *opt.name;
    }
    try {
        out.dir.emplace(dir);
    } catch (const std::system_error& e) {
        fmt::print(stderr, "{}: {}\n", prog, e.what());
        return std::nullopt;
    }
    if (!opt.output) out.shown = out.dir->path_of(out.name);
    return out;
}

}  // namespace app
