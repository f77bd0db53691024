// SafariConverter::convert: cancelling, duplicates, element-hiding groups,
// section order and the per-file budget.

#include "core/compiler/FilterListText.h"
#include "core/compiler/SafariConverter.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace ovelix;
using namespace ovelix::SafariConverter;
using nlohmann::json;

namespace {

// Parses the text as a filter list and keeps its rules; the slot picks the output file they belong
// to.
ConverterSource source(BlockerSlot slot, const std::string& text, bool blockDocuments = false)
{
    return { slot, FilterListText::parse(text).rules, blockDocuments };
}

// Throws if the slot has no entry or its text is not valid JSON, so a broken file fails the test
// and cannot pass as an empty one.
json rulesOf(const ConversionResult& result, BlockerSlot slot)
{
    return json::parse(result.blockers.at(slot).json);
}

// One short word per rule, in file order: the action and what it applies to.
std::vector<std::string> outline(const ConversionResult& result, BlockerSlot slot)
{
    std::vector<std::string> words;
    for (const json& rule : rulesOf(result, slot)) {
        const json& trigger = rule["trigger"];
        const std::string type = rule["action"]["type"];
        std::string word;
        // The order of the checks matters: the guard is told by its top-frame load context and
        // must be caught before the last branch, which would print it as an ordinary block or
        // allow rule.
        if (type == "css-display-none") {
            word = "hide " + rule["action"]["selector"].get<std::string>();
            // The match-everything pattern is left out, so a pattern after the selector marks a
            // rule that finds its pages by address.
            if (trigger["url-filter"] != ".*")
                word += " " + trigger["url-filter"].get<std::string>();
        } else if (type == "block-cookies") {
            word = "cookies";
        } else if (trigger.contains("load-context") && trigger["load-context"][0] == "top-frame") {
            word = "guard";
        } else {
            word = (type == "block" ? "block " : "allow ") + trigger["url-filter"].get<std::string>();
            // Printed only when there is exactly one type. A rule with several types reads like
            // one with none, so an expected word without a type does not prove that the rule has
            // no types.
            if (trigger.contains("resource-type") && trigger["resource-type"].size() == 1)
                word += " " + trigger["resource-type"][0].get<std::string>();
        }
        // dump writes the array compactly and in its stored order, so the expected texts fix the
        // order of the sites as well.
        if (trigger.contains("if-domain"))
            word += " if " + trigger["if-domain"].dump();
        if (trigger.contains("unless-domain"))
            word += " unless " + trigger["unless-domain"].dump();
        words.push_back(word);
    }
    return words;
}

// Converts one list for the ads slot. The other slots get no rules of their own, so the tests that
// use this look at the ads file.
ConversionResult convertOne(const std::string& text, ConverterOptions options = {})
{
    const std::vector<ConverterSource> sources = { source(BlockerSlot::ads, text) };
    return convert(sources, options);
}

} // namespace

TEST(BlockerAssemblyTest, NoSources)
{
    // Blocking third-party cookies is the one thing here that puts rules into a file without
    // sources: the privacy file gets the cookie rule and the guard, and the other four keep the
    // empty form with a count of 0.
    for (const bool cookies : { false, true }) {
        ConverterOptions options;
        options.blockThirdPartyCookies = cookies;
        const ConversionResult result = convert({}, options);
        // All five slots have an entry even without sources, which the lookups with at below rely
        // on.
        ASSERT_EQ(result.blockers.size(), 5u);
        EXPECT_EQ(result.unsupported, 0);
        for (const BlockerSlot slot : kAllBlockerSlots) {
            const BlockerOutput& output = result.blockers.at(slot);
            if (cookies && slot == BlockerSlot::privacy) {
                EXPECT_EQ(output.ruleCount, 2);
                EXPECT_EQ(outline(result, slot), (std::vector<std::string> { "cookies", "guard" }));
            } else {
                EXPECT_EQ(output.json, emptyBlockerJSON());
                EXPECT_EQ(output.ruleCount, 0);
            }
            EXPECT_EQ(output.droppedForLimit, 0);
        }
    }
}

