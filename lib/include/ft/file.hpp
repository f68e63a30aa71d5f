// Files as move-only RAII handles over POSIX descriptors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ft {

class DeferredDigest;

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() noexcept;
    // Closes now; returns the errno of a failed close, 0 otherwise.
    int close() noexcept;

private:
    int fd_ = -1;
};

// A file read a piece at a time. Throws std::system_error on failures.
class InputFile {
public:
    InputFile() = default;
    // Takes over a descriptor the caller opened; `name` is what errors show.
    InputFile(FileDescriptor fd, std::string name) : fd_(std::move(fd)), path_(std::move(name)) {}
    void open(const std::string& path);
    // Reads up to buf.size() bytes; fewer only at the end of the file.
    std::size_t read(std::span<std::uint8_t> buf);
    // Reads up to buf.size() bytes from `offset`, leaving the position of
    // read() where it is; fewer only at the end of the file.
    std::size_t read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
    void close() { fd_.close(); }
    bool is_open() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // Fixes the file's size at what it is now and returns it: a ChunkSource
    // made from this file later holds to it, whatever the file grows to
    // meanwhile, so that a server sends exactly the size it announced.
    // Throws std::system_error when the size cannot be read.
    std::uint64_t fix_size();
    // Fixes the size at `size`, what an earlier look at the file found
    // (a server that announced it before it opened the file again): the
    // same holds as for fix_size(), a file since grown sends `size` bytes
    // and one since shrunk fails as it reaches its end.
    void fix_size(std::uint64_t size) { fixed_size_ = size; }
    // The size fix_size() fixed, if it was called.
    std::optional<std::uint64_t> fixed_size() const { return fixed_size_; }

private:
    FileDescriptor fd_;
    std::string path_;
    std::optional<std::uint64_t> fixed_size_;
};

// A file written through a buffer of its own, so that a stream of small
// payloads costs one system call per 64 KiB. Created or truncated on open.
// close() reports a failure by throwing; the destructor flushes what it can
// and stays silent, since it runs while another failure is on its way up.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    // Takes over a descriptor the caller opened for writing; `name` is what
    // errors show.
    OutputFile(FileDescriptor fd, std::string name);
    OutputFile(OutputFile&& other) noexcept;
    ~OutputFile();

    void write(std::span<const std::uint8_t> data);
    void close();
    // Every byte written goes to `hash` (which must outlive the writes) as
    // well: each buffer, once written out, waits there to be hashed, and the
    // next one is filled in a block of `hash`'s; after close(), all of them
    // were given. Set before the first write().
    void hash_with(DeferredDigest* hash);
    // As hash_with, but what goes to `hash` is read back from the file as
    // soon as each buffer is written: the digest is of what the file holds,
    // not of what passed through memory on its way there. The descriptor
    // must be open for reading too; the first byte read back is at its
    // offset when this is called. A read that comes back short (the file
    // was cut meanwhile) throws std::system_error, as a failed write does.
    void hash_what_it_holds(DeferredDigest* hash);
    // Bytes handed to write() so far; another thread may read it meanwhile
    // (a progress display), since a pipe has no size to ask the kernel for.
    std::uint64_t size() const { return written_.load(std::memory_order_relaxed); }
    const std::string& name() const { return path_; }

private:
    void flush();
    // Reads the file from at_ into `into`, whole, and moves at_ past it.
    void read_back(std::span<std::uint8_t> into);

    FileDescriptor fd_;
    std::string path_;
    std::vector<std::uint8_t> own_;   // the buffer, unless the hash lends one
    std::span<std::uint8_t> buf_;
    std::size_t used_ = 0;
    std::atomic<std::uint64_t> written_{0};  // written by the one writing thread only
    DeferredDigest* hash_ = nullptr;
    bool read_back_ = false;  // hash_what_it_holds
    std::uint64_t at_ = 0;    // where the next byte read back lies
};

}  // namespace ft
