/*
 * Drives the curl session through ListDownload against a loopback server and temporary files, with
 * no outside network. Each HTTP test first registers its paths on its own server, then fetches
 * them and compares the text or the error description. The wording of most errors is therefore
 * fixed by these tests. Timeouts, size limits, redirects and special files are provoked on
 * purpose, so a broken guard may show as a hanging test as well as a failed one.
 */
#include "core/compiler/CurlHttpSession.h"
#include "core/compiler/ListDownload.h"

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovelix {
namespace {

using test::LoopbackHttpServer;
using test::TempDir;

// The text that each encoding must give back byte for byte.
const std::string kListText = "! Title: Served list\n! Version: 7\n||ads.example^\n##.banner\n";

// zlib's deflate with a gzip wrapper (31) or the zlib one (15), as servers
// send for "gzip" and "deflate".
std::string deflateText(const std::string& text, int windowBits)
{
    z_stream stream {};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // The bound is asked for after the stream is set up, so it allows for the chosen wrapper. With
    // that much room a single deflate call with Z_FINISH takes in all the input, and no loop is
    // needed.
    std::string out(deflateBound(&stream, text.size()), '\0');
    // The cast is needed where zlib declares its input pointer without const; deflate only reads
    // from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Cuts the buffer from the bound to the bytes really written; without this, zero bytes would
    // trail the compressed data.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string brotliText(const std::string& text)
{
    // Used in both directions: the encoder reads it as the room in the buffer and overwrites it
    // with the compressed length, which the resize then uses.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Folds the outcome into one string, with "<ok>" for success, so that a test can compare success
// and each failure in the same way. The fetched text is dropped.
std::string fetchError(const std::string& url, HttpSession& session)
{
    const Fetched fetched = ListDownload::fetch(url, session);
    return fetched.ok() ? std::string("<ok>") : fetched.error.description();
}

TEST(CurlHttpSession, DefaultSessionWaitsThirtyAndOneHundredTwentySecondsAndAsksForCompression)
{
    const CurlHttpSession session;
    EXPECT_EQ(session.configuration().requestTimeout, std::chrono::seconds(30));
    EXPECT_EQ(session.configuration().resourceTimeout, std::chrono::seconds(120));
    EXPECT_EQ(session.configuration().acceptEncoding, "gzip, deflate, br");
}

TEST(CurlHttpSession, DecodesEveryEncodingItAsksFor)
{
    LoopbackHttpServer server;
    server.serve("/plain.txt", kListText);
    server.serve("/gzip.txt", deflateText(kListText, 31), 200, { { "Content-Encoding", "gzip" } });
    server.serve("/deflate.txt", deflateText(kListText, 15), 200, { { "Content-Encoding", "deflate" } });
    server.serve("/br.txt", brotliText(kListText), 200, { { "Content-Encoding", "br" } });
    // One session serves all four requests, so anything left over from one answer would spoil the
    // next.
    CurlHttpSession session;
    for (const char* path : { "/plain.txt", "/gzip.txt", "/deflate.txt", "/br.txt" }) {
        SCOPED_TRACE(path);
        const Fetched fetched = ListDownload::fetch(server.url(path), session);
        // Has to stop the test on failure, since the next line dereferences the text.
        ASSERT_TRUE(fetched.ok()) << fetched.error.description();
        EXPECT_EQ(*fetched.text, kListText);
    }
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        // A request without this header makes at() throw, which also fails the test.
        EXPECT_EQ(request.headers.at("accept-encoding"), "gzip, deflate, br");
        // No conditional request, no cookies.
        EXPECT_FALSE(request.headers.contains("if-modified-since"));
        EXPECT_FALSE(request.headers.contains("cookie"));
    }
}

TEST(CurlHttpSession, ReportsStatusesPagesAndRedirects)
{
    LoopbackHttpServer server;
    // Here the request itself succeeds; the page is refused because of its content, not its
    // status.
    server.serve("/login", "<!DOCTYPE html><html><body>Sign in</body></html>");
    // The target is relative, so it must be resolved against the address of the request.
    server.serve("/moved", "", 302, { { "Location", "/list.txt" } });
    server.serve("/list.txt", kListText);
    server.serve("/to-file", "", 302, { { "Location", "file:///etc/hostname" } });
    CurlHttpSession session;
    // No handler is registered for this path, so the server answers with 404.
    EXPECT_EQ(fetchError(server.url("/missing.txt"), session), "Server returned HTTP 404");
    EXPECT_EQ(fetchError(server.url("/login"), session), "The file is not a filter list");
    EXPECT_EQ(fetchError(server.url("/moved"), session), "<ok>");
    // A web list can never make the download read a local file.
    const std::string toFile = fetchError(server.url("/to-file"), session);
    // The exact message is left open. It may be neither success nor a plain report of status 302,
    // which would mean the redirect was treated as an ordinary answer.
    EXPECT_NE(toFile, "<ok>");
    EXPECT_NE(toFile, "Server returned HTTP 302");
}

TEST(CurlHttpSession, StopsReadingABodyAtTheLimit)
{
    LoopbackHttpServer server;
    const std::uint64_t offered = 1024ull * 1024 * 1024; // 1 GiB, never held anywhere
    // Atomic because the handler writes it while the test reads it from its own thread.
    std::atomic<std::uint64_t> sent { 0 };
    server.route("/huge.txt", [&](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(offered) + "\r\n\r\n"))
            return;
        // Sent in pieces of 1 MiB, so the full body would take 1024 of them. The loop normally
        // ends early, when a send fails after the client has closed the connection.
        const std::string chunk(1 << 20, 'a');
        while (c.sent() < offered && c.send(chunk))
            sent = c.sent();
    });
    // The limit counts decoded bytes: a small compressed answer that unpacks
    // past it is refused as well.
    server.serve("/packed.txt", deflateText(std::string(ListDownload::kMaxListBytes + 1024, '!'), 31), 200,
        { { "Content-Encoding", "gzip" } });
    CurlHttpSession session;
    EXPECT_EQ(fetchError(server.url("/huge.txt"), session), "The file is not a filter list");
    // The server could not push much beyond the limit before the client hung up.
    EXPECT_LT(sent.load(), 2 * ListDownload::kMaxListBytes);
    EXPECT_EQ(fetchError(server.url("/packed.txt"), session), "The file is not a filter list");
}

TEST(CurlHttpSession, GivesUpOnAServerThatStalls)
{
    LoopbackHttpServer server;
    server.route("/silent.txt", [](const auto&, LoopbackHttpServer::Connection& c) { c.stall(); });
    // Promises 100 body bytes but sends 13, then stalls. The client has a good status and a valid
    // first line, yet must not accept the partial text.
    server.route("/trickle.txt", [](const auto&, LoopbackHttpServer::Connection& c) {
        if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n||a.example^\n"))
            c.stall();
    });
    CurlHttpSession::Configuration quick;
    // Only this limit is shortened; the one for the whole exchange keeps its default. It has to
    // cover both a server that never answers and one that stops halfway.
    quick.requestTimeout = std::chrono::milliseconds(200);
    CurlHttpSession session(quick);
    for (const char* path : { "/silent.txt", "/trickle.txt" })
        EXPECT_EQ(fetchError(server.url(path), session), "The request timed out.") << path;
    // The whole exchange has its own limit, however lively the server.
    quick.requestTimeout = std::chrono::seconds(30);
    // The roles are now swapped: with 30 seconds allowed for a stall, only the 300 ms limit can
    // end this request soon.
    quick.resourceTimeout = std::chrono::milliseconds(300);
    CurlHttpSession bounded(quick);
    EXPECT_EQ(fetchError(server.url("/trickle.txt"), bounded), "The request timed out.");
}

TEST(CurlHttpSession, ReadsOnlyRegularFilesUpToTheLimit)
{
    TempDir dir;
    TempDir::write(dir / "list.txt", kListText);
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    {
        // A sparse file of exactly the limit: no disk space, every byte read.
        const int fd = ::open((dir / "huge.txt").c_str(), O_CREAT | O_WRONLY, 0600);
        // Growing the empty file leaves a hole that reads back as zero bytes.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(ListDownload::kMaxListBytes)), 0);
        ::close(fd);
    }
    CurlHttpSession session;
    // The path must be absolute: in a file address, what stands between the second and third slash
    // is the host, which is empty here.
    const auto fileUrl = [&](const std::string& name) { return "file://" + (dir / name).string(); };
    const Fetched list = ListDownload::fetch(fileUrl("list.txt"), session);
    ASSERT_TRUE(list.ok()) << list.error.description();
    EXPECT_EQ(*list.text, kListText);
    EXPECT_EQ(fetchError(fileUrl("huge.txt"), session), "The file is not a filter list");
    // Neither a FIFO (which would wait for a writer) nor a device is read.
    EXPECT_EQ(fetchError(fileUrl("fifo.txt"), session), "The file is not a regular file");
    EXPECT_EQ(fetchError("file:///dev/zero", session), "The file is not a regular file");
    EXPECT_EQ(fetchError(fileUrl("missing.txt"), session), "No such file or directory");
    // This address names another host, so it must fail and not fall back to the local file of that
    // path.
    EXPECT_NE(fetchError("file://elsewhere.example/etc/hostname", session), "<ok>");
}

TEST(CurlHttpSession, DownloadExpandsIncludesFromTheSameServer)
{
    LoopbackHttpServer server;
    // The include is relative to the list that names it: from /lists/main.txt it leads to
    // /lists/extra/more.txt. The text has no final line break, so the expected result shows one
    // being added before the included part.
    server.serve("/lists/main.txt", "! Title: main\n!#include extra/more.txt\n||main.example^");
    server.serve("/lists/extra/more.txt", deflateText("||more.example^", 31), 200, { { "Content-Encoding", "gzip" } });
    CurlHttpSession session;
    const Fetched combined = ListDownload::download(server.url("/lists/main.txt"), session);
    ASSERT_TRUE(combined.ok()) << combined.error.description();
    // The directive stays in the text, and the included list follows the whole main list under a
    // marker line, already unpacked from gzip.
    EXPECT_EQ(*combined.text, "! Title: main\n!#include extra/more.txt\n||main.example^"
                              "\n! --- include: extra/more.txt\n||more.example^");
}

} // namespace
} // namespace ovelix
