// The ways into a directory that the kernel guarantees: openat2, whose
// resolution never leaves the directory, whatever links or swapped
// directories a local user sets up meanwhile; and the check of a relative
// name made before any of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ft/file.hpp"

namespace app {

// openat2(dir, name, {flags, mode, resolve}); retried on EINTR, and a few
// times on EAGAIN (a rename raced the lookup and the kernel would not vouch
// for it). Returns the descriptor, or -1 with errno set.
int open_beneath(int dir, const char* name, int flags, mode_t mode, std::uint64_t resolve);

// The regular file that `name` names beneath `dir`, opened by open_beneath
// with `flags` (the access mode, O_CREAT...) plus close-on-exec and never as
// a controlling terminal. It stays non-blocking until fstat shows a regular
// file, so a FIFO or a device at the name cannot hold the caller.
struct RegularFileBeneath {
    ft::FileDescriptor file;   // valid when the file was opened
    int error = 0;             // otherwise: the errno of the open or fstat that failed,
    bool not_regular = false;  // or the name is there but is no regular file
    nlink_t links = 0;         // the opened file's link count: its names, this one among them
};
RegularFileBeneath open_regular_beneath(int dir, const char* name, int flags, mode_t mode, std::uint64_t resolve);

// The components of a '/'-separated name, empty ones included: "a//b/" has
// "a", "", "b" and "".
std::vector<std::string_view> components(std::string_view name);

// What keeps a name from naming a path beneath a directory.
enum class NameFault { absolute, empty_component, parent_component };

// Whether "a//b" and "a/" are faults: they are where each component is made
// in turn (an empty one names nothing to make), not where the kernel
// resolves the whole name (it reads "a//b" as "a/b").
enum class EmptyComponents { refused, allowed };

// The first fault of `name` from the left (a leading '/' first), or nothing
// when it stays beneath the directory it is resolved in.
std::optional<NameFault> relative_name_fault(std::string_view name, EmptyComponents empty);

}  // namespace app