TEST(BlockerAssemblyTest, SectionOrder)
{
    // The list is written out of order, so the sections must come from the converter. Order has a
    // meaning in a Safari content blocker, where an ignore rule undoes the ones before it.
    // Exceptions therefore follow the blocking and hiding rules, $important blocks follow the
    // exceptions they must withstand, and page-wide exceptions and the user's allowlist come last.
    const std::string list = "@@||page.example^$document\n"
                             "||imp.example^$important\n"
                             "@@||ok.example^$script\n"
                             "example.com##.site\n"
                             "@@||nogeneric.example^$generichide\n"
                             "##.generic\n"
                             "||doc.example^$document\n"
                             "||ads.example^\n";
    ConverterOptions options;
    // The entry is trimmed and lowercased, giving "*mine.example"; the star makes a Safari domain
    // condition cover subdomains too.
    options.allowlist = { " Mine.Example\t" };
    const ConversionResult result = convertOne(list, options);
    const std::string ads = R"(^[^:]+://+([^:/]+\.)?ads\.example[/:])";
    const std::string doc = R"(^[^:]+://+([^:/]+\.)?doc\.example[/:])";
    const std::string ok = R"(^[^:]+://+([^:/]+\.)?ok\.example[/:])";
    const std::string imp = R"(^[^:]+://+([^:/]+\.)?imp\.example[/:])";
    const std::vector<std::string> expected = {
        "block " + ads,
        "guard",
        "block " + doc + " document",
        R"(hide .generic unless ["*nogeneric.example"])",
        R"(hide .site if ["*example.com"])",
        "allow " + ok + " script",
        "block " + imp,
        R"(allow .* if ["*page.example"])",
        R"(allow .* if ["*mine.example"])",
    };
    EXPECT_EQ(outline(result, BlockerSlot::ads), expected);
    // Eight list lines, less the $generichide one, which turns into the unless condition of
    // .generic, plus the allowlist entry and the guard make 9.
    EXPECT_EQ(result.blockers.at(BlockerSlot::ads).ruleCount, 9);
}

TEST(BlockerAssemblyTest, ExceptionsReachEveryFileWithRules)
{
    // An ignore rule in Safari reaches only rules of its own content blocker. The exception from
    // the privacy list must therefore be copied into the ads and security files, or their blocks
    // would still apply to cdn.example.
    const std::vector<ConverterSource> sources = {
        source(BlockerSlot::ads, "||ads.example^"),
        source(BlockerSlot::privacy, "@@||cdn.example^$script"),
        source(BlockerSlot::security, "||bad.example^"),
    };
    const ConversionResult result = convert(sources, {});
    const std::string cdn = R"(allow ^[^:]+://+([^:/]+\.)?cdn\.example[/:] script)";
    // With no page-wide exception and no allowlist, the copied exception is the last rule of the
    // file.
    EXPECT_EQ(outline(result, BlockerSlot::ads).back(), cdn);
    EXPECT_EQ(outline(result, BlockerSlot::security).back(), cdn);
    // Only exceptions of its own: nothing to cancel there.
    EXPECT_EQ(result.blockers.at(BlockerSlot::privacy).json, emptyBlockerJSON());
}

TEST(BlockerAssemblyTest, DuplicatesPerSlot)
{
    // Duplicates are sought within a slot. The second ads source adds nothing, while the privacy
    // file keeps its own block of ads.example and also receives the image exception: block, guard
    // and exception again make 3.
    const std::vector<ConverterSource> sources = {
        source(BlockerSlot::ads, "||ads.example^\n@@||ok.example^$image"),
        source(BlockerSlot::ads, "||ads.example^\n@@||ok.example^$image"),
        source(BlockerSlot::privacy, "||ads.example^"),
    };
    const ConversionResult result = convert(sources, {});
    EXPECT_EQ(result.blockers.at(BlockerSlot::ads).ruleCount, 3); // block, guard, one exception
    EXPECT_EQ(result.blockers.at(BlockerSlot::privacy).ruleCount, 3);
}

TEST(BlockerAssemblyTest, BadfilterCancelsOnlyTheEqualRule)
{
    // The order of the domains is part of what makes two rules equal. The badfilter line names
    // x.com|y.com, so it cancels the first rule but not the second, which is why the surviving
    // rule lists y.com first. A badfilter line that matches no rule is ignored and not counted as
    // unsupported.
    const ConversionResult result = convertOne("||a.example^$domain=x.com|y.com\n"
                                               "||a.example^$domain=y.com|x.com\n"
                                               "||b.example^\n"
                                               "||a.example^$domain=x.com|y.com,badfilter\n"
                                               "||unknown.example^$badfilter\n");
    const std::string a = R"(block ^[^:]+://+([^:/]+\.)?a\.example[/:] if ["*y.com","*x.com"])";
    const std::string b = R"(block ^[^:]+://+([^:/]+\.)?b\.example[/:])";
    EXPECT_EQ(outline(result, BlockerSlot::ads), (std::vector<std::string> { a, b, "guard" }));
    EXPECT_EQ(result.unsupported, 0);
}

