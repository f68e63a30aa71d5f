#include "ft/chunks.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>

#include "ft/errors.hpp"

namespace ft {

namespace {
constexpr std::size_t READ_BLOCK = 64 * 1024;
}  // namespace

ChunkReader::ChunkReader(std::string filepath, std::size_t chunk_size)
    : filepath_(std::move(filepath)), chunk_size_(chunk_size) {
    if (chunk_size_ == 0) throw std::invalid_argument("el tamaño de los trozos debe ser positivo");
}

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
            if (end_ < buf_.size()) file_.close();
            if (end_ == 0) break;
        }
        if (chunk.empty()) chunk.reserve(chunk_size_);
        const std::size_t take = std::min(chunk_size_ - chunk.size(), end_ - pos_);
        chunk.insert(chunk.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                     buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
        pos_ += take;
    }
    if (chunk.empty()) return std::nullopt;
    return Chunk{index_++, std::move(chunk)};
}

ChunkSource::ChunkSource(const ChunkList& chunks) : list_(&chunks), total_(chunks.size()), max_chunk_(0) {
    for (const auto& c : chunks) max_chunk_ = std::max(max_chunk_, c.second.size());
}

ChunkSource::ChunkSource(InputFile& file) : file_(&file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) throw os_error(errno, "no se pudo examinar el archivo");
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    file_left_ = file_size_;
    total_ = static_cast<std::size_t>((file_left_ + MAX_PAYLOAD - 1) / MAX_PAYLOAD);
}

std::size_t ChunkSource::next(std::span<std::uint8_t> out) {
    if (index_ >= total_) throw std::out_of_range("no quedan trozos por enviar");
    if (list_) {
        const Bytes& chunk = (*list_)[index_++].second;
        if (!chunk.empty()) std::memcpy(out.data(), chunk.data(), chunk.size());
        return chunk.size();
    }
    ++index_;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(MAX_PAYLOAD, file_left_));
    for (std::size_t got = 0; got < size;) {
        if (pos_ == end_) {
            buf_.resize(READ_BLOCK);
            end_ = file_->read(buf_);
            pos_ = 0;
            if (end_ == 0) throw os_error(EIO, "el archivo se acortó mientras se enviaba");
        }
        const std::size_t take = std::min(size - got, end_ - pos_);
        std::memcpy(out.data() + got, buf_.data() + pos_, take);
        pos_ += take;
        got += take;
    }
    file_left_ -= size;
    return size;
}

std::size_t ChunkSource::reread(std::size_t index, std::span<std::uint8_t> out) const {
    if (index >= index_) throw std::out_of_range("ese trozo aún no se envió");
    if (list_) {
        const Bytes& chunk = (*list_)[index].second;
        if (!chunk.empty()) std::memcpy(out.data(), chunk.data(), chunk.size());
        return chunk.size();
    }
    const std::uint64_t offset = std::uint64_t{index} * MAX_PAYLOAD;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(MAX_PAYLOAD, file_size_ - offset));
    if (file_->read_at(out.first(size), offset) < size) throw os_error(EIO, "el archivo se acortó mientras se enviaba");
    return size;
}

}  // namespace ft
