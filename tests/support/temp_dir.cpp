/*
 * Gives tests a uniquely named scratch directory and the means to write, read and generate file
 * contents.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so the string must be writable and afterwards holds
    // the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "ft-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code a failed removal is ignored; an exception leaving the destructor would
    // terminate the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, ft::ByteView data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

ft::Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return ft::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ft::Bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    ft::Bytes out(size);
    // Keeps the low 8 bits of each 32-bit output, so one seed repeats the same bytes.
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

}  // namespace testing_support
