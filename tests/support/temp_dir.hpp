// A scratch directory removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

#include "ft/packet.hpp"

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

void write_file(const std::string& path, ft::ByteView data);
ft::Bytes read_file(const std::string& path);
// Deterministic pseudo-random bytes.
ft::Bytes random_bytes(std::size_t size, unsigned seed = 1);

}  // namespace testing_support
