// Rule text, file text and the converter's small value types.

#include "core/compiler/SafariConverter.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace ovelix;
using namespace ovelix::SafariConverter;

TEST(ConverterJSONTest, StringLiterals)
{
    // A string with a zero byte inside needs its length spelled out, since a plain literal would
    // end there: "a\0b" with length 3 keeps its b. Some literals are split, as in "\x9F" "e",
    // because a hex escape would otherwise swallow the following letter. The slash and 0x7f are
    // expected to pass through unescaped.
    const std::pair<std::string, std::string> cases[] = {
        { "plain", R"("plain")" },
        { "a/b", R"("a/b")" },
        { "q\"b\\t\tn\nr\r", R"("q\"b\\t\tn\nr\r")" },
        { std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f)" "\x7f\"" },
        { std::string("a\0b", 3), R"("a\u0000b")" },
        { "gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80\"" },
        // Bytes that are no UTF-8 become U+FFFD, so the file stays valid.
        { "a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"" },
        { "", R"("")" },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(jsonStringLiteral(text), expected) << text;

    // The vector type is spelled out so that an empty list still has an element type.
    EXPECT_EQ(jsonStringArray(std::vector<std::string> {}), "[]");
    EXPECT_EQ(jsonStringArray(std::vector<std::string> { "a", "b\"" }), R"(["a","b\""])");
}

TEST(ConverterJSONTest, RuleMembersInFixedOrder)
{
    // This trigger sets the optional members used in this test, so its expected text fixes their
    // order. Trigger("ads") below shows the opposite case: members that are not set are left out
    // altogether.
    Trigger full("x");
    full.caseSensitive = true;
    full.resourceTypes = std::vector<std::string> { "image", "document" };
    // A single string here, yet the file holds it as a list with one entry, ["third-party"];
    // loadContext is treated the same way.
    full.loadType = "third-party";
    full.ifDomain = std::vector<std::string> { "*a.com" };
    // Present but empty differs from absent: the expected text still contains "unless-domain":[].
    full.unlessDomain = std::vector<std::string> {};
    full.ifTopURL = std::vector<std::string> { "^https://a" };
    full.loadContext = "child-frame";

    // Each pair holds the produced text first and the expected text second. They are compared as
    // strings, not as parsed JSON, so member order and the lack of spaces count too. The allowlist
    // case also shows the asterisk put before the host.
    const std::pair<std::string, std::string> cases[] = {
        { ruleJSON(Trigger("ads"), Action::block()), R"({"trigger":{"url-filter":"ads"},"action":{"type":"block"}})" },
        { ruleJSON(full, Action::ignorePreviousRules()),
          R"({"trigger":{"url-filter":"x","url-filter-is-case-sensitive":true,"resource-type":["image","document"],)"
          R"("load-type":["third-party"],"if-domain":["*a.com"],"unless-domain":[],"if-top-url":["^https://a"],)"
          R"("load-context":["child-frame"]},"action":{"type":"ignore-previous-rules"}})" },
        { ruleJSON(cookieTrigger(), Action::blockCookies()),
          R"({"trigger":{"url-filter":".*","load-type":["third-party"]},"action":{"type":"block-cookies"}})" },
        { ruleJSON(topFrameGuardTrigger(), Action::ignorePreviousRules()),
          R"({"trigger":{"url-filter":".*","resource-type":["document"],"load-context":["top-frame"]},"action":{"type":"ignore-previous-rules"}})" },
        { ruleJSON(allowlistTrigger("xn--bcher-kva.de"), Action::ignorePreviousRules()),
          R"({"trigger":{"url-filter":".*","if-domain":["*xn--bcher-kva.de"]},"action":{"type":"ignore-previous-rules"}})" },
        { ruleJSON(Trigger(".*"), Action::cssDisplayNone("a[title=\"x\\y\tz\"], \xC3\xA9")),
          "{\"trigger\":{\"url-filter\":\".*\"},\"action\":{\"type\":\"css-display-none\",\"selector\":"
          "\"a[title=\\\"x\\\\y\\tz\\\"], \xC3\xA9\"}}" },
    };
    for (const auto& [actual, expected] : cases)
        EXPECT_EQ(actual, expected);
}

TEST(ConverterJSONTest, FileText)
{
    const std::vector<std::string> rules = { "{\"a\":1}", "{\"b\":2}" };
    // The rules go in as finished JSON and must come out unchanged; only the brackets, commas and
    // line breaks are added.
    EXPECT_EQ(blockerFileJSON(rules), "[\n{\"a\":1},\n{\"b\":2}\n]");

    // The empty blocker: one rule on one line that matches no real address.
    const std::string empty = emptyBlockerJSON();
    EXPECT_EQ(empty.find('\n'), std::string::npos);
    const nlohmann::json parsed = nlohmann::json::parse(empty);
    // Stops the test here if the array is empty, because indexing a constant JSON array past its
    // end is undefined.
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["action"]["type"], "block");
    const std::string filter = parsed[0]["trigger"]["url-filter"];
    // The top-level name "invalid" is reserved and never registered, which is why such a pattern
    // meets no real host. In the second check the doubled backslash is one backslash in the
    // filter, so the dot is literal.
    EXPECT_TRUE(filter.starts_with("^https?://")) << filter;
    EXPECT_TRUE(filter.ends_with("\\.invalid/")) << filter;
}

TEST(ConverterJSONTest, SlotsSectionsAndTotals)
{
    // The raw name must match exactly, letter case included; an unknown name gives no slot rather
    // than a default.
    EXPECT_EQ(blockerSlotFromRaw("ads"), BlockerSlot::ads);
    EXPECT_EQ(blockerSlotFromRaw("Ads"), std::nullopt);
    EXPECT_EQ(blockerSlotTitle(BlockerSlot::annoyances), "Annoyances");
    EXPECT_EQ(blockerSlotFileName(BlockerSlot::privacy), "blocker-privacy.json");

    // Both ends of the accepted range 0 to 5 are tried, along with the nearest value outside each
    // end.
    EXPECT_EQ(sectionFromRaw(0), Section::blocks);
    EXPECT_EQ(sectionFromRaw(5), Section::pageExceptions);
    EXPECT_EQ(sectionFromRaw(6), std::nullopt);
    EXPECT_EQ(sectionFromRaw(-1), std::nullopt);

    ConversionResult result;
    EXPECT_EQ(result.totalRules(), 0);
    // One count for each slot, so this array has to grow if a slot is added. The sum is 10 + 0 + 3
    // + 0 + 1 = 14.
    const std::int64_t counts[] = { 10, 0, 3, 0, 1 };
    for (std::size_t i = 0; i < kAllBlockerSlots.size(); ++i)
        result.blockers[kAllBlockerSlots[i]].ruleCount = counts[i];
    EXPECT_EQ(result.totalRules(), 14);

    Trigger a("x");
    Trigger b("x");
    // An empty domain list is not the same as no list, in line with the JSON text, which writes
    // the first and omits the second. Unequal values may in general share a hash; the check on
    // hashes pins that this difference takes part in it.
    b.ifDomain = std::vector<std::string> {};
    EXPECT_NE(a, b);
    EXPECT_NE(std::hash<Trigger>()(a), std::hash<Trigger>()(b));
    // Back to no list at all, so the two are equal again, and equal keys must have equal hashes to
    // work in an unordered container.
    b.ifDomain.reset();
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Trigger>()(a), std::hash<Trigger>()(b));
}
