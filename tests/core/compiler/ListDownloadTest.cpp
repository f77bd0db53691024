/*
 * Checks how a filter list is fetched, joined with the files it includes and stored in the cache.
 * `fetch` turns one response into a text or an error, `includePaths` and `resolveInclude` decide
 * which further addresses may be asked, `download` appends what they bring, and `downloadToCache`
 * writes the result to a file. The fake session answers from a table and records the requests, so
 * tests can show which addresses were left alone. Serving the same address again replaces its
 * answer for the steps that follow.
 */
#include "core/compiler/ListDownload.h"

#include "tests/support/FakeHttpSession.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace ovelix {
namespace {

using test::FakeHttpSession;
using test::TempDir;

constexpr const char* kList = "https://lists.example/filters/list.txt";

std::string fetchError(FakeHttpSession& session, const std::string& url = kList)
{
    const Fetched fetched = ListDownload::fetch(url, session);
    // Success becomes the marker "<ok>", so one column of expected texts can cover good and bad
    // responses.
    return fetched.ok() ? std::string("<ok>") : fetched.error.description();
}

TEST(ListDownload, FetchChecksStatusSizeEncodingAndHtml)
{
    const std::size_t limit = ListDownload::kMaxListBytes;
    struct Case {
        const char* name;
        std::string body;
        long status;
        const char* expected;
    };
    // The status is judged before the content, and the size must stay below the limit, not just
    // reach it. A page is recognised by "<html" or "<!doctype html" in any letter case within the
    // first 300 characters. The marker has to end there: 295 filler characters plus the 5 of
    // "<html" end at 300 and are refused, while 296 end at 301 and pass. The bytes ED A0 80 encode
    // a surrogate and C0 AF an overlong "/", both invalid in UTF-8.
    const Case cases[] = {
        { "a filter list", "! Title: x\n||ads.example^\n", 200, "<ok>" },
        { "any 2xx status", "||ads.example^", 203, "<ok>" },
        { "a file address has no status", "||ads.example^", 0, "<ok>" },
        { "not found", "||ads.example^", 404, "Server returned HTTP 404" },
        { "server error", "", 500, "Server returned HTTP 500" },
        { "not modified is no success", "", 304, "Server returned HTTP 304" },
        { "status before size", std::string(limit, 'a'), 404, "Server returned HTTP 404" },
        { "exactly the limit", std::string(limit, 'a'), 200, "The file is not a filter list" },
        { "one byte under the limit", std::string(limit - 1, 'a'), 200, "<ok>" },
        { "invalid UTF-8", "||ads.example^\n\xC3(", 200, "The file is not a filter list" },
        { "surrogate in UTF-8", "\xED\xA0\x80", 200, "The file is not a filter list" },
        { "overlong UTF-8", "\xC0\xAF", 200, "The file is not a filter list" },
        { "an HTML page in upper case", "\n<!DOCTYPE HTML><title>Sign in</title>", 200,
            "The file is not a filter list" },
        { "an html element", "<HTML lang=en>", 200, "The file is not a filter list" },
        { "html after 300 characters", std::string(300, '!') + "<html>", 200, "<ok>" },
        { "html ending at character 300", std::string(295, '!') + "<html>", 200, "The file is not a filter list" },
        { "html ending at character 301", std::string(296, '!') + "<html>", 200, "<ok>" },
        // "\r\n" is one character, so the marker is at character 151.
        { "line ends count as one character", [] {
             // 150 line ends are 300 bytes. Counted as bytes, or as separate "\r" and "\n", they
             // would push the marker beyond the first 300 characters and the page would pass.
             std::string s;
             for (int i = 0; i < 150; ++i)
                 s += "\r\n";
             return s + "<html>";
         }(),
            200, "The file is not a filter list" },
        { "non-ASCII before the marker", "! \xC3\xA9\xC3\xA9 \xE2\x80\x94\n<Html>", 200,
            "The file is not a filter list" },
    };
    FakeHttpSession session;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.serve(kList, c.body, c.status);
        EXPECT_EQ(fetchError(session), c.expected);
    }
    // A failed transfer has no status or body to judge, and its own message comes through as it
    // is.
    session.fail(kList, "The request timed out.");
    EXPECT_EQ(fetchError(session), "The request timed out.");
}

