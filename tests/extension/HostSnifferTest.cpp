/*
 * Hands byte strings to HostSniffer::inspect and checks the outcome (found, needMore or none) and
 * the name that comes with it. The TLS input is a hello written by OpenSSL into memory, which the
 * tests cut short, split into smaller records or alter by a byte; the HTTP input is written out by
 * hand. The rule for acceptable names, isPlainHostName, is also tested directly.
 */
#include "extension/platform/linux/HostSniffer.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace ovelix::test {
namespace {

using Outcome = HostSniffer::Outcome;

// The first flight of a real TLS client (OpenSSL) that asks for `serverName`
// (none: no server name extension at all).
std::string clientHello(const char* serverName)
{
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object owns both BIOs from here on, so the bytes read from `out` below must be
    // copied before `ssl` goes.
    SSL_set_bio(ssl.get(), in, out);
    if (serverName)
        SSL_set_tlsext_host_name(ssl.get(), serverName);
    SSL_connect(ssl.get()); // wants to read the answer; the hello is written
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The same handshake message cut into records of at most `size` bytes.
std::string inRecordsOf(const std::string& hello, std::size_t size)
{
    // Drops the 5-byte record header (type, two version bytes, two length bytes), which assumes
    // that the hello came as a single record.
    const std::string message = hello.substr(5);
    std::string out;
    for (std::size_t at = 0; at < message.size(); at += size) {
        const std::string piece = message.substr(at, size);
        // The length goes high byte first: a 40-byte piece gets 0x00 0x28. The last piece is
        // whatever remains, so 100 bytes at size 40 become 40, 40 and 20.
        out += std::string{'\x16', '\x03', '\x01', static_cast<char>(piece.size() >> 8),
                           static_cast<char>(piece.size() & 0xff)}
            + piece;
    }
    return out;
}

TEST(HostSniffer, ATlsClientHelloNamesItsServerOnceItIsComplete)
{
    const std::string hello = clientHello("Ads.Example.com");
    ASSERT_GT(hello.size(), 50u);
    EXPECT_EQ(hello[0], '\x16');

    const auto whole = HostSniffer::inspect(hello);
    EXPECT_EQ(whole.outcome, Outcome::found);
    EXPECT_EQ(whole.name, "Ads.Example.com") << "the name keeps its letter case";

    // Every cut before the end waits for more.
    for (std::size_t cut : {std::size_t(1), std::size_t(3), std::size_t(5), std::size_t(9), hello.size() - 1})
        EXPECT_EQ(HostSniffer::inspect(hello.substr(0, cut)).outcome, Outcome::needMore) << cut;

    // A hello split over several records is put back together.
    const std::string split = inRecordsOf(hello, 40);
    // Message header, version and random alone take 4 + 2 + 32 = 38 bytes, so with 40-byte records
    // the name lies beyond the first one and a reader of a single record would miss it.
    EXPECT_EQ(HostSniffer::inspect(split).name, "Ads.Example.com");
    EXPECT_EQ(HostSniffer::inspect(split.substr(0, split.size() - 1)).outcome, Outcome::needMore);
}

TEST(HostSniffer, TlsWithoutAUsableNameGoesByItsAddress)
{
    EXPECT_EQ(HostSniffer::inspect(clientHello(nullptr)).outcome, Outcome::none);

    std::string hello = clientHello("xn--bcher-kva.example");
    EXPECT_EQ(HostSniffer::inspect(hello).name, "xn--bcher-kva.example");

    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::string good = clientHello("a.example");
    std::string notHello = good;
    notHello[5] = '\x02'; // a ServerHello
    std::string oldVersion = good;
    oldVersion[1] = '\x02';
    std::string badName = good;
    // The name travels as plain bytes, so it can be changed in place. Its length stays the same,
    // which keeps the length fields around it right: only the line break can be the reason for
    // refusal.
    const auto at = badName.find("a.example");
    ASSERT_NE(at, std::string::npos);
    badName[at + 1] = '\n'; // a line break in the name
    // The last case is a 4-byte record whose message announces 0x010000 = 65536 bytes: it must be
    // refused on that figure, not waited for.
    const Case cases[] = {
        {"a handshake that is not a ClientHello", notHello},
        {"an old record version", oldVersion},
        {"a server name with a line break", badName},
        {"an alert record", std::string{'\x15', '\x03', '\x03', '\x00', '\x02', '\x02', '\x28'}},
        {"a handshake message longer than the limit",
         std::string{'\x16', '\x03', '\x01', '\x00', '\x04', '\x01', '\x01', '\x00', '\x00'}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostSniffer::inspect(c.bytes).outcome, Outcome::none) << c.what;
}

TEST(HostSniffer, AnHttpRequestNamesItsHostInTheHostHeader)
{
    struct Case {
        std::string bytes;
        Outcome outcome;
        std::string name;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n", Outcome::found, "www.example.com"},
        {"GET / HTTP/1.1\r\nUser-Agent: x\r\nhOsT:\t cdn.example.net:8080 \r\nAccept: */*\r\n\r\n", Outcome::found,
         "cdn.example.net"},
        {"POST /form HTTP/1.1\r\nHost: trailing.example.\r\nContent-Length: 3\r\n\r\nabc", Outcome::found,
         "trailing.example."},
        {"GET / HTTP/1.1\r\nHost: www.exa", Outcome::needMore, ""},
        {"GET / HTTP/1.1\r\nHost: www.example.com", Outcome::needMore, ""},
        {"GET / HTTP/1.1\r\nAccept: */*\r\n", Outcome::needMore, ""},
        {"GE", Outcome::needMore, ""},
        {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", Outcome::none, ""},
        {"GET / HTTP/1.1\r\nHost: 198.18.0.2\r\n\r\n", Outcome::none, ""},
        {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", Outcome::none, ""},
        {"GET / HTTP/1.1\r\nHost: evil.example\rX-Injected: 1\r\n\r\n", Outcome::none, ""},
        {"GET / HTTP/1.1\r\nHost: a b.example\r\n\r\n", Outcome::none, ""},
        {"GET / HTTP/1.1\r\nHost: example.com:80x\r\n\r\n", Outcome::none, ""},
        {std::string("\x00\x01\x02 binary", 10), Outcome::none, ""},
        {"get / HTTP/1.1\r\nHost: lower.example\r\n\r\n", Outcome::none, ""},
    };
    for (const auto& c : cases) {
        const auto result = HostSniffer::inspect(c.bytes);
        EXPECT_EQ(result.outcome, c.outcome) << c.bytes;
        EXPECT_EQ(result.name, c.name) << c.bytes;
    }
    // A head that never ends gives up at the limit.
    const std::string endless = "GET / HTTP/1.1\r\nX-Fill: " + std::string(HostSniffer::kLimit, 'a');
    EXPECT_EQ(HostSniffer::inspect(endless).outcome, Outcome::none);
}

TEST(HostSniffer, OnlyPlainDnsNamesAreAccepted)
{
    for (const char* name : {"example.com", "a", "a-b_c.example", "EXAMPLE.COM.", "1password.com", "x.123"})
        EXPECT_TRUE(HostSniffer::isPlainHostName(name)) << name;
    // The last name has four labels of 63, each allowed, but 4 * 63 + 3 dots = 255 characters,
    // over the 253 that DNS leaves for a written name.
    for (const std::string& name : {std::string(), std::string("."), std::string("a..b"), std::string(".a"),
                                   std::string("127.0.0.1"), std::string("1234"), std::string("a/b"),
                                   std::string("a:b"), std::string("é.example"), std::string(64, 'a') + ".com",
                                   std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd')})
        EXPECT_FALSE(HostSniffer::isPlainHostName(name)) << name;
}

} // namespace
} // namespace ovelix::test
