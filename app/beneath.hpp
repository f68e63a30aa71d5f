// One way to open a name beneath a directory descriptor that the kernel
// guarantees: openat2, whose resolution never leaves the directory, whatever
// links or swapped directories a local user sets up meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace app {

// openat2(dir, name, {flags, mode, resolve}); retried on EINTR, and a few
// times on EAGAIN (a rename raced the lookup and the kernel would not vouch
// for it). Returns the descriptor, or -1 with errno set.
int open_beneath(int dir, const char* name, int flags, mode_t mode, std::uint64_t resolve);

}  // namespace app