// A Safari trigger takes if-domain or unless-domain, not both, and that shapes several results
// here. For a.example and c.example without b.a.example, c.example stays in an if-domain rule,
// while a.example moves into the address pattern of a second rule, leaving unless-domain free for
// b.a.example. An exclusion that lies outside the included sites needs no such split and is simply
// left out.
TEST(BlockerAssemblyTest, ElementHidingExceptions)
{
    struct Case {
        const char* name;
        const char* list;
        std::vector<std::string> expected;
        std::int64_t unsupported;
    };
    // Hiding exceptions write no rule of their own; they change the sites of the rules they name.
    // In the :has() case, only real nesting is refused: header:HAS(.x) counts, as case does not
    // matter, and so does the x.example rule, giving 2. Two :has() side by side in a selector list
    // are kept, and so is ':has(:has(' inside a quoted attribute value.
    const Case cases[] = {
        { "an exception on one site narrows the generic rule",
          "##.ad\nshop.example#@#.ad", { "guard", R"(hide .ad unless ["*shop.example"])" }, 0 },
        { "exclusions: the rule's own, then the excepted sites sorted",
          "~own.example##.ad\nz.example#@#.ad\na.example#@#.ad",
          { "guard", R"(hide .ad unless ["*own.example","*a.example","*z.example"])" }, 0 },
        { "a site-specific rule whose sites are all excepted disappears uncounted",
          "a.example##.ad\na.example#@#.ad\n||x.example^", { R"(block ^[^:]+://+([^:/]+\.)?x\.example[/:])", "guard" }, 0 },
        { "a site-specific rule loses its excepted sites",
          "a.example,b.example##.ad\na.example#@#.ad", { "guard", R"(hide .ad if ["*b.example"])" }, 0 },
        { "a generic exception removes the selector everywhere",
          "##.ad\na.example##.ad\n#@#.ad\n##.other", { "guard", "hide .other" }, 0 },
        { "an excluded site outside the included ones changes nothing",
          "a.example,~b.example##.ad\n##.x", { "guard", "hide .x", R"(hide .ad if ["*a.example"])" }, 0 },
        { "an excluded subdomain splits its site off into a rule matching its pages by address",
          "a.example,c.example,~b.a.example##.ad",
          { "guard", R"(hide .ad if ["*c.example"])",
            R"(hide .ad ^[^:]+://+([^:/]+\.)?a\.example[/:] unless ["*b.a.example"])" }, 0 },
        // Page-level hiding exceptions are folded into the hiding rules they cancel.
        { "$generichide: its site leaves the generic rules, site-specific hiding stays",
          "@@||news.example^$generichide\n##.ad\n~shop.example##.x\nnews.example##.s",
          { "guard", R"(hide .ad unless ["*news.example"])", R"(hide .x unless ["*shop.example","*news.example"])",
            R"(hide .s if ["*news.example"])" }, 0 },
        { "$elemhide: its site leaves generic and site-specific rules",
          "##.ad\nnews.example,blog.example##.s\n@@||news.example^$ehide",
          { "guard", R"(hide .ad unless ["*news.example"])", R"(hide .s if ["*blog.example"])" }, 0 },
        { "$specifichide on a subdomain splits its site off; generic hiding stays",
          "##.g\nnews.example##.s\n@@||sub.news.example^$specifichide\n@@$ghide,domain=a.example|b.example",
          { "guard", R"(hide .g unless ["*a.example","*b.example"])",
            R"(hide .s ^[^:]+://+([^:/]+\.)?news\.example[/:] unless ["*sub.news.example"])" }, 0 },
        { "a hiding exception that names pages by path is unsupported",
          "##.g\n@@||news.example/story$generichide", { "guard", "hide .g" }, 1 },
        { "sites that cannot be converted are unsupported",
          "a*b.example##.ad\n##.x", { "guard", "hide .x" }, 1 },
        { "a :has() inside a :has() is refused, so it cannot take its batch down with it",
          "##.a\n##article:has(header:HAS(.x))\n##div:has(> p), div:has(> span)\n##a[title=':has(:has('], b:has(c)\n"
          "x.example##div:has(> div:has(> .ad))",
          { "guard", "hide .a, div:has(> p), div:has(> span), a[title=':has(:has('], b:has(c)" }, 2 },
        { "exclusions that cannot be converted: counted once, and the selector stays used",
          "~a*b.example##.ad\n##.ad\n##.x", { "guard", "hide .x" }, 1 },
    };
    for (const Case& c : cases) {
        // Each list is converted alone with default options, so neither the rules nor the
        // unsupported count carry over from one case to the next.
        const ConversionResult result = convertOne(c.list);
        EXPECT_EQ(outline(result, BlockerSlot::ads), c.expected) << c.name;
        EXPECT_EQ(result.unsupported, c.unsupported) << c.name;
    }
}

