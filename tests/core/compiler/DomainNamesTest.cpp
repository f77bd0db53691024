/*
 * Fixes how international host names become the ASCII form used in blocker rules. punycodeEncode
 * is tested on single labels, and toASCIIDomain on whole names, where it lowers the letters,
 * splits at the dots and encodes just the labels that still need it. Non-ASCII input is mostly
 * built from code points by utf8, which keeps the source readable and makes look-alike sequences
 * distinct. The size tests also go through SafariConverter to show that a refused label reaches
 * the caller as an empty optional.
 */
#include "core/compiler/DomainNames.h"
#include "core/compiler/SafariConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace ovelix {
namespace {

// Turns code points into UTF-8 bytes. The input is not checked, so callers must pass valid
// scalars: no surrogates and nothing above 0x10FFFF.
std::string utf8(std::initializer_list<char32_t> scalars)
{
    std::string out;
    for (const char32_t c : scalars) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes hold 5 + 6 bits. For 0xFC the upper part is 3, giving C3, and the lower
            // part is 0x3C, giving BC.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes hold 4 + 6 + 6 bits: 0x4ED6 splits into 4, 0x3B and 0x16 and becomes E4
            // BB 96.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Lowers A to Z only, where 'A' is 65 and 'a' is 97, and leaves all other bytes as they are,
// whatever the locale.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return text;
}

// One labelled case: the input as UTF-8, and the expected encoding without the "xn--" prefix,
// which toASCIIDomain adds.
struct RfcSample {
    const char* name;
    std::string input;
    const char* expected;
};

// The sample strings of RFC 3492, section 7.1. Their upper-case letters in the
// encoded part are mixed-case annotations, which this encoder never writes.
TEST(PunycodeEncode, MatchesTheRfcSamplesIgnoringLetterCase)
{
    // In the output the ASCII characters come first, in their order and with their case, then a
    // hyphen, then the encoded rest. With no ASCII characters there is no hyphen, as in R. S is
    // all ASCII and so just gains a hyphen at its end.
    const RfcSample samples[] = {
        { "A Arabic", utf8({ 0x644, 0x64A, 0x647, 0x645, 0x627, 0x628, 0x62A, 0x643, 0x644, 0x645, 0x648, 0x634,
                          0x639, 0x631, 0x628, 0x64A, 0x61F }),
            "egbpdaj6bu4bxfgehfvwxn" },
        { "B Chinese simplified", utf8({ 0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587 }),
            "ihqwcrb4cv8a8dqg056pqjye" },
        { "C Chinese traditional", utf8({ 0x4ED6, 0x5011, 0x7232, 0x4EC0, 0x9EBD, 0x4E0D, 0x8AAA, 0x4E2D, 0x6587 }),
            "ihqwctvzc91f659drss3x8bo0yb" },
        { "D Czech", utf8({ 'P', 'r', 'o', 0x10D, 'p', 'r', 'o', 's', 't', 0x11B, 'n', 'e', 'm', 'l', 'u', 'v', 0xED,
                         0x10D, 'e', 's', 'k', 'y' }),
            "Proprostnemluvesky-uyb24dma41a" },
        { "E Hebrew", utf8({ 0x5DC, 0x5DE, 0x5D4, 0x5D4, 0x5DD, 0x5E4, 0x5E9, 0x5D5, 0x5D8, 0x5DC, 0x5D0, 0x5DE,
                          0x5D3, 0x5D1, 0x5E8, 0x5D9, 0x5DD, 0x5E2, 0x5D1, 0x5E8, 0x5D9, 0x5EA }),
            "4dbcagdahymbxekheh6e0a7fei0b" },
        { "F Hindi", utf8({ 0x92F, 0x939, 0x932, 0x94B, 0x917, 0x939, 0x93F, 0x928, 0x94D, 0x926, 0x940, 0x915,
                         0x94D, 0x92F, 0x94B, 0x902, 0x928, 0x939, 0x940, 0x902, 0x92C, 0x94B, 0x932, 0x938,
                         0x915, 0x924, 0x947, 0x939, 0x948, 0x902 }),
            "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd" },
        { "G Japanese", utf8({ 0x306A, 0x305C, 0x307F, 0x3093, 0x306A, 0x65E5, 0x672C, 0x8A9E, 0x3092, 0x8A71,
                            0x3057, 0x3066, 0x304F, 0x308C, 0x306A, 0x3044, 0x306E, 0x304B }),
            "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa" },
        { "H Korean", utf8({ 0xC138, 0xACC4, 0xC758, 0xBAA8, 0xB4E0, 0xC0AC, 0xB78C, 0xB4E4, 0xC774, 0xD55C,
                          0xAD6D, 0xC5B4, 0xB97C, 0xC774, 0xD574, 0xD55C, 0xB2E4, 0xBA74, 0xC5BC, 0xB9C8,
                          0xB098, 0xC88B, 0xC744, 0xAE4C }),
            "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c" },
        { "I Russian", utf8({ 0x43F, 0x43E, 0x447, 0x435, 0x43C, 0x443, 0x436, 0x435, 0x43E, 0x43D, 0x438, 0x43D,
                           0x435, 0x433, 0x43E, 0x432, 0x43E, 0x440, 0x44F, 0x442, 0x43F, 0x43E, 0x440, 0x443,
                           0x441, 0x441, 0x43A, 0x438 }),
            "b1abfaaepdrnnbgefbaDotcwatmq2g4l" },
        { "J Spanish", utf8({ 'P', 'o', 'r', 'q', 'u', 0xE9, 'n', 'o', 'p', 'u', 'e', 'd', 'e', 'n', 's', 'i', 'm',
                           'p', 'l', 'e', 'm', 'e', 'n', 't', 'e', 'h', 'a', 'b', 'l', 'a', 'r', 'e', 'n', 'E',
                           's', 'p', 'a', 0xF1, 'o', 'l' }),
            "PorqunopuedensimplementehablarenEspaol-fmd56a" },
        { "K Vietnamese", utf8({ 'T', 0x1EA1, 'i', 's', 'a', 'o', 'h', 0x1ECD, 'k', 'h', 0xF4, 'n', 'g', 't', 'h',
                              0x1EC3, 'c', 'h', 0x1EC9, 'n', 0xF3, 'i', 't', 'i', 0x1EBF, 'n', 'g', 'V', 'i',
                              0x1EC7, 't' }),
            "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g" },
        { "L", utf8({ '3', 0x5E74, 'B', 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F }), "3B-ww4c5e180e575a65lsy2b" },
        { "M", utf8({ 0x5B89, 0x5BA4, 0x5948, 0x7F8E, 0x6075 }) + "-with-SUPER-MONKEYS",
            "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n" },
        { "N", "Hello-Another-Way-" + utf8({ 0x305D, 0x308C, 0x305E, 0x308C, 0x306E, 0x5834, 0x6240 }),
            "Hello-Another-Way--fc4qua05auwb3674vfr0b" },
        { "O", utf8({ 0x3072, 0x3068, 0x3064, 0x5C4B, 0x6839, 0x306E, 0x4E0B, '2' }), "2-u9tlzr9756bt3uc0v" },
        { "P", utf8({ 'M', 'a', 'j', 'i', 0x3067, 'K', 'o', 'i', 0x3059, 0x308B, '5', 0x79D2, 0x524D }),
            "MajiKoi5-783gue6qz075azm5e" },
        { "Q", utf8({ 0x30D1, 0x30D5, 0x30A3, 0x30FC, 'd', 'e', 0x30EB, 0x30F3, 0x30D0 }), "de-jg4avhby1noc0d" },
        { "R", utf8({ 0x305D, 0x306E, 0x30B9, 0x30D4, 0x30FC, 0x30C9, 0x3067 }), "d9juau41awczczp" },
        { "S", "-> $1.00 <-", "-> $1.00 <--" },
    };
    for (const RfcSample& sample : samples) {
        SCOPED_TRACE(sample.name);
        const std::optional<std::string> encoded = punycodeEncode(sample.input);
        ASSERT_TRUE(encoded.has_value());
        // Both sides are lowered because some samples carry a capital inside the encoded part,
        // such as the D in the Russian one.
        EXPECT_EQ(lower(*encoded), lower(sample.expected));
        // No mixed-case annotations: only the copied basic characters keep capitals.
        const std::string tail = encoded->substr(encoded->rfind('-') == std::string::npos ? 0 : encoded->rfind('-'));
        EXPECT_EQ(tail, lower(tail));
    }
}

TEST(PunycodeEncode, AsciiLabelGainsOnlyTheDelimiter)
{
    // The encoder adds the hyphen even when nothing follows it, so a caller must not send plain
    // ASCII labels through it. Empty input has no characters to copy and gets no hyphen.
    EXPECT_EQ(punycodeEncode("abc"), "abc-");
    EXPECT_EQ(punycodeEncode(""), "");
}

TEST(ToASCIIDomain, ConvertsLabelByLabel)
{
    // The u with diaeresis is 0xFC here and its capital 0xDC below; both names must end up with
    // the same encoding.
    const std::string munchen = utf8({ 'm', 0xFC, 'n', 'c', 'h', 'e', 'n' });
    const std::string upperMunchen = utf8({ 'M', 0xDC, 'N', 'C', 'H', 'E', 'N' });
    struct Case {
        const char* name;
        std::string domain;
        std::optional<std::string> expected;
    };
    // How "mnchen-3ya" arises: six ASCII letters are copied, then the distance to 0xFC at position
    // 1 is (252 - 128) * 7 + 1 = 869. In the variable-length digits of Punycode that is 29, 24, 0,
    // written as 3, y, a. The combining form has seven ASCII letters and another code point, hence
    // a different tail.
    const Case cases[] = {
        { "ASCII is only lower-cased", "WWW.Example.COM", "www.example.com" },
        { "empty stays empty", "", "" },
        { "mixed label: ASCII, delimiter, encoded part", munchen + ".de", "xn--mnchen-3ya.de" },
        { "capital non-ASCII letters are lowered first", upperMunchen + ".DE", "xn--mnchen-3ya.de" },
        { "only non-ASCII: no delimiter", utf8({ 0x4F8B, 0x3048 }) + ".jp", "xn--r8jz45g.jp" },
        { "trailing dot keeps an empty label", munchen + ".de.", "xn--mnchen-3ya.de." },
        { "doubled and leading dots keep empty labels", "." + munchen + "..de", ".xn--mnchen-3ya..de" },
        { "an ASCII xn-- label is kept", "xn--abc." + munchen, "xn--abc.xn--mnchen-3ya" },
        // Nothing is normalised: "u" + combining diaeresis is not the precomposed letter.
        { "combining accent is encoded as written", utf8({ 'm', 'u', 0x308, 'n', 'c', 'h', 'e', 'n' }) + ".de",
            "xn--munchen-gie.de" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toASCIIDomain(c.domain), c.expected);
    }
}

// Letters must be lowered before deciding whether a label needs encoding. In the first case that
// leaves "i", U+0307 and "x", so the two ASCII letters are copied as "ix" and the mark becomes
// "rub".
TEST(ToASCIIDomain, UsesTheFullLowerCaseMapping)
{
    // U+0130 lower-cases to "i" + U+0307 under the default mapping, so the label is
    // encoded from two scalars, not from a dotless or a plain "i".
    EXPECT_EQ(toASCIIDomain(utf8({ 0x130 }) + "x.com"), "xn--ix-rub.com");
    // The Kelvin sign lower-cases to an ASCII "k": the result needs no encoding.
    EXPECT_EQ(toASCIIDomain(utf8({ 0x212A }) + "ing.com"), "king.com");
}

TEST(ToASCIIDomain, LabelsLongerThanAHostNameAreNotEncoded)
{
    const std::string e = utf8({ 0xE9 });
    std::string longest;
    // Each of the 253 characters takes two bytes, 506 in all, so acceptance shows that the limit
    // counts characters and not bytes.
    for (int i = 0; i < 253; ++i)
        longest += e;
    EXPECT_TRUE(toASCIIDomain(longest + ".fr"));
    // One more letter makes 254 characters, the first length refused. The added letter is ASCII,
    // so such characters count as well.
    EXPECT_EQ(toASCIIDomain(longest + "a.fr"), std::nullopt);
    // Only non-ASCII labels are encoded; a long ASCII label is just lower-cased,
    // as is a long label of Kelvin signs, which lower-case to ASCII letters.
    EXPECT_EQ(toASCIIDomain(std::string(300, 'A') + ".fr"), std::string(300, 'a') + ".fr");
    std::string kelvins;
    for (int i = 0; i < 300; ++i)
        kelvins += utf8({ 0x212A });
    // The limit holds for each label, not for the whole name: this one is far longer than 253
    // characters and is still converted. The dereference relies on the longest label being
    // accepted, as checked above.
    EXPECT_EQ(toASCIIDomain(kelvins + "." + longest), std::string(300, 'k') + "." + *toASCIIDomain(longest));

    // A 128 KB label would take minutes to encode; the bound makes it immediate
    // (bench/compiler measures it), and the converter counts the rule as unsupported.
    std::string huge;
    // Each round adds three bytes, so the loop ends at 131073 bytes, or 87382 characters.
    while (huge.size() < 128 * 1024)
        huge += "a" + e;
    EXPECT_EQ(toASCIIDomain(huge + ".com"), std::nullopt);
    // The short label "x" does not help: one label that cannot be encoded makes the result for the
    // whole domain list empty.
    EXPECT_EQ(SafariConverter::blockerDomains(std::vector<std::string> { "x." + huge }), std::nullopt);
}

TEST(ContainsNonASCII, LooksAtTheBytes)
{
    EXPECT_FALSE(containsNonASCII(""));
    // 0x7f is the highest ASCII value, so it must still count as ASCII.
    EXPECT_FALSE(containsNonASCII("example.com\x7f"));
    EXPECT_TRUE(containsNonASCII(utf8({ 'a', 0xE9 })));
    // The byte 0xff occurs nowhere in valid UTF-8, yet it must be reported, so the check cannot
    // depend on the text being well formed.
    EXPECT_TRUE(containsNonASCII("\xff"));
}

} // namespace
} // namespace ovelix
