// Network rules as content-blocker triggers and sections. Rules are written as
// filter-list lines and parsed, so each row reads as the list author wrote it.

#include "core/compiler/RuleParser.h"
#include "core/compiler/SafariConverter.h"

#include <gtest/gtest.h>

using namespace ovelix;
using namespace ovelix::SafariConverter;

namespace {

NetworkRule parseRule(const std::string& line)
{
    ParseOutcome outcome = RuleParser::parse(line);
    EXPECT_TRUE(outcome.isRule() && outcome.rule()->isNetwork()) << line;
    if (!outcome.isRule() || !outcome.rule()->isNetwork())
        return NetworkRule();
    return *outcome.rule()->network();
}

// "section: rule text" per trigger, with the action the section implies.
std::vector<std::string> describe(const std::string& line, bool blockDocuments = false)
{
    const std::optional<std::vector<SectionedTrigger>> triggers = networkTriggers(parseRule(line), blockDocuments);
    if (!triggers)
        return { "none" };
    std::vector<std::string> out;
    for (const auto& [section, trigger] : *triggers) {
        const Action action = isBlockSection(section) ? Action::block() : Action::ignorePreviousRules();
        out.push_back(std::to_string(static_cast<int>(section)) + ": " + ruleJSON(trigger, action));
    }
    return out;
}

const std::string kAds = R"(^[^:]+://+([^:/]+\\.)?ads\\.example[/:])";
const std::string kAllSub = R"(["fetch","font","image","media","other","ping","script","style-sheet","websocket"])";

std::string block(int section, const std::string& triggerTail, const std::string& filter = kAds)
{
    return std::to_string(section) + R"(: {"trigger":{"url-filter":")" + filter + "\"" + triggerTail
           + R"(},"action":{"type":"block"}})";
}

std::string allow(int section, const std::string& triggerTail, const std::string& filter = kAds)
{
    return std::to_string(section) + R"(: {"trigger":{"url-filter":")" + filter + "\"" + triggerTail
           + R"(},"action":{"type":"ignore-previous-rules"}})";
}

struct TriggerCase {
    const char* line;
    bool blockDocuments;
    std::vector<std::string> expected;
};

} // namespace

