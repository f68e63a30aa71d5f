// The digests of files served before: a file that many clients fetch (an
// image, say) is hashed once, not once per download. A file is known by what
// the kernel says of it (device, inode, size, modification and change
// times); any write changes its change time, so a changed file is a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "ft/digest.hpp"

namespace app {

class DigestCache {
public:
    // What identifies one version of a file, times in nanoseconds.
    struct Key {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
        std::int64_t ctime = 0;
        auto operator<=>(const Key&) const = default;
    };
    // The key of an open file; none when the kernel will not say.
    static std::optional<Key> key_of(int fd);
    // The time now on the clock file times use, in nanoseconds.
    static std::int64_t wall_now();

    // Digests kept: 1024 cost under 100 KiB. The oldest goes first.
    static constexpr std::size_t CAPACITY = 1024;
    // A file changed this recently may change again within one tick of its
    // timestamps and keep its key: its digest is not kept.
    static constexpr std::int64_t SETTLE_NS = 2'000'000'000;

    explicit DigestCache(std::size_t capacity = CAPACITY, std::int64_t settle_ns = SETTLE_NS)
        : capacity_(capacity), settle_ns_(settle_ns) {}

    std::optional<ft::Digest> find(const Key& key) const;
    // Keeps `digest`, of the file as `key` described it when it was first
    // read at `read_at` (wall_now()), unless it had changed less than the
    // settle time before. Safe from any thread, like find().
    void add(const Key& key, const ft::Digest& digest, std::int64_t read_at);

private:
    std::size_t capacity_;
    std::int64_t settle_ns_;
    mutable std::mutex mutex_;
    std::map<Key, ft::Digest> digests_;
    std::deque<Key> order_;  // oldest first
};

}  // namespace app
