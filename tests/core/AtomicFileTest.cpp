#include "core/AtomicFile.h"
#include "core/Saturating.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ovelix;
using ovelix::test::TempDir;

namespace {

int entryCount(const std::filesystem::path& folder)
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

} // namespace

TEST(AtomicFile, WritesReplacesAndReads)
{
    TempDir dir;
    const auto file = dir / "doc.json";
    EXPECT_FALSE(AtomicFile::read(file));
    ASSERT_TRUE(AtomicFile::write(file, "first"));
    ASSERT_TRUE(AtomicFile::write(file, std::string("sec\0ond", 7)));
    EXPECT_EQ(AtomicFile::read(file), std::string("sec\0ond", 7));
    ASSERT_TRUE(AtomicFile::write(file, ""));
    EXPECT_EQ(AtomicFile::read(file), "");
    EXPECT_EQ(entryCount(dir.path()), 1); // no temporary file left behind
    EXPECT_FALSE(AtomicFile::read(dir.path())); // a folder is not a file
}

TEST(AtomicFile, SecretModeFromCreation)
{
    TempDir dir;
    const auto file = dir / "token";
    ASSERT_TRUE(AtomicFile::write(file, "secret", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailureKeepsTheOldFile)
{
    TempDir dir;
    TempDir::write(dir / "blocker", "a regular file");
    // The folder of the target is a regular file: nothing can be created.
    EXPECT_FALSE(AtomicFile::write(dir / "blocker" / "doc.json", "x"));
    EXPECT_FALSE(AtomicFile::write(dir / "missing" / "doc.json", "x"));
    // A target that is a folder cannot be replaced; the folder stays and no
    // temporary file is left.
    std::filesystem::create_directories(dir / "folder" / "inner");
    EXPECT_FALSE(AtomicFile::write(dir / "folder", "x"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder" / "inner"));
    EXPECT_EQ(entryCount(dir.path()), 2);
    EXPECT_EQ(TempDir::read(dir / "blocker"), "a regular file");
}

// A writer killed halfway leaves its temporary file behind; the next write
// into the folder removes those that are clearly abandoned, and nothing else.
TEST(AtomicFile, NextWriteRemovesStaleTemporariesOfItsOwnForm)
{
    TempDir dir;
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    struct Entry {
        const char* name;
        bool aged;
        bool removed;
    } entries[] = {
        {".settings.json.a1b2c3d4e5.tmp", true, true},
        {".halvon.json.0123456789.tmp", true, true},        // another file's leftover in the same folder
        {".settings.json.zzzzzzzzzz.tmp", false, false},    // young: perhaps a write under way elsewhere
        {".settings.json.ABCDEFGHIJ.tmp", true, false},     // not the writer's alphabet
        {".settings.json.abc.tmp", true, false},            // not the writer's length
        {"settings.json.a1b2c3d4e5.tmp", true, false},      // not hidden
        {"~settings.json.a1b2c3d4e5.tmp", true, false},     // the other form
        {"notes.tmp", true, false},
        {"settings.json", true, false},
    };
    for (const Entry& e : entries) {
        TempDir::write(dir / e.name, "x");
        if (e.aged)
            std::filesystem::last_write_time(dir / e.name, old);
    }
    // A link of the right form is never followed or removed, even to an old
    // regular file.
    TempDir::write(dir / "target", "keep");
    std::filesystem::last_write_time(dir / "target", old);
    std::filesystem::create_symlink(dir / "target", dir / ".link.q1w2e3r4t5.tmp");

    ASSERT_TRUE(AtomicFile::write(dir / "settings.json", "{}"));
    for (const Entry& e : entries)
        EXPECT_EQ(std::filesystem::exists(dir / e.name), !e.removed) << e.name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / ".link.q1w2e3r4t5.tmp"));
    EXPECT_EQ(AtomicFile::read(dir / "target"), "keep");

    // The sync-skipped form cleans its own kind only.
    ASSERT_TRUE(AtomicFile::write(dir / "key.value", "v", std::nullopt, AtomicFile::kSyncSkippedPrefix));
    EXPECT_FALSE(std::filesystem::exists(dir / "~settings.json.a1b2c3d4e5.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".settings.json.zzzzzzzzzz.tmp"));
    EXPECT_EQ(AtomicFile::read(dir / "key.value"), "v");
}

TEST(Saturating, Add)
{
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t a, b, sum;
    } cases[] = {
        {1, 2, 3}, {max, 1, max}, {max - 1, 1, max}, {max, max, max}, {min, -1, min}, {min, max, -1}, {-5, 3, -2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
}
