// The ways into a directory that download's destination and serve's served
// directory share: the check of a relative name, and the opener of a regular
// file beneath a directory descriptor. served_dir_test and download_test
// attack them through each program.
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "beneath.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app::EmptyComponents;
using app::NameFault;

struct NameCase {
    const char* label;
    const char* name;
    // An empty optional means the name is accepted. Each name is judged under both settings, so a
    // row shows at once whether the treatment of empty components changes the verdict.
    std::optional<NameFault> refused;  // with empty components refused
    std::optional<NameFault> allowed;  // with empty components allowed
};

class RelativeName : public testing::TestWithParam<NameCase> {};

// The order of the faults matters: "/../a" is reported as absolute, not for its parent component.
// In "a//../b" the empty component comes first when it is refused; when it is allowed the scan
// goes on and finds the "..".
TEST_P(RelativeName, FirstFaultFromTheLeft) {
    const NameCase& c = GetParam();
    EXPECT_EQ(app::relative_name_fault(c.name, EmptyComponents::refused), c.refused);
    EXPECT_EQ(app::relative_name_fault(c.name, EmptyComponents::allowed), c.allowed);
}

constexpr auto NONE = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Beneath, RelativeName,
    testing::Values(NameCase{"OneComponent", "a", NONE, NONE}, NameCase{"Nested", "a/b/c", NONE, NONE},
                    NameCase{"DotsInsideAComponent", "..a/b..", NONE, NONE}, NameCase{"Dot", "./a/.", NONE, NONE},
                    NameCase{"Absolute", "/a", NameFault::absolute, NameFault::absolute},
                    NameCase{"AbsoluteWithAParent", "/../a", NameFault::absolute, NameFault::absolute},
                    NameCase{"LeadingParent", "../a", NameFault::parent_component, NameFault::parent_component},
                    NameCase{"InnerParent", "a/../b", NameFault::parent_component, NameFault::parent_component},
                    NameCase{"TrailingParent", "a/..", NameFault::parent_component, NameFault::parent_component},
                    NameCase{"Empty", "", NameFault::empty_component, NONE},
                    NameCase{"DoubleSlash", "a//b", NameFault::empty_component, NONE},
                    NameCase{"TrailingSlash", "a/", NameFault::empty_component, NONE},
                    // An allowed empty component must not hide what follows it.
                    NameCase{"ParentAfterAnEmptyComponent", "a//../b", NameFault::empty_component,
                             NameFault::parent_component}),
    [](const auto& info) { return std::string(info.param.label); });

class OpenRegularBeneath : public testing::Test {
protected:
    void SetUp() override {
        testing_support::write_file(tmp.file("file"), ft::as_bytes("x"));
        fs::create_directory(tmp.path() / "dir");
        fs::create_symlink("file", tmp.path() / "link");
        // O_PATH gives a descriptor that only marks a place in the tree. That is enough to resolve
        // names beneath it, and needs no read permission on the directory.
        dir = ::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
    }
    // googletest also calls this when the assertion in SetUp fails; dir is then negative and close
    // merely returns an error.
    void TearDown() override { ::close(dir); }

    app::RegularFileBeneath open(const char* name, int flags = O_RDONLY) const {
        // The mode 0600 matters only when flags contain O_CREAT. With these resolve flags the
        // kernel fails a path that leaves the directory with EXDEV and one that meets a symbolic
        // link with ELOOP, the errors the last test expects.
        return app::open_regular_beneath(dir, name, flags, 0600, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    }

    testing_support::TempDir tmp;
    int dir = -1;
};

// Opened without blocking for the check, blocking afterwards: a caller that
// reads or writes it must not meet EAGAIN.
TEST_F(OpenRegularBeneath, ARegularFileComesBackBlockingAndCloseOnExec) {
    struct Case {
        const char* name;
        int flags;
    };
    // "created" does not exist before its row, so that one covers a file made by the call itself.
    for (const Case& c : {Case{"file", O_RDONLY}, Case{"file", O_WRONLY}, Case{"created", O_WRONLY | O_CREAT}}) {
        SCOPED_TRACE(c.name);
        const auto opened = open(c.name, c.flags);
        ASSERT_TRUE(opened.file.valid()) << opened.error;
        EXPECT_EQ(opened.error, 0);
        EXPECT_FALSE(opened.not_regular);
        // F_GETFL is masked to the access mode and O_NONBLOCK. The expected side has only the
        // access mode, so a descriptor left non-blocking fails here.
        EXPECT_EQ(::fcntl(opened.file.get(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), c.flags & O_ACCMODE);
        EXPECT_EQ(::fcntl(opened.file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
}

TEST_F(OpenRegularBeneath, WhatIsNoRegularFileOrCannotBeReachedIsNotOpened) {
    struct Case {
        const char* name;
        int error;
        bool not_regular;
    };
    // A directory can be opened with O_RDONLY, so only its type rules it out: error stays 0 and
    // not_regular is set. The link is refused although its target is a regular file in the same
    // directory.
    for (const Case& c : {Case{"dir", 0, true}, Case{"missing", ENOENT, false}, Case{"link", ELOOP, false},
                          Case{"../file", EXDEV, false}}) {
        SCOPED_TRACE(c.name);
        const auto opened = open(c.name);
        EXPECT_FALSE(opened.file.valid());
        EXPECT_EQ(opened.error, c.error);
        EXPECT_EQ(opened.not_regular, c.not_regular);
    }
}

}  // namespace
