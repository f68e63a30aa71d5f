// The directory that serve shares, and the one way into it: every file is
// opened relative to a descriptor of the directory, and the kernel refuses
// any resolution that would leave it, whatever symbolic links or swapped
// directories a local user sets up meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "ft/file.hpp"

namespace app {

// Why a name was not opened: for the log, never for the client.
struct Refusal {
    std::string why;
    // The file is there but serve may not read it: worth an operator's eye.
    bool denied = false;
};

class ServedDirectory {
public:
    // Throws std::system_error when `path` is not a directory that can be
    // opened, or when the kernel cannot resolve names beneath a directory.
    explicit ServedDirectory(const std::string& path);

    // The directory's canonical path, for messages.
    const std::string& path() const { return path_; }

    // The regular file that `name` names inside the directory, open for
    // reading; or why not. Refused: an empty or absolute name, a ".."
    // component, a NUL byte, any path that resolves outside (symbolic links
    // included), and whatever is not a regular file (a FIFO never blocks the
    // caller). Throws std::system_error when the process or the system is
    // out of descriptors or memory: that says nothing about the name.
    std::variant<ft::InputFile, Refusal> open(std::string_view name) const;

private:
    ft::FileDescriptor dir_;
    std::string path_;
};

}  // namespace app
