/*
 * Remembers file digests under a key taken from fstat. A caller takes the key and the wall time
 * before reading, tries find(), and hands a fresh digest to add(). The map answers lookups and the
 * deque remembers insertion order for eviction, both under one mutex.
 */
#include "digest_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace app {

namespace {
std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }
}  // namespace

std::optional<DigestCache::Key> DigestCache::key_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::int64_t DigestCache::wall_now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

std::optional<ft::Digest> DigestCache::find(const Key& key) const {
    const std::lock_guard lock(mutex_);
    const auto it = digests_.find(key);
    if (it == digests_.end()) return std::nullopt;
    return it->second;
}

void DigestCache::add(const Key& key, const ft::Digest& digest, std::int64_t read_at) {
    // With 2 s to settle, a file changed at 10 s is refused if read at 11.5 s and kept if read at
    // 12 s; a timestamp ahead of the clock gives a negative age and is refused.
    if (capacity_ == 0 || read_at - std::max(key.mtime, key.ctime) < settle_ns_) return;
    const std::lock_guard lock(mutex_);
    // A key already held keeps its digest and its place, so the deque never lists one twice.
    if (!digests_.emplace(key, digest).second) return;
    order_.push_back(key);
    while (order_.size() > capacity_) {
        digests_.erase(order_.front());
        order_.pop_front();
    }
}

}  // namespace app
