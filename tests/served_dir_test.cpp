// The served directory attacked as a local user would: names that climb out,
// symbolic links that lead out, and a directory swapped for a link to the
// outside while requests run.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "served_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string contents(ft::InputFile& file) {
    std::string out(64, '\0');
    out.resize(file.read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
    return out;
}

class ServedDirectoryTest : public ::testing::Test {
protected:
    TempDir root;
    TempDir outside;

    void SetUp() override {
        write_file(outside.file("secret"), ft::as_bytes("OUTSIDE"));
        write_file(root.file("top"), ft::as_bytes("INSIDE top"));
        fs::create_directory(root.path() / "sub");
        write_file(root.file("sub/secret"), ft::as_bytes("INSIDE sub"));
        fs::create_symlink("sub/secret", root.path() / "relative_in");
        fs::create_symlink(root.file("top"), root.path() / "absolute_in");
        fs::create_symlink(outside.file("secret"), root.path() / "absolute_out");
        fs::create_symlink("../" + outside.path().filename().string() + "/secret", root.path() / "climbing_out");
        fs::create_directory_symlink(outside.path(), root.path() / "dir_out");
        fs::create_symlink("/proc/self/root" + outside.file("secret"), root.path() / "magic_out");
        ASSERT_EQ(::mkfifo(root.file("fifo").c_str(), 0600), 0);
    }
};

TEST_F(ServedDirectoryTest, OpensOnlyRegularFilesThatResolveInside) {
    const app::ServedDirectory dir(root.path().string());
    struct Case {
        std::string name;
        std::string content;  // empty: refused
    };
    const Case cases[] = {
        {"top", "INSIDE top"},
        {"sub/secret", "INSIDE sub"},
        {"./sub//secret", "INSIDE sub"},
        {"relative_in", "INSIDE sub"},
        {"", ""},
        {"sub", ""},
        {"fifo", ""},  // refused at once, never waited on
        {"missing", ""},
        {outside.file("secret"), ""},
        {"../" + outside.path().filename().string() + "/secret", ""},
        {"sub/../top", ""},
        {"absolute_out", ""},
        {"climbing_out", ""},
        {"dir_out/secret", ""},
        {"magic_out", ""},
        // An absolute target is refused even when it points inside: the
        // kernel judges the link, not where it happens to land today.
        {"absolute_in", ""},
        {std::string("top\0x", 5), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = dir.open(c.name);
        if (c.content.empty()) {
            EXPECT_TRUE(std::holds_alternative<app::Refusal>(opened));
        } else {
            ASSERT_TRUE(std::holds_alternative<ft::InputFile>(opened)) << std::get<app::Refusal>(opened).why;
            EXPECT_EQ(contents(std::get<ft::InputFile>(opened)), c.content);
        }
    }
}

TEST_F(ServedDirectoryTest, ADirectoryThatIsNotThereOrNotADirectoryFailsAtOnce) {
    EXPECT_THROW(app::ServedDirectory(root.file("missing")), std::system_error);
    EXPECT_THROW(app::ServedDirectory(root.file("top")), std::system_error);
}

// A local user who owns "sub" swaps it, atomically and over and over, with a
// symbolic link to the outside while requests for "sub/secret" run. Not one
// request may open the outside file, at any instant.
TEST_F(ServedDirectoryTest, SwappingADirectoryForALinkOutsideNeverLeaks) {
    const app::ServedDirectory dir(root.path().string());
    fs::create_directory_symlink(outside.path(), root.path() / "swap");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread attacker([&] {
        const std::string a = root.file("sub"), b = root.file("swap");
        while (!stop.load(std::memory_order_relaxed)) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    long inside = 0, refused = 0, leaked = 0;
    for (int i = 0; i < 20000; ++i) {
        auto opened = dir.open("sub/secret");
        if (auto* file = std::get_if<ft::InputFile>(&opened)) {
            const std::string got = contents(*file);
            if (got == "OUTSIDE") ++leaked;
            else ++inside;
        } else {
            ++refused;
        }
    }
    stop = true;
    attacker.join();
    EXPECT_EQ(leaked, 0) << inside << " served from inside, " << refused << " refused";
    EXPECT_GT(swaps.load(), 100) << "the attack did not run";
    EXPECT_GT(refused, 0) << "the link was never met: the test proves nothing";
    EXPECT_GT(inside, 0);
}

}  // namespace
