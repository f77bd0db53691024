#include "platform/bundle/Bundle.h"
#include "platform/bundle/StandardFolders.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace ovelix;
using ovelix::test::TempDir;

TEST(Bundle, ReadsInfoOnce)
{
    TempDir dir;
    const auto contents = dir / "Test.app" / "Contents";
    TempDir::write(contents / "Info.json",
                   R"({"CFBundleIdentifier":"com.example.app","CFBundleShortVersionString":"2.1",)"
                   R"("CFBundleVersion":"42","OvelixAppGroup":7,"SUFeedURL":"https://example.com/feed.xml"})");
    Bundle bundle(contents);
    TempDir::write(contents / "Info.json", "{}"); // read once: later changes are not seen
    EXPECT_EQ(bundle.identifier(), "com.example.app");
    EXPECT_EQ(bundle.shortVersion(), "2.1");
    EXPECT_EQ(bundle.buildVersion(), "42");
    EXPECT_EQ(bundle.string("SUFeedURL"), "https://example.com/feed.xml");
    EXPECT_FALSE(bundle.string("OvelixAppGroup")); // not a text
    EXPECT_EQ(bundle.value("OvelixAppGroup"), nlohmann::json(7));
    EXPECT_FALSE(bundle.string("Missing"));
    EXPECT_FALSE(bundle.value("Missing"));
    EXPECT_EQ(bundle.bundleDirectory(), dir / "Test.app");
}

TEST(Bundle, MissingOrBrokenInfoHasNoKeys)
{
    TempDir dir;
    for (const char* text : {"", "not json", "[1,2]"}) {
        TempDir::write(dir / "Contents" / "Info.json", text);
        Bundle bundle(dir / "Contents");
        EXPECT_FALSE(bundle.identifier()) << text;
    }
    EXPECT_FALSE(Bundle(dir / "Nowhere").identifier());
}

TEST(Bundle, ResourcesHelpersAndExtensions)
{
    TempDir dir;
    const auto contents = dir / "Contents";
    TempDir::write(contents / "Resources" / "engine.cjs", "// engine");
    TempDir::write(contents / "Helpers" / "node", "");
    Bundle bundle(contents);
    EXPECT_EQ(bundle.resource("engine", "cjs"), contents / "Resources" / "engine.cjs");
    EXPECT_FALSE(bundle.resource("engine", "js"));
    EXPECT_FALSE(bundle.resource("../Helpers/node"));
    EXPECT_EQ(bundle.helper("node"), contents / "Helpers" / "node");
    EXPECT_FALSE(bundle.helper("python"));
    EXPECT_FALSE(bundle.helper(".."));
    EXPECT_EQ(bundle.systemExtensionPath("com.ovelix.halvon.Proxy.systemextension"),
              contents / "Library" / "SystemExtensions" / "com.ovelix.halvon.Proxy.systemextension");
    EXPECT_EQ(Bundle::contentsDirectoryForExecutable("/opt/X.app/Contents/MacOS/X"), "/opt/X.app/Contents");
}

TEST(Bundle, BuildLaysOutTheApplicationInfo)
{
    Bundle bundle(OVELIX_CONTENTS_DIR);
    EXPECT_EQ(bundle.identifier(), "com.ovelix.halvon");
    EXPECT_TRUE(bundle.shortVersion());
    EXPECT_TRUE(bundle.buildVersion());
}

TEST(StandardFolders, FollowXdgVariables)
{
    const char* oldData = std::getenv("XDG_DATA_HOME");
    const std::string saved = oldData ? oldData : "";
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
    struct Case {
        const char* value; // nullptr: unset
        std::filesystem::path expected;
    } cases[] = {
        {"/tmp/data", "/tmp/data"},
        {nullptr, std::filesystem::path(home) / ".local/share"},
        {"", std::filesystem::path(home) / ".local/share"},
        {"relative", std::filesystem::path(home) / ".local/share"},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("XDG_DATA_HOME", c.value, 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(StandardFolders::applicationSupport(), c.expected) << (c.value ? c.value : "(unset)");
    }
    if (oldData)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(StandardFolders::applicationGroupContainer("group.com.ovelix.halvon"));
}
