/*
 * Checks how one filter list line becomes a network rule or a skip reason, from comments and hosts
 * lines to patterns, regular expressions and options. The table tests send each line through
 * RuleParser::parse and compare the whole outcome, so a field set by mistake fails just like one
 * left out. Other tests call smaller steps directly, such as finding the end of an expression or
 * applying one option, where an edge case would be hard to see through a full line. The last test
 * covers anchoredHost, which takes the host out of a pattern.
 */
#include "core/compiler/RuleParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ovelix {
namespace {

// Builds the expected rule from a pattern and the changes made by set. Fields that set leaves
// alone keep their defaults, so an entry without it also states that parsing touched nothing else.
NetworkRule rule(std::string pattern, const std::function<void(NetworkRule&)>& set = {})
{
    NetworkRule r(std::move(pattern));
    // Calling an empty std::function throws std::bad_function_call, and the default argument is
    // empty.
    if (set)
        set(r);
    return r;
}

ParseOutcome skipped(SkipReason reason) { return ParseOutcome::skipped(reason); }

// The line is a std::string because some cases are put together at run time, such as hosts of 253
// and 254 characters.
struct LineCase {
    const char* name;
    std::string line;
    ParseOutcome expected;
};

// The name is printed with the line because tabs, odd spaces and very long hosts are hard to tell
// apart in a failure message.
void expectOutcomes(const std::vector<LineCase>& cases)
{
    for (const LineCase& c : cases)
        EXPECT_EQ(RuleParser::parse(c.line), c.expected) << c.name << ": \"" << c.line << '"';
}

TEST(RuleParser, CommentsAndEmptyLines)
{
    // Empty lines share the comment reason. The third case is U+00A0 and U+3000 in UTF-8, so
    // trimming must know more than ASCII spaces. A single "#" at the start makes a comment, while
    // "##" starts a hiding rule.
    expectOutcomes({
        { "empty", "", skipped(SkipReason::comment) },
        { "spaces and tabs", "  \t ", skipped(SkipReason::comment) },
        { "Unicode spaces", "\xC2\xA0\xE3\x80\x80", skipped(SkipReason::comment) },
        { "bang", "! a comment", skipped(SkipReason::comment) },
        { "bang after spaces", "   !x", skipped(SkipReason::comment) },
        { "section header", "[Adblock Plus 2.0]", skipped(SkipReason::comment) },
        { "hosts comment", "# a comment", skipped(SkipReason::comment) },
        { "hash then word", "#banner", skipped(SkipReason::comment) },
    });
}

TEST(RuleParser, HostsLines)
{
    // The first name after the address becomes "||name^", and further names are dropped. Names for
    // the local machine and single labels are skipped as comments, since they are normal in such
    // lists, while a bad character or length is invalid. The limit counts the whole host: 249
    // letters and ".com" make 253 and pass, and 250 letters make 254 and fail.
    expectOutcomes({
        { "0.0.0.0", "0.0.0.0 ads.example.com", rule("||ads.example.com^") },
        { "127.0.0.1 with trailing comment", "127.0.0.1 ads.example.com # tracker", rule("||ads.example.com^") },
        { "::1", "::1 ads.example.com", rule("||ads.example.com^") },
        { ":: and tabs between names", ":: \tads.example.com\tother.example.com", rule("||ads.example.com^") },
        { "two names: first only", "0.0.0.0 a.example b.example", rule("||a.example^") },
        { "upper case is lowered", "0.0.0.0 Ads.EXAMPLE.com", rule("||ads.example.com^") },
        { "localhost", "127.0.0.1 localhost", skipped(SkipReason::comment) },
        { "localhost.localdomain", "127.0.0.1 localhost.localdomain", skipped(SkipReason::comment) },
        { "local", "::1 local", skipped(SkipReason::comment) },
        { "broadcasthost", "0.0.0.0 broadcasthost", skipped(SkipReason::comment) },
        { "0.0.0.0 as host", "0.0.0.0 0.0.0.0", skipped(SkipReason::comment) },
        { "LOCALHOST in capitals", "127.0.0.1 LOCALHOST", skipped(SkipReason::comment) },
        { "host is a comment", "0.0.0.0 #blocked", skipped(SkipReason::comment) },
        { "single label", "0.0.0.0 intranet", skipped(SkipReason::comment) },
        { "invalid character", "0.0.0.0 ads.exa$mple.com", skipped(SkipReason::invalid) },
        { "253 characters", "0.0.0.0 " + std::string(249, 'a') + ".com", rule("||" + std::string(249, 'a') + ".com^") },
        { "254 characters", "0.0.0.0 " + std::string(250, 'a') + ".com", skipped(SkipReason::invalid) },
    });
}

// A line that is only a host name or an address means that host, as the
// lists of hosts that use this form mean it, not any address holding the text.
TEST(RuleParser, BareHostLinesMeanTheHost)
{
    // A bare host needs at least two labels, without underscores, empty labels or a hyphen at the
    // edge; "1.2.3" fails as an address because it lacks a fourth number. The literal for the
    // non-ASCII host is in two pieces because a hex escape takes in all hex digits that follow,
    // and the "c" of "cher" is one.
    expectOutcomes({
        { "host name", "t27host.test", rule("||t27host.test^") },
        { "address", "1.1.104.12", rule("||1.1.104.12^") },
        { "hyphen inside a label", "ads-1.cdn.example", rule("||ads-1.cdn.example^") },
        { "non-ASCII host", "b\xC3\xBC" "cher.de", rule("||xn--bcher-kva.de^") },
        // Not host names: they stay substrings.
        { "leading hyphen", "-728.90.", rule("-728.90.") },
        { "path", "ads.example/x", rule("ads.example/x") },
        { "single label", "adserver", rule("adserver") },
        { "three numbers", "1.2.3", rule("1.2.3") },
        { "underscore", "ad_1.example", rule("ad_1.example") },
        { "empty label", "ads..example", rule("ads..example") },
    });
    // With options or as an exception the text keeps its meaning as a pattern.
    const ParseOutcome withOptions = RuleParser::parse("ads.example$script");
    // A skipped line has no rule, so the test stops here before following a null pointer. The
    // expected pattern is the plain text, without the "||" and "^" that the bare line would get.
    ASSERT_NE(withOptions.rule(), nullptr);
    EXPECT_EQ(withOptions.rule()->network()->pattern, "ads.example");
    const ParseOutcome exception = RuleParser::parse("@@ads.example");
    ASSERT_NE(exception.rule(), nullptr);
    EXPECT_EQ(exception.rule()->network()->pattern, "ads.example");
}

TEST(RuleParser, AddressFollowedByTabIsNotAHostsLine)
{
    // Parsed as a network rule, whose pattern then holds no space.
    EXPECT_EQ(RuleParser::parseHostsLine("0.0.0.0\tads.example.com"), std::nullopt);
    // The tab stays in the pattern and does not count as the space that makes a pattern invalid.
    // In a hosts line, tabs may separate names only once a space has followed the address.
    EXPECT_EQ(RuleParser::parse("0.0.0.0\tads.example.com"), ParseOutcome(rule("0.0.0.0\tads.example.com")));
}

// Content blockers take only ASCII hosts; a hosts line is converted like a
// rule line, not kept in a form the converter must drop.
TEST(RuleParser, HostsLineWithNonASCIIHostIsConverted)
{
    // The length is checked on the ASCII form. The second host has 245 + 2 + 4 = 251 characters
    // and would fit, but "xn--", the letters, a hyphen and ".com" already make 4 + 245 + 1 + 4 =
    // 254 before the encoded part is added.
    expectOutcomes({
        { "IDN host", "0.0.0.0 M\xC3\x9CNCHEN.de", rule("||xn--mnchen-3ya.de^") },
        { "ASCII form longer than 253", "0.0.0.0 " + std::string(245, 'a') + "\xC3\xBC\xC3\xBC.com",
            skipped(SkipReason::invalid) },
    });
}

TEST(RuleParser, NetworkPatternsAndRegularExpressions)
{
    // Options are judged before spaces, so "x y$csp=x" gives unsupportedOption and "x y$image"
    // gives invalid. After the closing slash of an expression, "$" starts the options whatever
    // follows; in a plain pattern the text after it must look like options, so "/ad$300x250" stays
    // whole. The last such "$" counts: "||a.com/$x$image" keeps "||a.com/$x". Of the non-ASCII
    // patterns here, only an anchored host can be encoded, and it gains a "^" if it had none.
    expectOutcomes({
        { "plain", "||ads.example.com^", rule("||ads.example.com^") },
        { "exception", "@@||ads.example.com^", rule("||ads.example.com^", [](auto& r) { r.isException = true; }) },
        { "regex", "/banner\\d+/", rule("banner\\d+", [](auto& r) { r.isRegex = true; }) },
        { "exception regex with options", "@@/ads?/$script,domain=a.com",
            rule("ads?", [](auto& r) {
                // The expected pattern is "ads?" without its slashes; isRegex alone records that
                // they were there.
                r.isException = r.isRegex = true;
                r.types.insert(ResourceType::script);
                r.ifDomains = { "a.com" };
            }) },
        { "regex options skip the looks-like test", "/ads/$~3x", skipped(SkipReason::unsupportedOption) },
        { "two slashes: empty regex", "//", rule("", [](auto& r) { r.isRegex = true; }) },
        { "one slash is a pattern", "/", rule("/") },
        { "slash inside is no regex end", "/ads/banner", rule("/ads/banner") },
        { "dollar then digit stays in the pattern", "/ad$300x250", rule("/ad$300x250") },
        { "dollar then slash stays in the pattern", "||a.com/x$/y", rule("||a.com/x$/y") },
        { "last dollar separates the options", "||a.com/$x$image", rule("||a.com/$x", [](auto& r) { r.types.insert(ResourceType::image); }) },
        { "space in pattern", "||a.com/x y", skipped(SkipReason::invalid) },
        { "space in regex", "/a b/", skipped(SkipReason::invalid) },
        { "unsupported option before the space test", "||a.com/x y$csp=x", skipped(SkipReason::unsupportedOption) },
        { "space with supported options", "||a.com/x y$image", skipped(SkipReason::invalid) },
        { "non-ASCII anchored host", "||m\xC3\xBCnchen.de^$image",
            rule("||xn--mnchen-3ya.de^", [](auto& r) { r.types.insert(ResourceType::image); }) },
        { "non-ASCII anchored host gains the caret", "||M\xC3\x9CNCHEN.de", rule("||xn--mnchen-3ya.de^") },
        { "non-ASCII path", "||a.com/m\xC3\xBCnchen", skipped(SkipReason::invalid) },
        { "non-ASCII regex", "/m\xC3\xBCnchen/", skipped(SkipReason::invalid) },
        { "non-ASCII unanchored", "m\xC3\xBCnchen.de^", skipped(SkipReason::invalid) },
    });
}

// A line that begins and ends with "/" may be a pattern whose last option
// value ends with "/": read as one expression, it would block everything.
TEST(RuleParser, OptionsWhoseLastValueEndsWithASlash)
{
    // What follows a "$" inside such a line counts as options only if the names are known ones,
    // including names that are known but unsupported. "/a$script,bogus=x/" therefore stays one
    // expression because of a single unknown name, while "header=" is known and leads to a skip. A
    // comma in a value, as in "\d{2,3}", must not turn the rest of that value into an unknown name
    // that changes this choice.
    expectOutcomes({
        { "unsupported option value ends the line",
            "/_static/delivery.js?nonce=$script,1p,header=server:/^openresty\\//", skipped(SkipReason::unsupportedOption) },
        { "expression, then options ending with a slash",
            "/^https?:\\/\\/[a-z]{8,15}\\.com\\/$/$xhr,3p,to=com,method=head,header=x:/Y/",
            skipped(SkipReason::unsupportedOption) },
        { "exception with a replace value", "@@/x/$replace=/a$b/c/", skipped(SkipReason::unsupportedOption) },
        { "a skipped option's value may hold commas", "/x\\d+$/$script,1p,ipaddress=/^1\\.\\d{2,3}$/",
            skipped(SkipReason::unsupportedOption) },
        { "supported options only: the pattern keeps them", "/ads/x.js$script,domain=a.com|b.com/",
            rule("/ads/x.js", [](auto& r) {
                // The final slash belongs to the last option value, so it ends up in "b.com/" and
                // not in the pattern.
                r.types.insert(ResourceType::script);
                r.ifDomains = { "a.com", "b.com/" };
            }) },
        { "the part before the options may itself be an expression", "/ads\\d/$image,third-party,redirect=1x1.gif/",
            rule("ads\\d", [](auto& r) {
                // The redirect option is accepted on a blocking rule but leaves nothing in it, so
                // only the type and the party are expected.
                r.isRegex = true;
                r.types.insert(ResourceType::image);
                r.thirdParty = true;
            }) },
        { "anchor at the end of an expression", "/ads\\.js$/", rule("ads\\.js$", [](auto& r) { r.isRegex = true; }) },
        { "anchor followed by options", "/^https?:\\/\\/x\\.com\\/$/$script",
            rule("^https?:\\/\\/x\\.com\\/$", [](auto& r) {
                // The first "$" is the anchor inside the expression. The slash after it closes the
                // expression, and the second "$" starts the options.
                r.isRegex = true;
                r.types.insert(ResourceType::script);
            }) },
        { "unknown names after a dollar keep the expression", "/a$foo,bar/", rule("a$foo,bar", [](auto& r) { r.isRegex = true; }) },
        { "one unknown name keeps the expression", "/a$script,bogus=x/", rule("a$script,bogus=x", [](auto& r) { r.isRegex = true; }) },
    });
}

// Encoding time grows with the square of a label's length; a host longer
// than any host name is refused before it is encoded.
TEST(RuleParser, OverlongNonASCIIHostsAreRefusedBeforeEncoding)
{
    // Each turn adds three bytes, so the label holds 180000 bytes, far over the limit of 253
    // however length is counted.
    std::string longHost;
    for (char32_t c = 0x4E00; c < 0x4E00 + 60000; ++c) {
        longHost += static_cast<char>(0xE0 | (c >> 12));
        longHost += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        longHost += static_cast<char>(0x80 | (c & 0x3F));
    }
    longHost += ".com";
    // The same host goes in both ways, as an anchored pattern and as a hosts line, because each
    // way must refuse it.
    EXPECT_EQ(RuleParser::parse("||" + longHost + "^"), skipped(SkipReason::invalid));
    EXPECT_EQ(RuleParser::parse("0.0.0.0 " + longHost), skipped(SkipReason::invalid));
    // 253 scalar values are still encoded.
    const std::string longest = std::string(244, 'a') + "\xC3\xBC.com\xC3\xBC";
    // Only the kind of outcome is checked. The ASCII form of this host is longer than 253
    // characters, yet an anchored pattern is still accepted; a hosts line is also measured after
    // encoding.
    EXPECT_TRUE(RuleParser::parse("||" + longest + "^").isRule());
}

TEST(RuleParser, RegexEnd)
{
    // The result is the index of the last slash, other than the opening one, that ends the text or
    // stands right before a "$". In "/a/$b/$c" the slashes at 2 and 5 both qualify and 5 wins. In
    // "/a/b" the second slash is followed by "b", so there is no end. For "/a/b/$x/" the answer is
    // 7, so a caller must still decide whether that last slash belongs to an option value.
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        { "/", std::nullopt },       { "//", 1 },           { "/a/", 2 },
        { "/a/$x", 2 },              { "/a/b", std::nullopt }, { "/a/b/$x/", 7 },
        { "/a$/$x", 3 },             { "/a/$b/$c", 5 },     { "/$", std::nullopt },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(RuleParser::regexEnd(text), expected) << text;
}

TEST(RuleParser, LooksLikeOptions)
{
    // After an optional "~", a name starts with a letter or "_" and goes on with letters, digits,
    // "_" or "-". Text after "=" is not checked, so "domain=anything goes/here" passes. "3p" and
    // "1p" are let through as whole names in either letter case, which is why "3px" still fails. A
    // wrong yes would cut the end off a pattern such as "/banner$300x250".
    const std::pair<const char*, bool> cases[] = {
        { "", false },
        { "script", true },
        { "~script", true },
        { "_", true },
        { "third-party,image", true },
        { "domain=a.com|b.com", true },
        { "domain=anything goes/here", true },
        { "\xC3\xA9t\xC3\xA9", true },       // letters of any script
        { "a\xD9\xA3", true },               // a number character after the first
        { "300x250", false },
        { "/path", false },
        { "-script", false },
        { "scr ipt", false },
        { "scr.ipt", false },
        { "3p", true },
        { "1p", true },
        { "3P", true },
        { "3p,image", true },
        { "1p,~third-party", true },
        { "3px", false },
        { "3", false },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(RuleParser::looksLikeOptions(text), expected) << '"' << text << '"';
}

// "$3p" and "$1p" as the first option are read as options, not as patterns
// that match nothing.
TEST(RuleParser, PartyShorthandAsFirstOption)
{
    // "$1p" sets thirdParty to false, which differs from leaving it unset: unset is what a rule
    // without a party option has.
    expectOutcomes({
        { "3p", "||tracker.example^$3p", rule("||tracker.example^", [](auto& r) { r.thirdParty = true; }) },
        { "1p with more options", "@@||a.com/x.js$1p,script",
            rule("||a.com/x.js", [](auto& r) {
                r.isException = true;
                r.thirdParty = false;
                r.types.insert(ResourceType::script);
            }) },
        { "banner size stays a pattern", "/banner$300x250", rule("/banner$300x250") },
    });
}

TEST(RuleParser, SplitOptions)
{
    using Pieces = std::vector<std::string_view>;
    // Empty pieces are kept at the start and in the middle but dropped at the end, so "a," gives
    // one piece and the empty text gives none. A backslash keeps its comma from splitting and
    // stays in the piece. The pieces are views, so the text that was split must outlive them; the
    // literals here do.
    EXPECT_EQ(RuleParser::splitOptions("a,b"), (Pieces { "a", "b" }));
    EXPECT_EQ(RuleParser::splitOptions("a,,b"), (Pieces { "a", "", "b" }));
    EXPECT_EQ(RuleParser::splitOptions("a,"), (Pieces { "a" }));
    EXPECT_EQ(RuleParser::splitOptions(",a"), (Pieces { "", "a" }));
    EXPECT_EQ(RuleParser::splitOptions("x=a\\,b,c"), (Pieces { "x=a\\,b", "c" }));
    EXPECT_EQ(RuleParser::splitOptions(""), Pieces {});
}

// One option applied to a blocking rule or an exception. effect makes the same change on the
// expected rule and may be empty when supported is false, as it is not called then.
struct OptionCase {
    const char* option;
    bool exception;
    bool supported;
    std::function<void(NetworkRule&)> effect;
};

TEST(RuleParser, OptionTable)
{
    // The inner lambda copies t. A reference would dangle, because the parameter is gone once the
    // outer lambda returns.
    const auto type = [](ResourceType t) { return [t](NetworkRule& r) { r.types.insert(t); }; };
    const auto negatedType = [](ResourceType t) { return [t](NetworkRule& r) { r.negatedTypes.insert(t); }; };
    // Stands for an option that is accepted and changes nothing, unlike {}, which marks a refused
    // option and must not be called.
    const std::function<void(NetworkRule&)> nothing = [](NetworkRule&) {};
    // A "~" does not simply reverse an option. "~document" and "~popup" are accepted without
    // effect, "~all" and "~match-case" do the same as the plain names, and "~subdocument" puts
    // document into negatedTypes. The kind of rule also counts: elemhide, generichide and
    // specifichide are refused on a blocking rule, while redirect and mp4 are refused on an
    // exception.
    const std::vector<OptionCase> cases = {
        { "script", false, true, type(ResourceType::script) },
        { "~script", false, true, negatedType(ResourceType::script) },
        { "image", false, true, type(ResourceType::image) },
        { "~image", false, true, negatedType(ResourceType::image) },
        { "stylesheet", false, true, type(ResourceType::styleSheet) },
        { "css", false, true, type(ResourceType::styleSheet) },
        { "font", false, true, type(ResourceType::font) },
        { "media", false, true, type(ResourceType::media) },
        { "xmlhttprequest", false, true, type(ResourceType::fetch) },
        { "xhr", false, true, type(ResourceType::fetch) },
        { "~xhr", false, true, negatedType(ResourceType::fetch) },
        { "websocket", false, true, type(ResourceType::websocket) },
        { "ping", false, true, type(ResourceType::ping) },
        { "beacon", false, true, type(ResourceType::ping) },
        { "other", false, true, type(ResourceType::other) },
        { "object", false, true, type(ResourceType::other) },
        { "object-subrequest", false, true, type(ResourceType::other) },
        { "subdocument", false, true, [](NetworkRule& r) { r.subdocument = true; } },
        { "frame", false, true, [](NetworkRule& r) { r.subdocument = true; } },
        { "~subdocument", false, true, negatedType(ResourceType::document) },
        { "~frame", false, true, negatedType(ResourceType::document) },
        { "document", false, true, [](NetworkRule& r) { r.document = true; } },
        { "doc", false, true, [](NetworkRule& r) { r.document = true; } },
        { "~document", false, true, nothing },
        { "popup", false, true, [](NetworkRule& r) { r.popup = true; } },
        { "~popup", false, true, nothing },
        { "all", false, true, [](NetworkRule& r) { r.all = true; } },
        { "~all", false, true, [](NetworkRule& r) { r.all = true; } },
        { "third-party", false, true, [](NetworkRule& r) { r.thirdParty = true; } },
        { "3p", false, true, [](NetworkRule& r) { r.thirdParty = true; } },
        { "strict3p", false, true, [](NetworkRule& r) { r.thirdParty = true; } },
        { "~third-party", false, true, [](NetworkRule& r) { r.thirdParty = false; } },
        { "first-party", false, true, [](NetworkRule& r) { r.thirdParty = false; } },
        { "1p", false, true, [](NetworkRule& r) { r.thirdParty = false; } },
        { "strict1p", false, true, [](NetworkRule& r) { r.thirdParty = false; } },
        { "~first-party", false, true, [](NetworkRule& r) { r.thirdParty = true; } },
        { "match-case", false, true, [](NetworkRule& r) { r.matchCase = true; } },
        { "~match-case", false, true, [](NetworkRule& r) { r.matchCase = true; } },
        { "important", false, true, [](NetworkRule& r) { r.important = true; } },
        { "badfilter", false, true, [](NetworkRule& r) { r.badfilter = true; } },
        { "elemhide", false, false, {} },
        { "elemhide", true, true, [](NetworkRule& r) { r.elemhide = true; } },
        { "ehide", true, true, [](NetworkRule& r) { r.elemhide = true; } },
        { "generichide", false, false, {} },
        { "ghide", true, true, [](NetworkRule& r) { r.generichide = true; } },
        { "specifichide", false, false, {} },
        { "specifichide", true, true, [](NetworkRule& r) { r.specifichide = true; } },
        { "shide", true, true, [](NetworkRule& r) { r.specifichide = true; } },
        { "redirect=noopjs", false, true, nothing },
        { "redirect=noopjs", true, false, {} },
        { "rewrite=abp-resource:x", false, true, nothing },
        { "empty", false, true, nothing },
        { "mp4", true, false, {} },
        { "_", false, true, nothing },
        { "", false, true, nothing },
        { "~", false, true, nothing },
        // Names are lower-cased, not trimmed; values are ignored by all but domain lists.
        { "SCRIPT", false, true, type(ResourceType::script) },
        { "Third-Party", false, true, [](NetworkRule& r) { r.thirdParty = true; } },
        { "image=whatever", false, true, type(ResourceType::image) },
        { " script", false, false, {} },
        { "csp=default-src 'self'", false, false, {} },
        { "removeparam=utm_source", false, false, {} },
        { "redirect-rule=noopjs", false, false, {} },
        { "to=com", false, false, {} },
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(std::string(c.option) + (c.exception ? " on an exception" : ""));
        NetworkRule actual("x");
        // The flag must be set before the call, because applyOption reads it to choose between
        // support and refusal. The same "elemhide" gives false without it and true with it.
        actual.isException = c.exception;
        EXPECT_EQ(RuleParser::applyOption(c.option, actual), c.supported);
        // For a refused option only the return value is checked, so these cases promise nothing
        // about the state of the rule afterwards.
        if (c.supported) {
            NetworkRule expected("x");
            expected.isException = c.exception;
            c.effect(expected);
            // Comparing whole rules also catches an option that sets a second field by mistake.
            EXPECT_EQ(actual, expected);
        }
    }
}

TEST(RuleParser, OptionNamesUseTheUnicodeLowerCaseMapping)
{
    // The Kelvin sign lower-cases to "k".
    NetworkRule actual("x");
    // Lowering only ASCII letters would leave the sign in place and the name unknown. The literal
    // is split because the "E" after the escape is a hex digit and would be read as part of it.
    EXPECT_TRUE(RuleParser::applyOption("WEBSOC\xE2\x84\xAA" "ET", actual));
    EXPECT_TRUE(actual.types.contains(ResourceType::websocket));
}

TEST(RuleParser, DomainOptions)
{
    // Values are split at "|" and lower-cased but not trimmed. Empty entries drop out, so
    // "domain=|" gives a rule without domains, while "domain=" and "domain" have no value at all
    // and are refused. A lone "~" does leave an entry, the empty name in unlessDomains. One
    // regular expression among the entries skips the whole rule, since dropping just that entry
    // would change where the rule applies.
    expectOutcomes({
        { "if and unless", "||a.com^$domain=B.com|~C.com|d.com",
            rule("||a.com^", [](auto& r) {
                // A "~" covers only its own entry: d.com comes after the excluded c.com and still
                // goes to ifDomains.
                r.ifDomains = { "b.com", "d.com" };
                r.unlessDomains = { "c.com" };
            }) },
        { "from and domain append", "||a.com^$from=b.com,domain=c.com",
            rule("||a.com^", [](auto& r) { r.ifDomains = { "b.com", "c.com" }; }) },
        { "negated option keeps its entries", "||a.com^$~domain=b.com",
            rule("||a.com^", [](auto& r) { r.ifDomains = { "b.com" }; }) },
        { "only a bar", "||a.com^$domain=|", rule("||a.com^") },
        { "a tilde alone", "||a.com^$domain=~", rule("||a.com^", [](auto& r) { r.unlessDomains = { "" }; }) },
        { "not trimmed", "||a.com^$domain= b.com", rule("||a.com^", [](auto& r) { r.ifDomains = { " b.com" }; }) },
        { "no value", "||a.com^$domain", skipped(SkipReason::unsupportedOption) },
        { "empty value", "||a.com^$domain=", skipped(SkipReason::unsupportedOption) },
        { "regex domain", "||a.com^$domain=b.com|/c\\.com/", skipped(SkipReason::unsupportedOption) },
        { "negated regex domain", "||a.com^$domain=~/c/", skipped(SkipReason::unsupportedOption) },
    });
}

TEST(RuleParser, OptionsAccumulateAndTheFirstUnsupportedOneSkips)
{
    // Options are applied from left to right to one rule. Types add up, but a single-valued field
    // keeps the last value, so "third-party,~third-party" ends as false. One unsupported option
    // discards the whole line, including options already accepted before it.
    expectOutcomes({
        { "later option overrides", "||a.com^$third-party,~third-party",
            rule("||a.com^", [](auto& r) { r.thirdParty = false; }) },
        { "empty piece accepted", "||a.com^$script,,image",
            rule("||a.com^", [](auto& r) {
                r.types.insert(ResourceType::script);
                r.types.insert(ResourceType::image);
            }) },
        { "escaped comma stays in one piece", "||a.com^$domain=a\\,b.com",
            rule("||a.com^", [](auto& r) { r.ifDomains = { "a\\,b.com" }; }) },
        { "unsupported option", "||a.com^$script,csp=x", skipped(SkipReason::unsupportedOption) },
        { "elemhide on a blocking rule", "||a.com^$elemhide", skipped(SkipReason::unsupportedOption) },
        { "elemhide on an exception", "@@||a.com^$elemhide",
            rule("||a.com^", [](auto& r) {
                // The "@@" has to be recorded before the options are applied, or elemhide would be
                // refused as on a blocking rule.
                r.isException = true;
                r.elemhide = true;
            }) },
        { "redirect on a blocking rule", "||a.com/x.js$script,redirect=noopjs",
            rule("||a.com/x.js", [](auto& r) { r.types.insert(ResourceType::script); }) },
        { "redirect on an exception", "@@||a.com/x.js$redirect=noopjs", skipped(SkipReason::unsupportedOption) },
    });
}

TEST(AnchoredHost, OnlyForHostPatterns)
{
    // The host comes back as written, so "Example.com" keeps its capital and lowering is left to
    // others. One trailing "^" is removed; with "^^" the second one remains and rules the pattern
    // out. Anything beyond a host, such as a path, port, wildcard, query or inner "|", gives no
    // value, and so does an empty host.
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        { "||Example.com^", "Example.com" },
        { "||example.com", "example.com" },
        { "||example.com^^", std::nullopt },
        { "||", std::nullopt },
        { "||^", std::nullopt },
        { "|example.com^", std::nullopt },
        { "example.com", std::nullopt },
        { "||example.com/ads", std::nullopt },
        { "||ads.*.com^", std::nullopt },
        { "||example.com:8080^", std::nullopt },
        { "||example.com?x", std::nullopt },
        { "||a=b", std::nullopt },
        { "||a&b", std::nullopt },
        { "||a|b", std::nullopt },
    };
    for (const auto& [pattern, expected] : cases)
        EXPECT_EQ(anchoredHost(pattern), expected) << pattern;
}

} // namespace
} // namespace ovelix