TEST(NetworkTriggersTest, BlockRules)
{
    const std::string allButImage
        = R"(,"resource-type":["fetch","font","media","other","ping","script","style-sheet","websocket","document"])";
    const TriggerCase cases[] = {
        // Plain rules: blocks, or page loads too for a source that blocks documents.
        { "||ads.example^", false, { block(0, "") } },
        { "||ads.example^", true, { block(1, "") } },
        { "||ads.example^$important", false, { block(2, "") } },
        { "||ads.example^$important", true, { block(2, "") } },
        { "||ads.example^$all", false, { block(1, "") } },
        { "||ads.example^$all,image", false, { block(1, "") } },
        { "||ads.example^$all,important", false, { block(2, "") } },
        // Types: sorted names, "document" last for frames.
        { "||ads.example^$script,image", false, { block(0, R"(,"resource-type":["image","script"])") } },
        { "||ads.example^$image,subdocument", false, { block(0, R"(,"resource-type":["image","document"])") } },
        { "||ads.example^$subdocument", true, { block(0, R"(,"resource-type":["document"])") } },
        { "||ads.example^$~image", false, { block(0, allButImage) } },
        { "||ads.example^$~image,~subdocument", false,
          { block(0, R"(,"resource-type":["fetch","font","media","other","ping","script","style-sheet","websocket"])") } },
        { "||ads.example^$~image,~script,~css,~font,~media,~xhr,~websocket,~ping,~other,~frame", false, { "none" } },
        // Page loads and pop-ups.
        { "||ads.example^$document", false, { block(1, R"(,"resource-type":["document"])") } },
        { "||ads.example^$document,popup", false, { block(1, R"(,"resource-type":["document","popup"])") } },
        { "||ads.example^$popup,important", false, { block(2, R"(,"resource-type":["popup"])") } },
        { "||ads.example^$document,script", false,
          { block(1, R"(,"resource-type":["document"])"), block(0, R"(,"resource-type":["script"])") } },
        // Party, case and sites.
        { "||ads.example^$third-party", false, { block(0, R"(,"load-type":["third-party"])") } },
        { "||ads.example^$first-party", false, { block(0, R"(,"load-type":["first-party"])") } },
        { "||ads.example^$~third-party", false, { block(0, R"(,"load-type":["first-party"])") } },
        { "||ads.example^$match-case", false, { block(0, R"(,"url-filter-is-case-sensitive":true)") } },
        { "||ads.example^$domain=a.com|B.org", false, { block(0, R"(,"if-domain":["*a.com","*b.org"])") } },
        { "||ads.example^$domain=~a.com", false, { block(0, R"(,"unless-domain":["*a.com"])") } },
        // Excluded sites outside the included ones change nothing; inside them,
        // the block is followed by an exception there (below the important
        // blocks for an important rule).
        { "||ads.example^$domain=a.com|~b.com", false, { block(0, R"(,"if-domain":["*a.com"])") } },
        { "||ads.example^$domain=site.test|~sub.site.test", false,
          { block(0, R"(,"if-domain":["*site.test"])"), allow(3, R"(,"if-domain":["*sub.site.test"])") } },
        { "||ads.example^$script,important,domain=site.test|~sub.site.test", false,
          { block(2, R"(,"resource-type":["script"],"if-domain":["*site.test"])"),
            allow(5, R"(,"resource-type":["script"],"if-domain":["*sub.site.test"])") } },
        { "||ads.example^$domain=*.a.com", false, { "none" } },
        { "||ads.example^$domain=bücher.de", false, { block(0, R"(,"if-domain":["*xn--bcher-kva.de"])") } },
        { "||ads.example^$domain=a_b.com|~", false, { block(0, R"(,"if-domain":["*a_b.com"])") } },
        { "||ads.example^$3p,script,domain=a.com,match-case", false,
          { block(0, R"(,"url-filter-is-case-sensitive":true,"resource-type":["script"],"load-type":["third-party"],"if-domain":["*a.com"])") } },
        // Patterns that cannot be expressed.
        { "/ad(s|x)/", false, { "none" } },
        { "ad", false, { "none" } },
        { "ad$domain=a.com", false, { block(0, R"(,"if-domain":["*a.com"])", "ad") } },
    };
    for (const TriggerCase& c : cases)
        EXPECT_EQ(describe(c.line, c.blockDocuments), c.expected) << c.line << " documents " << c.blockDocuments;
}

