// The directory that download stores into, and the one way into it: the file
// and any directories its name holds are created relative to a descriptor of
// the directory, and no symbolic link is ever followed beneath it, so a local
// user who can write there cannot send the bytes elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ft/file.hpp"

namespace app {

// Why `name` cannot be stored beneath a directory (a leading '/', an empty
// component, or a ".." component), or nothing when it can.
std::optional<std::string> unstorable_name(std::string_view name);

class Destination {
public:
    // Creates `path` with its missing parents (an existing directory is no
    // failure) and opens it; `path` itself is the user's and may be a link.
    // Throws std::system_error.
    explicit Destination(const std::string& path);

    // `name` joined to the directory's path, for messages.
    std::string path_of(std::string_view name) const;

    // Creates or truncates the regular file `name` (which unstorable_name
    // accepts) beneath the directory, creating its missing directories there
    // one component at a time. Refused with std::runtime_error, before
    // anything is truncated: a symbolic link anywhere on the way, and a
    // FIFO, device or directory at the name (none of which can hold the
    // caller). Other failures throw std::system_error.
    ft::OutputFile create(std::string_view name) const;

private:
    ft::FileDescriptor dir_;
    std::string path_;
};

}  // namespace app
