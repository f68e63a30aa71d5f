/*
 * Cuts files into chunks, and feeds a sender chunks from a list in memory or from an open file.
 * ChunkReader goes through a file once, front to back. ChunkSource numbers its chunks from the
 * latest restart, can read a sent chunk again, and hashes the content along the way when a digest
 * was asked for. Its file reads run ahead in blocks, and the count of bytes hashed so far keeps
 * each byte in the digest once and in order, whatever is restarted or read twice.
 */
#include "ft/chunks.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>

#include "ft/errors.hpp"

namespace ft {

namespace {
// Also the block size given to the hash in start_digest(), so next() can read a whole block
// straight into it.
constexpr std::size_t READ_BLOCK = 64 * 1024;
}  // namespace

ChunkReader::ChunkReader(std::string filepath, std::size_t chunk_size)
    : filepath_(std::move(filepath)), chunk_size_(chunk_size) {
    // With a size of 0, next() would never enter its loop and would report the end at once.
    if (chunk_size_ == 0) throw std::invalid_argument("el tamaño de los trozos debe ser positivo");
}

// A chunk may span two reads. With 70000 bytes in chunks of 1000, the 66th takes the last 536
// bytes of the first 65536 and 464 of the second read. Only the last chunk can be shorter, and an
// empty file yields none.
std::optional<Chunk> ChunkReader::next() {
    if (!started_) {
        started_ = true;
        file_.open(filepath_);
    }
    Bytes chunk;
    while (chunk.size() < chunk_size_) {
        if (pos_ == end_) {
            if (!file_.is_open()) break;
            buf_.resize(std::max(READ_BLOCK, chunk_size_));
            end_ = file_.read(buf_);  // short only at the end of the file
            pos_ = 0;
            // Closing only marks that no more reads follow: the bytes just read are still handed
            // out from the buffer.
            if (end_ < buf_.size()) file_.close();
            if (end_ == 0) break;
        }
        // Reserved only once there are bytes for it, so the call that finds the end allocates
        // nothing.
        if (chunk.empty()) chunk.reserve(chunk_size_);
        const std::size_t take = std::min(chunk_size_ - chunk.size(), end_ - pos_);
        chunk.insert(chunk.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                     buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
        pos_ += take;
    }
    if (chunk.empty()) return std::nullopt;
    return Chunk{index_++, std::move(chunk)};
}

// Keeps a pointer to the list, which must outlive the source and stay unchanged. Chunks of 3, 0
// and 5 bytes give the offsets 0, 3, 3, 8; the extra last one lets chunk_size() subtract
// neighbours for every chunk.
ChunkSource::ChunkSource(const ChunkList& chunks)
    : list_(&chunks), all_(chunks.size()), total_(chunks.size()), max_chunk_(0) {
    offsets_.reserve(chunks.size() + 1);
    for (const auto& c : chunks) {
        offsets_.push_back(size_);
        max_chunk_ = std::max(max_chunk_, c.second.size());
        size_ += c.second.size();
    }
    offsets_.push_back(size_);
}

ChunkSource::ChunkSource(InputFile& file) : file_(&file) {
    if (const auto fixed = file.fixed_size()) {
        size_ = *fixed;
    } else {
        struct stat st {};
        if (::fstat(file.fd(), &st) != 0) throw os_error(errno, "no se pudo examinar el archivo");
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    // Rounded up: MAX_PAYLOAD + 1 bytes make two chunks, and an empty file makes none.
    all_ = total_ = static_cast<std::size_t>((size_ + MAX_PAYLOAD - 1) / MAX_PAYLOAD);
}

// Also valid for the number just past the last chunk, where it gives the total size. For a file
// the minimum does that, and so makes the last chunk short.
std::uint64_t ChunkSource::offset_of(std::size_t chunk) const {
    if (list_) return offsets_[chunk];
    return std::min<std::uint64_t>(size_, std::uint64_t{chunk} * MAX_PAYLOAD);
}

std::size_t ChunkSource::chunk_size(std::size_t chunk) const {
    return static_cast<std::size_t>(offset_of(chunk + 1) - offset_of(chunk));
}

// Returns where the new bytes start and how many there are. With 100 bytes hashed, a block of 60
// at offset 80 gives {20, 40}. A block that starts beyond the hashed bytes gives nothing, since
// hashing it would leave a gap.
std::pair<std::size_t, std::size_t> ChunkSource::unhashed(ByteView bytes, std::uint64_t at) const {
    // Only what lies past the bytes hashed so far: a block read again after
    // restart_at went back was hashed already.
    if (!hash_ || at > hashed_ || at + bytes.size() <= hashed_) return {0, 0};
    const auto from = static_cast<std::size_t>(hashed_ - at);
    return {from, bytes.size() - from};
}

void ChunkSource::hash_now(ByteView bytes, std::uint64_t at) {
    if (const auto [from, count] = unhashed(bytes, at); count > 0) {
        hash_->update(bytes.subspan(from, count));
        hashed_ += count;
    }
}

// `out` must have room for the whole chunk. A file chunk can straddle two blocks, hence the loop.
std::size_t ChunkSource::next(std::span<std::uint8_t> out) {
    if (index_ >= total_) throw std::out_of_range("no quedan trozos por enviar");
    const std::size_t chunk = first_ + index_++;
    const std::size_t size = chunk_size(chunk);
    if (list_) {
        if (size > 0) std::memcpy(out.data(), (*list_)[chunk].second.data(), size);
        hash_now(out.first(size), offset_of(chunk));
        return size;
    }
    for (std::size_t got = 0; got < size;) {
        if (pos_ == end_) {
            // Never past the size the source was made with, even if the file
            // has grown since.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, size_ - ahead_at_));
            if (hash_) {
                // buf_ is only a view, here of the hash's own block, so the same bytes serve the
                // sender and the hash without a copy between them.
                buf_ = hash_->block().first(want);
            } else {
                own_.resize(want);
                buf_ = own_;
            }
            end_ = file_->read_at(buf_, ahead_at_);
            // Nothing read before size_ means the file shrank; a merely short read is fine, as the
            // next one goes on from ahead_at_.
            if (end_ == 0) throw os_error(EIO, "el archivo se acortó mientras se enviaba");
            // Hashed a block at a time (one call per 64 KiB), while the
            // sender waits for its receiver.
            if (const auto [from, count] = unhashed(buf_.first(end_), ahead_at_); count > 0) {
                hash_->defer(from, count);
                // Deferred bytes count as hashed at once, so hashed_ tells what the hash was
                // given, not what it has worked through.
                hashed_ += count;
            }
            ahead_at_ += end_;
            pos_ = 0;
        }
        const std::size_t take = std::min(size - got, end_ - pos_);
        std::memcpy(out.data() + got, buf_.data() + pos_, take);
        pos_ += take;
        got += take;
    }
    return size;
}

// `index` counts from the latest restart, as in next(). The read names its own offset and touches
// neither the read-ahead nor the hash, so it can come between calls of next().
std::size_t ChunkSource::reread(std::size_t index, std::span<std::uint8_t> out) const {
    if (index >= index_) throw std::out_of_range("ese trozo aún no se envió");
    const std::size_t chunk = first_ + index;
    const std::size_t size = chunk_size(chunk);
    if (list_) {
        if (size > 0) std::memcpy(out.data(), (*list_)[chunk].second.data(), size);
        return size;
    }
    if (file_->read_at(out.first(size), offset_of(chunk)) < size)
        throw os_error(EIO, "el archivo se acortó mientras se enviaba");
    return size;
}

// Belongs before the first next(): blocks read earlier would leave a gap that next() alone never
// closes.
void ChunkSource::start_digest(DigestKind kind) {
    // Eight read-ahead blocks (512 KiB) ride out a sender's busy spell; more
    // would be memory held per transfer for little.
    hash_.emplace(8, READ_BLOCK, Hasher(kind));
}

void ChunkSource::hash_as(DigestKind kind) {
    if (!hash_ || hash_->kind() == kind) return;
    // The read-ahead block stays where it is, in the hash's blocks: only
    // what waited there to be hashed is forgotten, and read again.
    const std::uint64_t read = hashed_;
    hash_->restart(Hasher(kind));
    hashed_ = 0;
    // A digest already finished was of the old kind.
    digest_.reset();
    hash_up_to(read);
}

// Hashes from where the hash stands up to the offset `end`, exclusive. For a list, `end` falls on
// a chunk boundary, and hash_now() skips the chunks already done.
void ChunkSource::hash_up_to(std::uint64_t end) {
    if (!hash_ || hashed_ >= end) return;
    if (list_) {
        for (std::size_t i = 0; i < all_ && offsets_[i] < end; ++i) hash_now((*list_)[i].second, offsets_[i]);
        return;
    }
    // A block of its own, because next() may still be handing out bytes from the hash's block.
    Bytes block(READ_BLOCK);
    while (hashed_ < end) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - hashed_));
        const std::size_t got = file_->read_at(std::span(block).first(want), hashed_);
        if (got < want) throw os_error(EIO, "el archivo se acortó mientras se enviaba");
        hash_now(std::span(block).first(got), hashed_);
    }
}

// Makes chunk `first` the new index 0: of 10 chunks, restart_at(3) leaves 7. Skipped bytes are
// hashed first, so the digest still covers the content from its start; going back hashes nothing
// twice. `first` may equal the number of chunks, which leaves none to send.
void ChunkSource::restart_at(std::size_t first) {
    if (first > all_) throw std::out_of_range("no hay tantos trozos");
    hash_up_to(offset_of(first));
    first_ = first;
    index_ = 0;
    total_ = all_ - first;
    ahead_at_ = offset_of(first);
    // The block read ahead belongs to the old position.
    pos_ = end_ = 0;
}

// Finishes the hash once and keeps the result for later calls. It covers what was hashed up to
// then, so it is the digest of the whole content only after the last chunk was taken. Empty
// without start_digest().
std::optional<Digest> ChunkSource::digest() {
    if (hash_ && !digest_) digest_ = hash_->finish();
    return digest_;
}

}  // namespace ft