TEST(NetworkTriggersTest, ExceptionRules)
{
    const std::string childFrame = R"(,"resource-type":["document"],"load-context":["child-frame"])";
    const TriggerCase cases[] = {
        // Plain exceptions cover every subresource and frames.
        { "@@||ads.example^", false, { allow(3, ",\"resource-type\":" + kAllSub), allow(3, childFrame) } },
        { "@@||ads.example^", true, { allow(3, ",\"resource-type\":" + kAllSub), allow(3, childFrame) } },
        { "@@||ads.example^$important", false, { allow(5, ",\"resource-type\":" + kAllSub), allow(5, childFrame) } },
        { "@@||ads.example^$script", false, { allow(3, R"(,"resource-type":["script"])") } },
        { "@@||ads.example^$subdocument", false, { allow(3, childFrame) } },
        { "@@||ads.example^$script,frame", false, { allow(3, R"(,"resource-type":["script"])"), allow(3, childFrame) } },
        { "@@||ads.example^$~script", false,
          { allow(3, R"(,"resource-type":["fetch","font","image","media","other","ping","style-sheet","websocket"])"),
            allow(3, childFrame) } },
        { "@@||ads.example^$popup", false, {} },
        { "@@||ads.example^$third-party,domain=a.com", false,
          { allow(3, ",\"resource-type\":" + kAllSub + R"(,"load-type":["third-party"],"if-domain":["*a.com"])"),
            allow(3, R"(,"resource-type":["document"],"load-type":["third-party"],"if-domain":["*a.com"],"load-context":["child-frame"])") } },
        // Whole-page exceptions: the site itself when the pattern is a bare host.
        { "@@||ads.example^$document", false, { R"(5: {"trigger":{"url-filter":".*","if-domain":["*ads.example"]},"action":{"type":"ignore-previous-rules"}})" } },
        { "@@||ADS.example$all,domain=a.com", false, { R"(5: {"trigger":{"url-filter":".*","if-domain":["*ads.example"]},"action":{"type":"ignore-previous-rules"}})" } },
        { "@@||ads.example/page^$document", false,
          { R"(5: {"trigger":{"url-filter":".*","if-top-url":["^[^:]+://+([^:/]+\\.)?ads\\.example/page([^a-zA-Z0-9_.%-].*)?$"]},"action":{"type":"ignore-previous-rules"}})" } },
        // Element-hiding switches cancel no load (their sites are folded into
        // the hiding rules); only the types they name are excepted.
        { "@@||ads.example^$elemhide", false, {} },
        { "@@||ads.example^$generichide", false, {} },
        { "@@||ads.example^$specifichide", false, {} },
        { "@@||ads.example^$elemhide,script", false, { allow(3, R"(,"resource-type":["script"])") } },
        { "@@||ads.example^$generichide,important,image", false, { allow(5, R"(,"resource-type":["image"])") } },
        { "@@||ads.example^$domain=a.com|~b.com", false,
          { allow(3, ",\"resource-type\":" + kAllSub + R"(,"if-domain":["*a.com"])"),
            allow(3, R"(,"resource-type":["document"],"if-domain":["*a.com"],"load-context":["child-frame"])") } },
        // Exceptions that cannot be expressed: one that would need a block again.
        { "@@||ads.example^$domain=a.com|~b.a.com", false, { "none" } },
        { "@@/a{2}/", false, { "none" } },
    };
    for (const TriggerCase& c : cases)
        EXPECT_EQ(describe(c.line, c.blockDocuments), c.expected) << c.line;
}

TEST(NetworkTriggersTest, BlockerDomains)
{
    const std::vector<std::string> wildcard = { "shop.*" };
    const std::optional<std::vector<std::string>> patterns = blockerDomains(wildcard);
    ASSERT_TRUE(patterns);
    ASSERT_EQ(patterns->size(), 39u);
    EXPECT_EQ(patterns->front(), "*shop.com");
    EXPECT_EQ(patterns->at(3), "*shop.co.uk");
    EXPECT_EQ(patterns->back(), "*shop.eu");

    const std::vector<std::string> mixed = { "b.com", "a.com", "b.com" };
    EXPECT_EQ(blockerDomains(mixed), (std::vector<std::string> { "*b.com", "*a.com", "*b.com" }));
    EXPECT_EQ(blockerDomains(std::vector<std::string> {}), std::vector<std::string> {});

    const std::vector<std::vector<std::string>> refused = {
        { "*.shop.example" }, { "sh*op.com" }, { ".*" }, { "" }, { "a.com", "a/b.com" },
        { std::string(254, 'a') }, { std::string(252, 'a') + ".*x" },
    };
    for (const auto& domains : refused)
        EXPECT_EQ(blockerDomains(domains), std::nullopt) << domains.back();
    EXPECT_TRUE(blockerDomains(std::vector<std::string> { std::string(253, 'a') }));
}

TEST(NetworkTriggersTest, ResourceTypeLists)
{
    const ResourceTypeSet types { ResourceType::script, ResourceType::styleSheet, ResourceType::fetch };
    EXPECT_EQ(resourceTypeList(types, false), (std::vector<std::string> { "fetch", "script", "style-sheet" }));
    EXPECT_EQ(resourceTypeList(types, true),
              (std::vector<std::string> { "fetch", "script", "style-sheet", "document" }));
    EXPECT_EQ(resourceTypeNames({}).size(), 0u);
    EXPECT_EQ(resourceTypeNames(subresourceTypes()).size(), 9u);
}
