// Where download puts the file. A directory it stores into, and the one way
// into it: the file and any directories its name holds are created relative
// to a descriptor of the directory, and no symbolic link is ever followed
// beneath it, so a local user who can write there cannot send the bytes
// elsewhere. Or standard output, with -o -.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "beneath.hpp"
#include "download_options.hpp"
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

    // `name` joined to the directory's path, for messages: its control
    // characters escaped, so that a name cannot forge a log line.
    std::string path_of(std::string_view name) const;

    // Creates or truncates the regular file `name` (which unstorable_name
    // accepts) beneath the directory, creating its missing directories there
    // one component at a time. Refused with std::runtime_error, before
    // anything is truncated: a symbolic link anywhere on the way, a FIFO,
    // device or directory at the name (none of which can hold the caller),
    // and a file with other hard links. Other failures throw
    // std::system_error.
    ft::OutputFile create(std::string_view name) const;

    // The regular file `name` beneath the directory, opened to read and
    // write and left as it is, or nothing when there is none. Refused as
    // create() refuses, before anything is read.
    std::optional<ft::FileDescriptor> open_existing(std::string_view name) const;

private:
    // The file `opened` names at `path`, unless it is refused as create() says.
    static ft::FileDescriptor checked(RegularFileBeneath opened, const std::string& path);

    ft::FileDescriptor dir_;
    std::string path_;
};

// Where the file goes: `name` beneath `dir`, or standard output when `dir`
// is absent. `shown` is what the log lines call it, escaped as path_of's.
struct Output {
    std::optional<Destination> dir;
    std::string name;
    std::string shown;

    // Created only once the server has accepted, so that a refusal leaves no
    // file behind. Standard output is a copy of descriptor 1, so that closing
    // the file cannot hand that number to anything else. Throws as
    // Destination::create does, or std::system_error.
    ft::OutputFile open() const;
    // The file already at the destination, as Destination::open_existing
    // finds it; nothing for standard output.
    std::optional<ft::FileDescriptor> open_existing() const;
};

// The output that -d/-n or -o name, checked (and -d's directory created)
// before anything is sent; on a failure its reason is on standard error
// after `prog`'s name, and nothing is returned.
std::optional<Output> prepare_output(const DownloadOptions& opt, const std::string& prog);

}  // namespace app
