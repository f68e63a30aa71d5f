// Where download puts the file. A directory it stores into, and the one way
// into it: the file and any directories its name holds are created relative
// to a descriptor of the directory, and no symbolic link is ever followed
// beneath it, so a local user who can write there cannot send the bytes
// elsewhere. Or standard output, with -o -.
//
// Into a directory, the bytes go to a file of download's own, created new
// under the partial name (the name and ".part") with mode 0600, so that no
// one else holds it open or can write to it; only once the transfer and its
// check succeed does it take the name, and the mode the umask gives. A name
// therefore always holds a complete file, and whatever else is kept stays
// under the partial name, where -c finds it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "beneath.hpp"
#include "download_options.hpp"
#include "ft/file.hpp"

namespace app {

// What follows a name to make its partial name.
inline constexpr std::string_view PARTIAL_SUFFIX = ".part";

// Why `name` cannot be stored beneath a directory (a leading '/', an empty
// component, or a ".." component), or nothing when it can.
std::optional<std::string> unstorable_name(std::string_view name);

// A download's file while it is written: under the partial name, beside
// the name it takes once complete, in a directory held open.
class StagedFile {
public:
    StagedFile(ft::FileDescriptor dir, std::string name, std::string shown, ft::FileDescriptor file);

    int fd() const { return file_.get(); }
    // The partial name's path, for messages, escaped as the name's.
    const std::string& part_shown() const { return part_shown_; }
    // Bytes the file holds now. Throws std::system_error.
    std::uint64_t size() const;
    // Cuts the file to `size` bytes; writing goes on from there. Throws
    // std::system_error.
    void cut_at(std::uint64_t size);
    // The file to write through, on a descriptor of its own. Throws
    // std::system_error.
    ft::OutputFile output() const;
    // Gives the file `mode` and its name, replacing whatever holds the name
    // (a name is replaced, never written through). Throws
    // std::runtime_error when the partial name no longer holds this file,
    // and std::system_error when the rename fails.
    void commit(mode_t mode);
    // Leaves the file for the user to look at, read-only: a file that failed
    // its check is never continued (see Destination::find_partial).
    void mark_failed();
    // Removes the partial name, when it still holds this file.
    void discard();

private:
    // Whether the partial name still holds this file.
    bool still_there() const;

    ft::FileDescriptor dir_;
    std::string name_;  // the last component of the name, and of the partial name
    std::string part_;
    std::string shown_;
    std::string part_shown_;
    ft::FileDescriptor file_;
};

// A file at the partial name that -c may continue: its directory, and the
// file opened to read and write.
struct FoundPartial {
    ft::FileDescriptor dir;
    ft::FileDescriptor file;
};

// What -c finds at the partial name: nothing, a file it continues, or why
// it does not continue the file there.
struct PartialLookup {
    std::optional<FoundPartial> found;
    std::optional<std::string> refused;
};

class Destination {
public:
    // Creates `path` with its missing parents (an existing directory is no
    // failure) and opens it; `path` itself is the user's and may be a link.
    // Throws std::system_error.
    explicit Destination(const std::string& path);

    // `name` joined to the directory's path, for messages: its control
    // characters escaped, so that a name cannot forge a log line.
    std::string path_of(std::string_view name) const;

    // A new file for `name` (which unstorable_name accepts, and messages
    // call `shown`) beneath the
    // directory, creating its missing directories there one component at a
    // time. Refused with std::runtime_error, before anything is created at
    // the name: a symbolic link anywhere on the way or at the name, a FIFO,
    // device or directory at the name (none of which a complete file could
    // replace), and a file with other hard links (a link planted there
    // would let someone else's file lose this name). Whatever holds the
    // partial name is removed first: without -c, what an earlier download
    // left is fetched anew. Other failures throw std::system_error.
    StagedFile create(std::string_view name, const std::string& shown) const;

    // The file at `name`'s partial name, when -c may continue it: a regular
    // file of the user running download, with no other hard link, not left
    // read-only by a failed check. Refused as create() refuses when the way
    // to it holds a link or a file; an unusable file at the partial name is
    // no failure, only `refused`, since create() replaces it.
    PartialLookup find_partial(std::string_view name) const;

    // The StagedFile of a file find_partial found, once the name is checked
    // as create() checks it; the file becomes mode 0600 again.
    StagedFile resume(std::string_view name, const std::string& shown, FoundPartial found) const;

private:
    // The directory that holds `name`'s last component, its missing
    // directories created on the way when `make`.
    ft::FileDescriptor directory_of(std::string_view name, bool make) const;
    // Refuses what holds `name`'s last component in `dir` as create() says.
    void check_name(int dir, std::string_view name) const;

    ft::FileDescriptor dir_;
    std::string path_;
};

// Where the file goes: `name` beneath `dir`, or standard output when `dir`
// is absent. `shown` is what the log lines call it, escaped as path_of's.
struct Output {
    std::optional<Destination> dir;
    std::string name;
    std::string shown;

    // The partial name's path, for messages.
    std::string part_shown() const { return shown + std::string(PARTIAL_SUFFIX); }
};

// The output that -d/-n or -o name, checked (and -d's directory created)
// before anything is sent; on a failure its reason is on standard error
// after `prog`'s name, and nothing is returned.
std::optional<Output> prepare_output(const DownloadOptions& opt, const std::string& prog);

// The mode a new file gets from the process: 0666 less the umask.
mode_t created_file_mode();

// Standard output, as a file to write: a copy of descriptor 1, so that
// closing the file cannot hand that number to anything else. Throws
// std::system_error.
ft::OutputFile standard_output(const std::string& shown);

}  // namespace app
