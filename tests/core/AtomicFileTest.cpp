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
