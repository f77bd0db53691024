#include "app/shell/UserscriptEntry.h"

#include <gtest/gtest.h>

#include <regex>

using namespace ovelix;

namespace {

TEST(UserscriptEntry, AcceptsOnlyHttpsAddressesWithAHost)
{
    struct Case {
        const char* address;
        bool accepted;
    };
    const Case cases[] = {
        {"https://example.com/script.user.js", true},
        {"https://greasyfork.example/scripts/1/code/x.user.js?v=2#top", true},
        {"https://example.com", true}, // need not end in .user.js
        {"https://user@example.com:8443/a.js", true},
        {"https://[2001:db8::1]/a.js", true},
        {"http://example.com/script.user.js", false},
        {"HTTPS://example.com/script.user.js", false}, // the scheme as written
        {"ftp://example.com/a.js", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https:///no-host.js", false},
        {"https://", false},
        {"https:example.com/a.js", false},
        {"https://exa mple.com/a.js", false},
        {" https://example.com/a.js", false}, // trimming is the caller's
        {"example.com/a.user.js", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UserscriptEntry::isAcceptableAddress(c.address), c.accepted) << c.address;
}

TEST(UserscriptEntry, NewEntriesHaveAFreshLowerCaseId)
{
    const UserscriptEntry a = UserscriptEntry::make("https://example.com/a.user.js");
    const UserscriptEntry b = UserscriptEntry::make("https://example.com/a.user.js");
    const std::regex form("us-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a.id, form)) << a.id;
    EXPECT_EQ(a.id.size(), 39u);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.url, "https://example.com/a.user.js");
    EXPECT_TRUE(a.enabled);
}

TEST(UserscriptEntry, JsonFormNeedsAllThreeKeys)
{
    const UserscriptEntry entry{"us-1", "https://example.com/a.js", false};
    const auto back = UserscriptEntry::fromJson(Json::parse(entry.toJson().dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, entry);
    EXPECT_EQ(entry.toJson().dump(), R"({"id":"us-1","url":"https://example.com/a.js","enabled":false})");

    for (const char* text : {
             R"({"id":"us-1","url":"https://example.com/a.js"})",
             R"({"id":"us-1","enabled":true})",
             R"({"url":"https://example.com/a.js","enabled":true})",
             R"({"id":"us-1","url":"https://example.com/a.js","enabled":null})",
             R"({"id":"us-1","url":"https://example.com/a.js","enabled":"true"})",
             R"({"id":1,"url":"https://example.com/a.js","enabled":true})",
             R"(["us-1","https://example.com/a.js",true])",
         })
        EXPECT_FALSE(UserscriptEntry::fromJson(Json::parse(text))) << text;
}

} // namespace