TEST(ListDownload, FetchReturnsTheBodyUnchanged)
{
    FakeHttpSession session;
    // The byte order mark and the "\r\n" line ends must survive, as dropping the mark is left to
    // the parser.
    const std::string body = "\xEF\xBB\xBF! Title: t\r\n||a.example^\r\n";
    session.serve(kList, body);
    const Fetched fetched = ListDownload::fetch(kList, session);
    ASSERT_TRUE(fetched.ok());
    EXPECT_EQ(*fetched.text, body);
}

TEST(ListDownload, KeepsOnlyIncludePathsThatStayOnTheListsSite)
{
    // The refused paths name another site, climb with "..", start at the root or are blank.
    // Directives with a tab after "!#include", without a space or with an indent are not
    // recognised. The "!#else" branch counts because "env_firefox" is false. Unlike the parser,
    // which records a blank path as an empty string, this function drops it.
    const std::string text = "!#include a.txt\n"
                             "!#include \t sub/b.txt \xE2\x80\x83\n" // trimmed, em space included
                             "!#include https://other.example/c.txt\n"
                             "!#include ../d.txt\n"
                             "!#include sub/../e.txt\n"
                             "!#include /f.txt\n"
                             "!#include    \n"
                             "!#include\tg.txt\n"
                             "!#includeh.txt\n"
                             "!#if env_firefox\n!#include firefox.txt\n!#else\n!#include safari.txt\n!#endif\n"
                             "  !#include indented.txt\n";
    EXPECT_EQ(ListDownload::includePaths(text), (std::vector<std::string> { "a.txt", "sub/b.txt", "safari.txt" }));

    std::string many;
    for (int i = 0; i < 45; ++i)
        many += "!#include part" + std::to_string(i) + ".txt\n";
    // At most the first 40 paths are kept, so of part0 to part44 the last is part39.
    const auto paths = ListDownload::includePaths(many);
    ASSERT_EQ(paths.size(), 40u);
    EXPECT_EQ(paths.back(), "part39.txt");
}