TEST(BlockerAssemblyTest, SelectorBatches)
{
    const std::vector<std::string> selectors = { "a", "b", "c", "d", "e" };
    // Five selectors in runs of 2 give 2, 2 and 1: the last run is shorter and nothing is padded
    // or lost.
    const auto runs = selectorBatches(2, selectors);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2].size(), 1u);
    EXPECT_EQ(runs[2][0], "e");
    // A size of zero or below gives no runs at all, and so does an empty input; a size above the
    // number of selectors gives a single run.
    EXPECT_TRUE(selectorBatches(0, selectors).empty());
    EXPECT_TRUE(selectorBatches(-3, selectors).empty());
    EXPECT_TRUE(selectorBatches(5, std::vector<std::string> {}).empty());
    EXPECT_EQ(selectorBatches(100, selectors).size(), 1u);

    // Same sites in another order share one group that keeps the first order.
    ConverterOptions options;
    options.selectorBatchSize = 2;
    // The first line fixes the order b.example, a.example for the group, and the next two join it
    // although they name the sites the other way round. The fourth repeats .x and adds nothing.
    // The group therefore holds .x, .y and .z, cut at 2 into two rules; the generic selectors form
    // their own group and come first.
    const ConversionResult grouped = convertOne("b.example,a.example##.x\n"
                                                "a.example,b.example##.y\n"
                                                "a.example,b.example##.z\n"
                                                "b.example,a.example##.x\n"
                                                "##.g1\n##.g2\n##.g3\n",
                                                options);
    EXPECT_EQ(outline(grouped, BlockerSlot::ads),
              (std::vector<std::string> { "guard", "hide .g1, .g2", "hide .g3",
                                          R"(hide .x, .y if ["*b.example","*a.example"])",
                                          R"(hide .z if ["*b.example","*a.example"])" }));

    // No batches at all: only the rules with exclusions remain.
    options.selectorBatchSize = 0;
    // .g and .s would go into batches and vanish with them; .u has an excluded site and gets a
    // rule to itself.
    const ConversionResult none = convertOne("##.g\n~a.example##.u\nb.example##.s", options);
    EXPECT_EQ(outline(none, BlockerSlot::ads),
              (std::vector<std::string> { "guard", R"(hide .u unless ["*a.example"])" }));

    // Invalid selectors are never written.
    options.selectorBatchSize = 100;
    // In CSS one invalid selector spoils the whole comma-separated list, so .bad in the same batch
    // would stop .good from hiding as well.
    options.invalidSelectors = { ".bad" };
    EXPECT_EQ(outline(convertOne("##.bad\n##.good", options), BlockerSlot::ads),
              (std::vector<std::string> { "guard", "hide .good" }));
}

TEST(BlockerAssemblyTest, Budget)
{
    // Gives 3 exceptions and 10 rules that the limit may drop: 5 blocks, 4 document blocks and 1
    // hiding rule.
    std::string list = "@@||e1.example^$script\n@@||e2.example^$image\n@@||e3.example^$font\n";
    for (int i = 0; i < 5; ++i)
        list += "||b" + std::to_string(i) + ".example^\n";
    for (int i = 0; i < 4; ++i)
        list += "||d" + std::to_string(i) + ".example^$document\n";
    list += "##.hidden\n";

    ConverterOptions options;
    // The guard and the 3 exceptions take 4 of the 10 places first. Of the 6 left, the plain
    // blocks take 5 and d0 the last one, so d1 to d3 and the hiding rule are dropped.
    options.maxRulesPerBlocker = 10;
    ConversionResult result = convertOne(list, options);
    const BlockerOutput& output = result.blockers.at(BlockerSlot::ads);
    EXPECT_EQ(output.droppedForLimit, 4); // three document blocks and the hiding rule
    EXPECT_EQ(output.ruleCount, 10);
    const std::vector<std::string> words = outline(result, BlockerSlot::ads);
    // Places 0 to 4 are the plain blocks and 5 is the guard, which puts the one remaining document
    // block at 6.
    EXPECT_EQ(words[6], "block ^[^:]+://+([^:/]+\\.)?d0\\.example[/:] document");

    // The fixed rules alone fill the file: every list rule is dropped.
    options.maxRulesPerBlocker = 2;
    // Half of the six entries yield no rule: the empty one, the one with a slash and the one of
    // 254 characters, above the 253 a host name may have. The name with accents is kept in its
    // ASCII form. The guard, three exceptions and three allowed sites are not cut, so the file
    // holds 7 rules despite a limit of 2.
    options.allowlist = { "a.example", "b.example", "", "bad/site", std::string(254, 'a'), "\xC3\xA9t\xC3\xA9.fr" };
    result = convertOne(list, options);
    EXPECT_EQ(result.blockers.at(BlockerSlot::ads).droppedForLimit, 10);
    EXPECT_EQ(outline(result, BlockerSlot::ads),
              (std::vector<std::string> {
                  "guard", "allow ^[^:]+://+([^:/]+\\.)?e1\\.example[/:] script",
                  "allow ^[^:]+://+([^:/]+\\.)?e2\\.example[/:] image",
                  "allow ^[^:]+://+([^:/]+\\.)?e3\\.example[/:] font", R"(allow .* if ["*a.example"])",
                  R"(allow .* if ["*b.example"])", R"(allow .* if ["*xn--t-9fab.fr"])" }));
}

