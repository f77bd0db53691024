/*
 * Checks the JSON form of an update status and the results worked out from it: the failing lists,
 * the first error and the total of blocker rules. The helpers read and written go through text, so
 * the parser and the sorted writer are exercised together with decode and encode. A bad value
 * anywhere in a required part makes decoding fail as a whole.
 */
#include "core/UpdateStatus.h"

#include <gtest/gtest.h>

#include <limits>

using ovelix::Json;
using ovelix::UpdateStatus;

namespace {

// Text that is no JSON and JSON that decode refuses both give nullopt, so a failed read does not
// tell which step refused it.
std::optional<UpdateStatus> read(const std::string& text)
{
    auto json = ovelix::parseJson(text);
    return json ? UpdateStatus::decode(*json) : std::nullopt;
}

// Keys come out sorted, so the expected texts must list them alphabetically, whatever order the
// fields were set in.
std::string written(const UpdateStatus& status)
{
    return *ovelix::writeJsonSorted(status.encode());
}

UpdateStatus::ListStatus list(std::int64_t rules, std::optional<std::string> error = std::nullopt)
{
    UpdateStatus::ListStatus s;
    s.rules = rules;
    s.error = std::move(error);
    return s;
}

} // namespace

TEST(UpdateStatus, WritesOnlyPresentOptionalsAndReadsItsOwnForm)
{
    // The unset lastUpdate is left out, not written as null, while the three maps appear even when
    // empty.
    EXPECT_EQ(written(UpdateStatus::empty()), "{\"blockerRules\":{},\"droppedForLimit\":{},\"lists\":{}}");

    UpdateStatus status;
    status.lastUpdate = *ovelix::parseIsoDate("2026-03-04T05:06:07Z");
    auto full = list(10);
    full.unsupported = 2;
    full.version = "202603/1";
    full.downloaded = status.lastUpdate;
    full.error = "HTTP 404";
    status.lists = {{"easylist", full}, {"bare", list(5)}};
    status.blockerRules = {{"ads", 7}, {"privacy", 3}};
    status.droppedForLimit = {{"ads", 1}};
    EXPECT_EQ(written(status),
              "{\"blockerRules\":{\"ads\":7,\"privacy\":3},\"droppedForLimit\":{\"ads\":1},"
              "\"lastUpdate\":\"2026-03-04T05:06:07Z\",\"lists\":{\"bare\":{\"rules\":5,\"unsupported\":0},"
              "\"easylist\":{\"downloaded\":\"2026-03-04T05:06:07Z\",\"error\":\"HTTP 404\",\"rules\":10,"
              "\"unsupported\":2,\"version\":\"202603\\/1\"}}}");
    EXPECT_EQ(read(written(status)), status);
}

TEST(UpdateStatus, ARequiredKeyMissingOrMistypedFailsTheWholeDocument)
{
    // Three texts lack one of the required maps and one lacks unsupported inside a list entry. A
    // count of 1.5 is refused, not rounded, and an optional date that is present must be readable.
    const char* bad[] = {
        "{\"lists\":{},\"blockerRules\":{}}",
        "{\"lists\":{},\"droppedForLimit\":{}}",
        "{\"blockerRules\":{},\"droppedForLimit\":{}}",
        "{\"lists\":{\"a\":{\"rules\":1}},\"blockerRules\":{},\"droppedForLimit\":{}}",
        "{\"lists\":{},\"blockerRules\":{\"ads\":1.5},\"droppedForLimit\":{}}",
        "{\"lists\":{},\"blockerRules\":{},\"droppedForLimit\":{},\"lastUpdate\":\"yesterday\"}",
        "[]",
    };
    for (const char* text : bad)
        EXPECT_FALSE(read(text).has_value()) << text;

    // An optional key may be null, which reads as absent, and an unknown key is ignored.
    const auto tolerant = read("{\"lists\":{\"a\":{\"rules\":1,\"unsupported\":0,\"version\":null}},"
                               "\"blockerRules\":{},\"droppedForLimit\":{},\"lastUpdate\":null,\"extra\":true}");
    ASSERT_TRUE(tolerant);
    EXPECT_FALSE(tolerant->lastUpdate);
    EXPECT_FALSE(tolerant->lists.at("a").version);
}

TEST(UpdateStatus, FailingListsAreThoseWithAnErrorAndNoRules)
{
    UpdateStatus status;
    // Failing takes both an error and zero rules: c-stale still has 4 rules and d-empty has no
    // error. The result follows the ids' order, so firstError is that of b-failed.
    status.lists = {{"a-ok", list(10)},
                    {"b-failed", list(0, "first failure")},
                    {"c-stale", list(4, "kept old copy")},
                    {"d-empty", list(0)},
                    {"e-failed", list(0, "second failure")}};
    const auto failing = status.failingLists();
    ASSERT_EQ(failing.size(), 2u);
    EXPECT_EQ(failing[0].error, "first failure");
    EXPECT_EQ(failing[1].error, "second failure");
    EXPECT_EQ(status.firstError(), "first failure");
    EXPECT_FALSE(UpdateStatus::empty().firstError());
}

TEST(UpdateStatus, TotalBlockerRulesSaturates)
{
    UpdateStatus status;
    EXPECT_EQ(status.totalBlockerRules(), 0);
    status.blockerRules = {{"ads", 30000}, {"privacy", 12000}};
    EXPECT_EQ(status.totalBlockerRules(), 42000);
    // Adding 42000 to the largest value would overflow, which is undefined for signed integers;
    // the total stops at the maximum.
    status.blockerRules["custom"] = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(status.totalBlockerRules(), std::numeric_limits<std::int64_t>::max());
}
