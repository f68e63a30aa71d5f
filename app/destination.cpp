#include "destination.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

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

PartialLookup not_continued(const char* why) { return {std::nullopt, why}; }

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

StagedFile::StagedFile(ft::FileDescriptor dir, std::string name, std::string shown, ft::FileDescriptor file)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      part_(name_ + std::string(PARTIAL_SUFFIX)),
      shown_(std::move(shown)),
      part_shown_(shown_ + std::string(PARTIAL_SUFFIX)),
      file_(std::move(file)) {}

std::uint64_t StagedFile::size() const {
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0) throw ft::os_error(errno, "no se pudo examinar '" + part_shown_ + "'");
    return static_cast<std::uint64_t>(st.st_size);
}

void StagedFile::cut_at(std::uint64_t size) {
    const int fd = file_.get();
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0)
        throw ft::os_error(errno, "no se pudo continuar '" + part_shown_ + "'");
}

ft::OutputFile StagedFile::output() const {
    // Shares the file's offset, where cut_at left it.
    const int fd = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw ft::os_error(errno, "no se pudo escribir '" + part_shown_ + "'");
    return ft::OutputFile(ft::FileDescriptor(fd), part_shown_);
}

bool StagedFile::still_there() const {
    struct stat mine {}, there {};
    return ::fstat(file_.get(), &mine) == 0 &&
           ::fstatat(dir_.get(), part_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == there.st_dev &&
           mine.st_ino == there.st_ino;
}

void StagedFile::commit(mode_t mode) {
    // Only the directory's other writers could have moved it; the name
    // then goes to nothing rather than to their file.
    if (!still_there())
        throw std::runtime_error("no se pudo renombrar '" + part_shown_ + "': ya no es el archivo descargado");
    if (::renameat(dir_.get(), part_.c_str(), dir_.get(), name_.c_str()) != 0)
        throw ft::os_error(errno, "no se pudo renombrar '" + part_shown_ + "' como '" + shown_ + "'");
    // Only now: a file kept under the partial name stays its owner's alone.
    if (::fchmod(file_.get(), mode) != 0) throw ft::os_error(errno, "no se pudo completar '" + shown_ + "'");
}

void StagedFile::mark_failed() { ::fchmod(file_.get(), S_IRUSR); }

void StagedFile::discard() {
    if (still_there()) ::unlinkat(dir_.get(), part_.c_str(), 0);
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

ft::FileDescriptor Destination::directory_of(std::string_view name, bool make) const {
    const std::string path = path_of(name);
    const auto parts = components(name);
    ft::FileDescriptor sub;  // the directory reached so far, when not dir_
    auto at = [&] { return sub.valid() ? sub.get() : dir_.get(); };
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string part(parts[i]);
        // mkdirat never follows a link at the name; the open below refuses it.
        if (make && ::mkdirat(at(), part.c_str(), 0777) != 0 && errno != EEXIST) refuse(path, errno);
        const int fd = open_beneath(at(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, STRICTLY_BENEATH);
        if (fd < 0) {
            if (!make && errno == ENOENT) return {};
            refuse(path, errno);
        }
        sub = ft::FileDescriptor(fd);
    }
    if (sub.valid()) return sub;
    const int fd = ::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) refuse(path, errno);
    return ft::FileDescriptor(fd);
}

void Destination::check_name(int dir, std::string_view name) const {
    const std::string path = path_of(name);
    const std::string last(components(name).back());
    // O_PATH: looked at, never opened for reading or writing, so a device
    // there is not even opened.
    const int fd = open_beneath(dir, last.c_str(), O_PATH | O_CLOEXEC, 0, STRICTLY_BENEATH);
    if (fd < 0) {
        if (errno == ENOENT) return;
        refuse(path, errno);
    }
    const ft::FileDescriptor there(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) refuse(path, errno);
    if (!S_ISREG(st.st_mode)) not_regular(path);
    // Its other names would no longer be this one: a local user may have
    // linked someone else's file here.
    if (st.st_nlink > 1) throw std::runtime_error("no se pudo crear '" + path + "': tiene más de un enlace duro");
    // In a directory with the sticky bit (/tmp) only the file's owner, the
    // directory's or root may replace it: said now, not after the transfer.
    struct stat in {};
    const uid_t self = ::geteuid();
    if (self != 0 && st.st_uid != self && ::fstat(dir, &in) == 0 && (in.st_mode & S_ISVTX) && in.st_uid != self)
        throw std::runtime_error("no se pudo crear '" + path +
                                 "': es de otro usuario y el directorio no deja reemplazarlo");
}

StagedFile Destination::create(std::string_view name, const std::string& shown) const {
    ft::FileDescriptor dir = directory_of(name, true);
    check_name(dir.get(), name);
    const std::string last(components(name).back());
    const std::string part = last + std::string(PARTIAL_SUFFIX);
    const std::string part_path = shown + std::string(PARTIAL_SUFFIX);
    // Created new, so that nobody else has it open: a file already there
    // (planted, or an earlier download's) loses its name instead of its bytes.
    for (int tries = 0;; ++tries) {
        const int fd = open_beneath(dir.get(), part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600,
                                    STRICTLY_BENEATH);
        if (fd >= 0) return StagedFile(std::move(dir), last, shown, ft::FileDescriptor(fd));
        // ELOOP: a symbolic link there, which RESOLVE_NO_SYMLINKS may report so.
        if ((errno != EEXIST && errno != ELOOP) || tries == 3) refuse(part_path, errno);
        if (::unlinkat(dir.get(), part.c_str(), 0) != 0 && errno != ENOENT) refuse(part_path, errno);
    }
}

PartialLookup Destination::find_partial(std::string_view name) const {
    ft::FileDescriptor dir = directory_of(name, false);
    if (!dir.valid()) return {};
    const std::string part = std::string(components(name).back()) + std::string(PARTIAL_SUFFIX);
    const std::string part_path = path_of(name) + std::string(PARTIAL_SUFFIX);
    // Looked at first without opening it, so that a file left read-only is
    // told apart from one that cannot be opened.
    const int seen = open_beneath(dir.get(), part.c_str(), O_PATH | O_CLOEXEC, 0, STRICTLY_BENEATH);
    if (seen < 0) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP) return not_continued("es un enlace simbólico");
        refuse(part_path, errno);
    }
    const ft::FileDescriptor looked(seen);
    struct stat st {};
    if (::fstat(looked.get(), &st) != 0) refuse(part_path, errno);
    if (!S_ISREG(st.st_mode)) return not_continued("no es un archivo regular");
    // Someone else's file, or one shared with another name, could be
    // written by others while it is read and continued.
    if (st.st_uid != ::geteuid()) return not_continued("es de otro usuario");
    if (st.st_nlink > 1) return not_continued("tiene más de un enlace duro");
    if (!(st.st_mode & S_IWUSR)) return not_continued("no pasó la verificación");
    auto opened = open_regular_beneath(dir.get(), part.c_str(), O_RDWR, 0, STRICTLY_BENEATH);
    if (opened.error != 0) return not_continued(std::strerror(opened.error));
    struct stat now {};
    if (opened.not_regular || ::fstat(opened.file.get(), &now) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino)
        return not_continued("cambió mientras se abría");
    return {FoundPartial{std::move(dir), std::move(opened.file)}, std::nullopt};
}

StagedFile Destination::resume(std::string_view name, const std::string& shown, FoundPartial found) const {
    check_name(found.dir.get(), name);
    // Only its owner may write it until it is complete.
    if (::fchmod(found.file.get(), S_IRUSR | S_IWUSR) != 0)
        throw ft::os_error(errno, "no se pudo continuar '" + shown + std::string(PARTIAL_SUFFIX) + "'");
    return StagedFile(std::move(found.dir), std::string(components(name).back()), shown, std::move(found.file));
}

mode_t created_file_mode() {
    // From /proc, since umask() can only be read by setting it, and another
    // thread may create a file meanwhile.
    mode_t mask = 022;
    bool known = false;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (!known && std::fgets(line, sizeof line, status)) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                known = true;
            }
        }
        std::fclose(status);
    }
    if (!known) {
        mask = ::umask(022);
        ::umask(mask);
    }
    return 0666 & ~mask;
}

ft::OutputFile standard_output(const std::string& shown) {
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
