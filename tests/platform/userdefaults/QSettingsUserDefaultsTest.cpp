/*
 * Puts the settings store through typed writes and reads, then checks where its default file goes.
 * One shared routine writes through the object it is given, asks a callback for a second one and
 * compares the two, so the real store and the fake are held to the same expectations. The real
 * store is reopened from a path in a temporary folder, while the fake is copied. The last test
 * changes the process environment and puts it back before it ends.
 */
#include "platform/userdefaults/fake/FakeUserDefaults.h"
#include "platform/userdefaults/linux/QSettingsUserDefaults.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

using namespace ovelix;
using ovelix::test::TempDir;

namespace {

// Every kind of value written through one object and read back through a
// fresh one over the same file, so it really went through the file.
void checkRoundTrip(UserDefaults& writer, const std::function<std::unique_ptr<UserDefaults>()>& reopen)
{
    // The sum is 0.30000000000000004, not 0.3, so a store that writes too few digits gives back a
    // different double.
    const double awkward = 0.1 + 0.2;
    writer.setBool("flag", true);
    writer.setInt("big", std::numeric_limits<std::int64_t>::min());
    writer.setDouble("awkward", awkward);
    // The smallest positive double; any rounding down on the way turns it into 0.
    writer.setDouble("tiny", 5e-324);
    writer.setString("text", "line one\nline two = \"quoted\" ; # [x] ü");
    // Text shaped like a type prefix and a number must come back as this text, not as the integer
    // 5.
    writer.setString("looksTagged", "int:5");
    writer.setString("empty", "");
    writer.setStringList("list", {"a", "", "c/d"});
    writer.setStringMap("map", {{"Wi-Fi", "http://127.0.0.1:1/proxy.pac"}, {"Ethernet", ""}});
    writer.setBool("gone", true);
    writer.remove("gone");

    auto reader = reopen();
    EXPECT_EQ(reader->boolValue("flag"), true);
    EXPECT_EQ(reader->intValue("big"), std::numeric_limits<std::int64_t>::min());
    const auto back = reader->doubleValue("awkward");
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(&*back, &awkward, sizeof awkward), 0);
    EXPECT_EQ(reader->doubleValue("tiny"), 5e-324);
    EXPECT_EQ(reader->stringValue("text"), "line one\nline two = \"quoted\" ; # [x] ü");
    EXPECT_EQ(reader->stringValue("looksTagged"), "int:5");
    EXPECT_EQ(reader->stringValue("empty"), "");
    EXPECT_EQ(reader->stringListValue("list"), (UserDefaults::StringList{"a", "", "c/d"}));
    EXPECT_EQ(reader->stringMapValue("map"),
              (UserDefaults::StringMap{{"Wi-Fi", "http://127.0.0.1:1/proxy.pac"}, {"Ethernet", ""}}));
    EXPECT_FALSE(reader->contains("gone"));
    EXPECT_FALSE(reader->contains("never"));
    // A value stored with another type answers none.
    EXPECT_FALSE(reader->intValue("flag"));
    EXPECT_FALSE(reader->boolValue("text"));
    EXPECT_FALSE(reader->stringValue("big"));
}

} // namespace

TEST(QSettingsUserDefaults, ValuesSurviveTheFile)
{
    TempDir dir;
    const std::string path = (dir / "defaults.conf").string();
    QSettingsUserDefaults writer(path);
    checkRoundTrip(writer, [&] { return std::make_unique<QSettingsUserDefaults>(path); });
}

TEST(FakeUserDefaults, BehavesLikeTheRealOne)
{
    FakeUserDefaults fake;
    checkRoundTrip(fake, [&] { return std::make_unique<FakeUserDefaults>(fake); });
}

TEST(QSettingsUserDefaults, DefaultFileFollowsXdgConfigHome)
{
    TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The copy is needed because setenv may invalidate the pointer from getenv. Afterwards the old
    // pointer only tells an unset variable from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(QSettingsUserDefaults::defaultFilePath(), (dir / "ovelix-halvon/com.ovelix.halvon.conf").string());
    {
        // The inner scope destroys the store before the file is looked for, so the check does not
        // depend on when a live object writes.
        QSettingsUserDefaults defaults;
        defaults.setBool("ovelix.sync.enabled", true);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "ovelix-halvon/com.ovelix.halvon.conf"));
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: a
    // relative XDG_CONFIG_HOME is passed over in favour of .config under HOME.
    EXPECT_EQ(QSettingsUserDefaults::defaultFilePath().rfind(std::string(std::getenv("HOME")) + "/.config/", 0), 0u);
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}
