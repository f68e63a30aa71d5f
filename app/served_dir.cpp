/*
 * Opens the served directory once and looks files up relative to that descriptor. The constructor
 * must succeed before any lookup, and it tries the restricted resolution on the directory itself.
 * A lookup first turns down names by their text, then lets the kernel resolve the rest, and sorts
 * the outcome into a file, a refusal or an exception.
 */
#include "served_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "beneath.hpp"
#include "ft/errors.hpp"

namespace app {

namespace {

// Beneath the directory only, and no /proc magic links, which would jump
// anywhere.
constexpr std::uint64_t SERVED_BENEATH = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

}  // namespace

ServedDirectory::ServedDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw ft::os_error(errno, "no se puede servir '" + path + "'");
    dir_ = ft::FileDescriptor(fd);
    std::error_code ec;
    path_ = std::filesystem::canonical(path, ec).string();
    // On failure canonical() returns an empty path, so messages fall back to the path as given.
    if (ec) path_ = path;
    // Fails here, at start, on a kernel without openat2.
    const int self = open_beneath(dir_.get(), ".", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0, SERVED_BENEATH);
    if (self < 0) throw ft::os_error(errno, "no se puede abrir archivos dentro de '" + path + "'");
    ::close(self);
}

std::variant<ft::InputFile, Refusal> ServedDirectory::open(std::string_view name) const {
    if (name.empty()) return Refusal{"nombre vacío"};
    // c_str() below ends at the first NUL: without this check "a\0b" would open "a".
    if (name.find('\0') != std::string_view::npos) return Refusal{"nombre con un byte NUL"};
    // The kernel resolves the whole name at once: "a//b" is "a/b".
    if (const auto fault = relative_name_fault(name, EmptyComponents::allowed)) {
        if (*fault == NameFault::absolute) return Refusal{"nombre absoluto"};
        return Refusal{"nombre con '..'"};
    }

    const std::string text(name);
    auto opened = open_regular_beneath(dir_.get(), text.c_str(), O_RDONLY, 0, SERVED_BENEATH);
    if (const int e = opened.error) {
        if (e == EMFILE || e == ENFILE || e == ENOMEM) throw ft::os_error(e, "no se puede abrir '" + text + "'");
        // An escape under RESOLVE_BENEATH comes back as EXDEV, whose strerror text speaks of
        // cross-device links.
        if (e == EXDEV) return Refusal{"fuera del directorio"};
        return Refusal{std::strerror(e), e == EACCES || e == EPERM};
    }
    if (opened.not_regular) return Refusal{"no es un archivo regular"};
    return ft::InputFile(std::move(opened.file), text);
}

}  // namespace app
