/*
 * Wraps POSIX files: FileDescriptor owns a descriptor and closes it once, InputFile reads, and
 * OutputFile buffers writes. Calls cut short by a signal are repeated, except close. An OutputFile
 * can also feed a DeferredDigest; its buffer is then a block of the digest's ring, so flushed
 * bytes wait there to be hashed without another copy. In read-back mode the digest covers what the
 * file returns after each write instead of what was passed in. Call close() to learn of a final
 * write error, since the destructor swallows it.
 */
#include "ft/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ft/digest.hpp"
#include "ft/errors.hpp"

namespace ft {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() { close(); }

int FileDescriptor::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int FileDescriptor::close() noexcept {
    if (fd_ < 0) return 0;
    // Never retried on EINTR: on Linux the descriptor is gone either way.
    int rc = ::close(release());
    return rc == 0 ? 0 : errno;
}

void InputFile::open(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw os_error(errno, "no se pudo abrir '" + path + "'");
    fd_ = FileDescriptor(fd);
    path_ = path;
}

// Goes on after partial reads, so a count below buf.size() means the end of the file.
std::size_t InputFile::read(std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd_.get(), buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because closing the descriptor may change errno.
            int err = errno;
            fd_.close();
            throw os_error(err, "no se pudo leer '" + path_ + "'");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// pread leaves the file position alone, so these reads do not disturb the sequence of read(). An
// error here keeps the file open.
std::size_t InputFile::read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::pread(fd_.get(), buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno, "no se pudo leer '" + path_ + "'");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::uint64_t InputFile::fix_size() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw os_error(errno, "no se pudo examinar '" + path_ + "'");
    fixed_size_ = static_cast<std::uint64_t>(st.st_size);
    return *fixed_size_;
}

namespace {
constexpr std::size_t OUTPUT_BUFFER = 64 * 1024;

// write() may take just part of the data; the loop advances past that part until nothing is left.
void write_all(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno, "no se pudo escribir '" + path + "'");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}
}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path), own_(OUTPUT_BUFFER), buf_(own_) {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw os_error(errno, "no se pudo crear '" + path + "'");
    fd_ = FileDescriptor(fd);
}

OutputFile::OutputFile(FileDescriptor fd, std::string name)
    : fd_(std::move(fd)), path_(std::move(name)), own_(OUTPUT_BUFFER), buf_(own_) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      own_(std::move(other.own_)),
      buf_(other.hash_ ? other.buf_ : std::span(own_)),  // a moved vector keeps its storage
      used_(other.used_),
      written_(other.size()),
      hash_(other.hash_),
      read_back_(other.read_back_),
      at_(other.at_) {}

OutputFile::~OutputFile() {
    if (!fd_.valid()) return;
    try {
        flush();
    } catch (...) {
        // Already failing: whatever reached the disk stays there.
    }
    fd_.close();
}

// Must be called with nothing buffered: buf_ moves to another place while used_ and the bytes it
// counts are not carried over.
void OutputFile::hash_with(DeferredDigest* hash) {
    hash_ = hash;
    if (!hash_) return;
    const auto block = hash_->block();
    // The buffer never outgrows a block: with 16 KiB blocks it shrinks from 64 to 16 KiB.
    buf_ = block.first(std::min(OUTPUT_BUFFER, block.size()));
}

// The descriptor must be readable too, since pread fails on one opened for writing only. Reading
// back starts at the current file position.
void OutputFile::hash_what_it_holds(DeferredDigest* hash) {
    hash_with(hash);
    read_back_ = hash != nullptr;
    const off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (read_back_ && at < 0) throw os_error(errno, "no se pudo leer '" + path_ + "'");
    at_ = static_cast<std::uint64_t>(at);
}

void OutputFile::read_back(std::span<std::uint8_t> into) {
    for (std::size_t got = 0; got < into.size();) {
        const ssize_t n = ::pread(fd_.get(), into.data() + got, into.size() - got, static_cast<off_t>(at_ + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error(errno, "no se pudo leer '" + path_ + "'");
        if (n == 0) throw os_error(EIO, "'" + path_ + "' se acortó mientras se escribía");
        got += static_cast<std::size_t>(n);
    }
    at_ += into.size();
}

void OutputFile::write(std::span<const std::uint8_t> data) {
    if (data.empty()) return;  // an empty payload may come with no buffer at all
    // Older bytes go out first to keep the order. With 65000 of 65536 bytes used, a write of 1000
    // flushes, then starts the buffer again.
    if (used_ + data.size() > buf_.size()) flush();
    if (data.size() >= buf_.size()) {
        // Data this large skips the buffer, so it is hashed directly, after any blocks still
        // waiting.
        if (hash_ && !read_back_) hash_->update(data);
        write_all(fd_.get(), data.data(), data.size(), path_);
        // Read back a block of the hash's at a time, each waiting there.
        for (std::size_t done = 0; read_back_ && done < data.size();) {
            const auto block = hash_->block();
            const std::size_t size = std::min(block.size(), data.size() - done);
            read_back(block.first(size));
            hash_->defer(0, size);
            done += size;
        }
        // The loop used the ring for its own reads, so the buffer has to be taken anew from the
        // current block.
        if (read_back_) buf_ = hash_->block().first(buf_.size());
    } else {
        std::memcpy(buf_.data() + used_, data.data(), data.size());
        used_ += data.size();
    }
    // A plain load and store is enough while a single thread writes; others may still read the
    // count. It includes bytes that are only buffered.
    written_.store(written_.load(std::memory_order_relaxed) + data.size(), std::memory_order_relaxed);
}

void OutputFile::flush() {
    std::size_t pending = used_;
    used_ = 0;  // a failed flush is not tried again by the destructor
    write_all(fd_.get(), buf_.data(), pending, path_);
    if (!hash_) return;
    // What the file holds now replaces what was written, in the same block.
    if (read_back_) read_back(buf_.first(pending));
    // Hashed a buffer at a time, later, while the receive would wait; the
    // next buffer is another block, so this one stays as it is until then.
    hash_->defer(0, pending);
    buf_ = hash_->block().first(buf_.size());
}

void OutputFile::close() {
    if (!fd_.valid()) return;
    try {
        flush();
    } catch (...) {
        // Closing here keeps the destructor from flushing again after the failure.
        fd_.close();
        throw;
    }
    if (int err = fd_.close()) throw os_error(err, "no se pudo cerrar '" + path_ + "'");
}

}  // namespace ft