TEST(ListDownload, ResolvesIncludesAgainstTheListsAddress)
{
    struct Case {
        const char* path;
        std::optional<std::string> expected;
    };
    // A relative path replaces the last part of the list's address and keeps its query.
    const Case cases[] = {
        { "a.txt", "https://lists.example/filters/a.txt" },
        { "sub/b.txt?x=1", "https://lists.example/filters/sub/b.txt?x=1" },
        // Another scheme or site without "://" is still another site.
        { "file:/etc/passwd", std::nullopt },
        { "http:other.example/x", std::nullopt },
        { "//other.example/x", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListDownload::resolveInclude(kList, c.path), c.expected) << c.path;
    // The "file:" scheme is fine when the list itself has it; what is refused above is leaving the
    // list's own scheme or site.
    EXPECT_EQ(ListDownload::resolveInclude("file:///srv/lists/main.txt", "extra.txt"),
        std::optional<std::string>("file:///srv/lists/extra.txt"));
}

TEST(ListDownload, AppendsEachIncludeThatCouldBeFetched)
{
    FakeHttpSession session;
    // The last directive has no "://" yet names another site. Its address is served below, so a
    // request for it would succeed and show up in the text.
    session.serve(kList, "! Title: main\n!#include one.txt\n!#include missing.txt\n!#include page.txt\n"
                         "!#include http:evil.example/x.txt\n||main.example^");
    session.serve("https://lists.example/filters/one.txt", "||one.example^\n!#include nested.txt");
    session.serve("https://lists.example/filters/missing.txt", "", 404);
    session.serve("https://lists.example/filters/page.txt", "<html></html>");
    session.serve("https://lists.example/filters/nested.txt", "||nested.example^");
    session.serve("http://evil.example/x.txt", "||evil.example^");

    const Fetched combined = ListDownload::download(kList, session);
    ASSERT_TRUE(combined.ok());
    // Failed includes add nothing, though their directives stay in the main text. Each appended
    // part starts with a line break, since the main text may end without one and its last rule
    // would run into the next line. The separator begins with "!", so the parser ignores it.
    EXPECT_EQ(*combined.text,
        "! Title: main\n!#include one.txt\n!#include missing.txt\n!#include page.txt\n"
        "!#include http:evil.example/x.txt\n||main.example^"
        "\n! --- include: one.txt\n||one.example^\n!#include nested.txt");
    // Included texts are not searched for includes of their own.
    EXPECT_EQ(session.requests(),
        (std::vector<std::string> { kList, "https://lists.example/filters/one.txt",
            "https://lists.example/filters/missing.txt", "https://lists.example/filters/page.txt" }));

    // A failed include is skipped, but a failure of the main list fails the whole download.
    session.serve(kList, "!#include one.txt", 503);
    EXPECT_EQ(ListDownload::download(kList, session).error, DownloadError::http(503));
}

// A list and its includes together stay under the limit of one download:
// four includes of a large list bring it once, not four times.
TEST(ListDownload, AListAndItsIncludesTogetherStayUnderTheDownloadLimit)
{
    FakeHttpSession session;
    // Two copies of a third of the limit fit beside the short main text. A third copy would bring
    // the copies to within two bytes of the limit, and the main text and separators push the sum
    // past it.
    const std::string large(ListDownload::kMaxListBytes / 3, '!');
    session.serve(kList, "!#include big.txt\n!#include big.txt\n!#include big.txt\n!#include small.txt\n");
    session.serve("https://lists.example/filters/big.txt", large);
    session.serve("https://lists.example/filters/small.txt", "||small.example^");
    const Fetched combined = ListDownload::download(kList, session);
    ASSERT_TRUE(combined.ok());
    EXPECT_LT(combined.text->size(), ListDownload::kMaxListBytes);
    std::size_t includes = 0;
    // Counts the separators rather than the content, which is a plain run of "!" and has no
    // borders to search for.
    for (std::size_t at = combined.text->find("! --- include: big.txt"); at != std::string::npos;
         at = combined.text->find("! --- include: big.txt", at + 1))
        ++includes;
    EXPECT_EQ(includes, 2u);
    // A smaller include that still fits comes after the one left out.
    EXPECT_TRUE(combined.text->ends_with("\n! --- include: small.txt\n||small.example^"));
}

TEST(ListDownload, FetchesOnlyTheFirstFortyIncludes)
{
    FakeHttpSession session;
    std::string list;
    for (int i = 0; i < 45; ++i) {
        list += "!#include part" + std::to_string(i) + ".txt\n";
        // All 45 parts are served, so nothing but the cap keeps the last five from being fetched.
        session.serve("https://lists.example/filters/part" + std::to_string(i) + ".txt", "||p.example^");
    }
    session.serve(kList, list);
    ASSERT_TRUE(ListDownload::download(kList, session).ok());
    const auto requests = session.requests();
    // The list itself and its first 40 includes.
    ASSERT_EQ(requests.size(), 41u);
    EXPECT_EQ(requests.back(), "https://lists.example/filters/part39.txt");
}

TEST(ListDownload, CacheFileIsReplacedOnlyBySuccess)
{
    TempDir dir;
    const auto cache = dir / "lists" / "easylist.txt";
    TempDir::write(cache, "old");
    FakeHttpSession session;

    session.serve(kList, "<!doctype html>");
    // The result is the error, or empty on success.
    EXPECT_EQ(ListDownload::downloadToCache(kList, cache, session), DownloadError::notAFilterList());
    EXPECT_EQ(TempDir::read(cache), "old");

    session.serve(kList, "||new.example^");
    EXPECT_EQ(ListDownload::downloadToCache(kList, cache, session), std::nullopt);
    EXPECT_EQ(TempDir::read(cache), "||new.example^");

    // A cache folder that is a regular file cannot take the list.
    TempDir::write(dir / "blocked", "a file");
    const auto failed = ListDownload::downloadToCache(kList, dir / "blocked" / "x.txt", session);
    ASSERT_TRUE(failed.has_value());
    // The message for this kind may differ between systems, so only its presence is checked.
    EXPECT_EQ(failed->kind, DownloadError::Kind::platform);
    EXPECT_FALSE(failed->description().empty());
}

} // namespace
} // namespace ovelix