// The limit is applied while converting, with the same outcome as keeping
// every rule and cutting at the end: rules that come first but rank lower are
// let go as higher ones arrive, and a rule written twice is dropped once.
TEST(BlockerAssemblyTest, TheLimitIsAppliedWhileConverting)
{
    // The document blocks come first in the text but rank below the plain blocks, so they have to
    // give up their places as the b rules arrive. The second copies of b0 to b5 and the late
    // repeat of d0 check that a rule already seen, kept or dropped, is not counted again.
    std::string list;
    for (int i = 0; i < 4; ++i)
        list += "||d" + std::to_string(i) + ".example^$document\n";
    for (int i = 0; i < 6; ++i)
        list += "||b" + std::to_string(i) + ".example^\n||b" + std::to_string(i) + ".example^\n";
    list += "||d0.example^$document\n";
    ConverterOptions options;
    // The guard takes one of the 6 places, leaving 5 for b0 to b4. Of 17 lines only 10 are
    // distinct, so 5 are dropped.
    options.maxRulesPerBlocker = 6;
    const ConversionResult result = convertOne(list, options);
    const BlockerOutput& output = result.blockers.at(BlockerSlot::ads);
    EXPECT_EQ(output.droppedForLimit, 5); // b5 and the four document blocks
    EXPECT_EQ(outline(result, BlockerSlot::ads),
              (std::vector<std::string> { "block ^[^:]+://+([^:/]+\\.)?b0\\.example[/:]",
                  "block ^[^:]+://+([^:/]+\\.)?b1\\.example[/:]", "block ^[^:]+://+([^:/]+\\.)?b2\\.example[/:]",
                  "block ^[^:]+://+([^:/]+\\.)?b3\\.example[/:]", "block ^[^:]+://+([^:/]+\\.)?b4\\.example[/:]",
                  "guard" }));
}

TEST(BlockerAssemblyTest, UnsupportedCount)
{
    // Counted: unexpressible network rules and hiding rules with both site lists.
    // Not counted: badfilter rules, exceptions, duplicates, rules that yield nothing.
    const ConversionResult result = convertOne("/a{2}/\n"
                                               "ad\n"
                                               "||x.example^$badfilter\n"
                                               "@@||p.example^$popup\n"
                                               "||y.example^\n||y.example^\n"
                                               "@@||q.example^$domain=a.example|~b.a.example\n"
                                               "a.example#@#.q\n");
    EXPECT_EQ(result.unsupported, 3);
}

TEST(BlockerAssemblyTest, HugeSitesAreUnsupportedNotStalled)
{
    // 128 KB of distinct non-ASCII characters in one site name: encoding it
    // would take seconds, refusing it takes microseconds.
    std::string site;
    // Writes the three-byte UTF-8 form by hand from the top 4, middle 6 and low 6 bits: U+4E00
    // becomes E4 B8 80. That form ends at U+FFFF, which allows about 136 KB from this starting
    // point, so the size here cannot grow much without adding the four-byte form.
    for (char32_t c = 0x4E00; site.size() < 128 * 1024; ++c) {
        site += static_cast<char>(0xE0 | (c >> 12));
        site += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        site += static_cast<char>(0x80 | (c & 0x3F));
    }
    // The name is used once in a network rule's domain option and once as the site of a hiding
    // rule. Each use makes its rule unsupported, hence 2, and .x shows that the rest of the list
    // is still converted.
    const ConversionResult result = convertOne("||ads.example^$domain=" + site + ".com\n" + site + ".com##.ad\n##.x");
    EXPECT_EQ(result.unsupported, 2);
    EXPECT_EQ(outline(result, BlockerSlot::ads), (std::vector<std::string> { "guard", "hide .x" }));
}
