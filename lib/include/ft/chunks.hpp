// What a sender transmits, cut into payload-sized chunks: a caller's list of
// chunks, or a file read a block at a time as it is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ft/digest.hpp"
#include "ft/file.hpp"
#include "ft/packet.hpp"

namespace ft {

using Chunk = std::pair<std::size_t, Bytes>;
using ChunkList = std::vector<Chunk>;

// A lazy sequence of (index, chunk) pairs over a file. The file is opened at
// the first next() and closed at its end, on a read failure, or when the
// reader is destroyed. Every chunk but the last holds exactly `chunk_size`
// bytes; an empty file yields nothing. The file is read 64 KiB at a time, so
// a file of small chunks does not cost a system call per chunk. Throws
// std::system_error when the file cannot be opened or read.
class ChunkReader {
public:
    explicit ChunkReader(std::string filepath, std::size_t chunk_size = MAX_PAYLOAD);
    std::optional<Chunk> next();

private:
    std::string filepath_;
    std::size_t chunk_size_;
    std::size_t index_ = 0;
    bool started_ = false;
    InputFile file_;
    Bytes buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

inline ChunkReader read_file_chunks(std::string filepath, std::size_t chunk_size = MAX_PAYLOAD) {
    return ChunkReader(std::move(filepath), chunk_size);
}

// What a sender transmits, handed out one payload at a time as each chunk is
// first sent, so that a transfer holds its window and never the whole file.
// Either a caller's chunk list (borrowed, taken in its order, sizes as they
// are) or an open file cut into MAX_PAYLOAD pieces; the file's size when the
// source is made (or the one InputFile::fix_size fixed before) fixes how many
// chunks there are, so a sender can announce the count before reading
// anything. It may also hash the bytes in order, each chunk once, as it is
// first read, and start over at a later chunk.
class ChunkSource {
public:
    explicit ChunkSource(const ChunkList& chunks);
    // Borrows `file`, which must stay open while the source is used, and
    // sends its fixed size, or its size now. Throws std::system_error when
    // that size cannot be read.
    explicit ChunkSource(InputFile& file);

    // Chunks handed out from the start (or from restart_at's chunk) on.
    std::size_t total() const { return total_; }
    // Bytes in all chunks, from the first.
    std::uint64_t size() const { return size_; }
    // The largest payload next() can write.
    std::size_t max_chunk() const { return max_chunk_; }
    // Writes the next chunk's payload to the start of `out` (max_chunk() bytes
    // or more) and returns its size. Throws std::system_error when the file
    // cannot be read or ends before the size it had when the source was made.
    std::size_t next(std::span<std::uint8_t> out);
    // Writes the payload of chunk `index`, one next() has handed out
    // already, to the start of `out` again, without moving next(): a resend
    // reads its chunk anew instead of keeping every outstanding one. Throws
    // as next() does.
    std::size_t reread(std::size_t index, std::span<std::uint8_t> out) const;

    // From now on the bytes are hashed in order with `kind`, each the first
    // time it is read: a read-ahead block waits, in the hash's blocks, until
    // hash_waiting() or digest() takes it. Call before the first next().
    void start_digest(DigestKind kind);
    // The digest is to be of `kind` after all: what was hashed so far is
    // read again and hashed anew, unless it was of `kind` already. Throws as
    // next() does.
    void hash_as(DigestKind kind);
    // Hashes a piece of what waits; false when nothing does. For the pauses
    // of a sender waiting for its receiver.
    bool hash_waiting() { return hash_ && hash_->work(); }
    // Makes chunk `first` (counted from the start, at most every chunk) the
    // next one, numbered 0: next() goes on from it, reread() and total()
    // count from it. With the digest on, the chunks before it that were never
    // read are read and hashed first, each once. Throws std::out_of_range
    // past the last chunk, and as next() does.
    void restart_at(std::size_t first);
    // The digest of every chunk's bytes, once next() has handed out the last
    // one (the same at every call); absent unless start_digest() was called.
    std::optional<Digest> digest();

private:
    // Where chunk `chunk` starts, in bytes; the size for one past the last.
    std::uint64_t offset_of(std::size_t chunk) const;
    std::size_t chunk_size(std::size_t chunk) const;
    // The part of `bytes`, read from offset `at`, past the bytes hashed so
    // far: where the next hashed byte lies in it, and how many are new.
    std::pair<std::size_t, std::size_t> unhashed(ByteView bytes, std::uint64_t at) const;
    // Hashes that part at once.
    void hash_now(ByteView bytes, std::uint64_t at);
    // Hashes what lies before `end` (in bytes) and was not hashed yet.
    void hash_up_to(std::uint64_t end);

    const ChunkList* list_ = nullptr;
    std::vector<std::uint64_t> offsets_;  // a list's chunks' offsets, and its size
    InputFile* file_ = nullptr;
    std::uint64_t size_ = 0;
    std::size_t all_ = 0;    // chunks in all
    std::size_t first_ = 0;  // the chunk numbered 0
    std::size_t total_ = 0;
    std::size_t max_chunk_ = MAX_PAYLOAD;
    std::size_t index_ = 0;
    std::optional<DeferredDigest> hash_;
    std::uint64_t hashed_ = 0;  // bytes given to the hash, from the first
    std::optional<Digest> digest_;
    Bytes own_;                   // the read-ahead's block, unless the hash lends one
    std::span<std::uint8_t> buf_;  // read-ahead: one read per 64 KiB, not per chunk
    std::uint64_t ahead_at_ = 0;  // the file offset of the next read-ahead
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

}  // namespace ft
