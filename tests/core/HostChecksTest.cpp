/*
 * Checks how a typed address is reduced to a bare lower-case host, which characters a host may
 * hold, and which texts count as absolute addresses. Refusal shows as an empty optional or as
 * false.
 */
#include "core/HostChecks.h"

#include <gtest/gtest.h>

using namespace ovelix;

TEST(HostChecks, NormalizedHost)
{
    // Three labels of 63, three dots and 61 more characters make 253, the longest host accepted;
    // one more character is refused.
    const std::string label63(63, 'a');
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'); // 253
    const std::string host254 = host253 + "c";
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    } cases[] = {
        {"", std::nullopt},
        {" \t\n\u00a0\u2028 ", std::nullopt},
        {"https://www.Example.COM:8443/path/x?q=1#frag", "example.com"},
        {"  Example.com\n", "example.com"},
        {"example.com:8080", "example.com"},
        {"www.example", std::nullopt},
        {"localhost", std::nullopt},
        {host253, host253},
        {host254, std::nullopt},
        {"my_host.example.com", "my_host.example.com"},
        {"*.example.com", std::nullopt},
        {"user@example.com", std::nullopt},
        {"exa mple.com", std::nullopt},
        {"example!.com", std::nullopt},
        {"BÜCHER.de", "bücher.de"},
        {"пример.РФ", "пример.рф"},
        {"example.com.", "example.com."},
        {"192.168.1.10", "192.168.1.10"},
        {"[::1]", std::nullopt},
        {"http://[2001:db8::1]:80/", std::nullopt},
        {"https://", std::nullopt},
        {"://example.com", "example.com"},
        {"www.www.example.com", "www.example.com"},
        {"example.com/path:80", "example.com"},
        {"ftp://files.example.org?x", "files.example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalizedHost(c.input), c.expected);
    }
}

TEST(HostChecks, LengthCountsUserPerceivedCharacters)
{
    // 251 ASCII bytes plus "é" written as e and a combining accent: 253
    // characters in more than 253 bytes, still accepted.
    std::string host = std::string(100, 'a') + "." + std::string(150, 'b') + "e\u0301" + "x";
    // The accent takes two bytes in UTF-8, so 100 + 1 + 150 + 3 + 1 gives 255 bytes.
    ASSERT_EQ(host.size(), 255u);
    EXPECT_EQ(normalizedHost(host), host);
    EXPECT_FALSE(normalizedHost(host + "yz"));
}

TEST(HostChecks, InvalidCharacter)
{
    // An empty host has no invalid character, although normalizedHost refuses it. The explicit
    // length 3 keeps the zero byte inside the string; without it the text would end after "a".
    struct Case {
        std::string host;
        bool invalid;
    } cases[] = {
        {"", false},      {"a-b.c_d.09", false}, {"a b", true},  {"日本語", false},
        {"ex*ample", true}, {"a/b", true},       {"a:b", true},  {std::string("a\0b", 3), true},
        {"ü@x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostHasInvalidCharacter(c.host), c.invalid) << c.host;
}

TEST(HostChecks, SuffixFromAndAddresses)
{
    // Index 8 is the character after the dot, and an offset equal to the length gives an empty
    // result.
    EXPECT_EQ(suffixFrom("example.com", 8), "com");
    EXPECT_EQ(suffixFrom("example.com", 11), "");
    struct Case {
        const char* text;
        bool absolute;
    } cases[] = {
        {"https://example.com/list.txt", true}, {"file:///tmp/x.txt", true}, {"git+ssh://host/x", true},
        {"", false}, {"example.com/list.txt", false}, {"https:", false}, {"1http://x", false},
        {"https://exa mple.com", false}, {":foo", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAbsoluteAddress(c.text), c.absolute) << c.text;
}
