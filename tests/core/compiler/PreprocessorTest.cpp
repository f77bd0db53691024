#include "core/compiler/Preprocessor.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ovelix {
namespace {

std::vector<std::string> process(std::string_view text)
{
    std::vector<std::string> lines;
    for (const std::string_view line : Preprocessor::process(text))
        lines.emplace_back(line);
    return lines;
}

using Lines = std::vector<std::string>;

TEST(Preprocessor, SplitsAtEveryLineBreakAndDropsEmptyLines)
{
    EXPECT_EQ(process(""), Lines {});
    EXPECT_EQ(process("\n\r\n\r\v\f"), Lines {});
    EXPECT_EQ(process("a\r\nb\r\n"), process("a\nb\n"));
    EXPECT_EQ(process("a\rb\vc\fd\xC2\x85" "e\xE2\x80\xA8" "f\xE2\x80\xA9g"),
        (Lines { "a", "b", "c", "d", "e", "f", "g" }));
    // Lines are not trimmed, and a lone lead byte is no break.
    EXPECT_EQ(process("  a \n\xC2\xA0" "b\xE2\x80"), (Lines { "  a ", "\xC2\xA0" "b\xE2\x80" }));
}

TEST(Preprocessor, FindsBreaksAtEveryPositionOfLongLines)
{
    const char* breaks[] = { "\n", "\r\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9" };
    std::string text;
    Lines expected;
    for (std::size_t length = 1; length <= 40; ++length) {
        std::string line(length, 'x');
        line[length / 2] = length % 3 ? '#' : '\x7f';
        if (length % 5 == 0)
            line += "\xC3\xBC"; // a non-ASCII letter is no break
        text += line;
        text += breaks[length % std::size(breaks)];
        expected.push_back(line);
    }
    EXPECT_EQ(process(text), expected);
}

TEST(Preprocessor, LinesAreSlicesOfTheText)
{
    const std::string text = "one\ntwo";
    const std::vector<std::string_view> lines = Preprocessor::process(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].data(), text.data() + 4);
}

TEST(Preprocessor, KeepsTheActiveBranchOfEachBlock)
{
    struct Case {
        const char* name;
        const char* text;
        Lines expected;
    };
    const Case cases[] = {
        { "defined symbol", "a\n!#if env_safari\nb\n!#else\nc\n!#endif\nd", { "a", "b", "d" } },
        { "negated symbol takes the else branch", "!#if !env_safari\nb\n!#else\nc\n!#endif", { "c" } },
        { "unknown symbol", "!#if env_firefox\nb\n!#endif\nc", { "c" } },
        { "nested inside an inactive block stays inactive in both branches",
            "!#if env_firefox\n!#if env_safari\nb\n!#else\nc\n!#endif\nd\n!#else\ne\n!#endif\nf", { "e", "f" } },
        { "second else does not switch back", "!#if env_safari\nb\n!#else\nc\n!#else\nd\n!#endif\ne",
            { "b", "e" } },
        { "unclosed block runs to the end", "!#if env_firefox\nb\nc", {} },
        { "else and endif before any if are dropped", "!#else\na\n!#endif\nb", { "a", "b" } },
        { "control text is trimmed", "!#  if env_firefox\t\nb\n!# endif \nc", { "c" } },
        { "endif with more text is an ordinary line", "!#if env_firefox\nb\n!#endif x\nc", {} },
        { "if followed by a tab is an ordinary line", "!#if\tenv_firefox\nb", { "!#if\tenv_firefox", "b" } },
        { "spaces before !# make an ordinary line", " !#if env_firefox\nb", { " !#if env_firefox", "b" } },
        { "include lines of inactive blocks are dropped",
            "!#if env_firefox\n!#include a.txt\n!#endif\n!#include b.txt", { "!#include b.txt" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(process(c.text), c.expected);
    }
}

TEST(Preprocessor, EvaluatesConditions)
{
    const std::pair<const char*, bool> cases[] = {
        { "env_safari", true },
        { "adguard_ext_safari", true },
        { "cap_user_stylesheet", true },
        { "Env_Safari", false },
        { "env_chromium", false },
        { "!env_safari", false },
        { "!!env_safari", true },
        // "&&" binds tighter than "||".
        { "adguard_ext_safari || env_safari && env_firefox", true },
        { "env_firefox && env_safari || env_safari", true },
        { "env_firefox || env_safari && env_chromium", false },
        { "env_safari&&adguard_ext_safari", true },
        { "env_safari&&env_firefox", false },
        { "env_safari||env_firefox", true },
        { "!(env_safari && env_firefox)", true },
        { "(env_safari || env_firefox", true },
        { "env_safari)", true },
        { "(env_firefox) || (env_safari)", true },
        // A single "&" or "|" belongs to the identifier.
        { "env_safari&x", false },
        { "env_safari\tx", false },
        { "!", true },
        { "", false },
        { "env_safari &&", false },
        { "env_safari ||", true },
    };
    for (const auto& [condition, expected] : cases)
        EXPECT_EQ(Preprocessor::evaluateCondition(condition), expected) << '"' << condition << '"';
}

// The grammar read the plain recursive way, to compare the product with on
// conditions short enough for any stack.
class ReferenceReader {
public:
    explicit ReferenceReader(std::vector<std::string> tokens) : m_tokens(std::move(tokens)) {}
    bool orExpression()
    {
        bool value = andExpression();
        while (next("||")) {
            const bool right = andExpression();
            value = value || right;
        }
        return value;
    }

private:
    bool next(const char* token)
    {
        if (m_at < m_tokens.size() && m_tokens[m_at] == token) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool andExpression()
    {
        bool value = unary();
        while (next("&&")) {
            const bool right = unary();
            value = value && right;
        }
        return value;
    }
    bool unary()
    {
        bool invert = false;
        while (next("!"))
            invert = !invert;
        if (m_at >= m_tokens.size())
            return invert;
        const std::string token = m_tokens[m_at++];
        bool value = false;
        if (token == "(") {
            value = orExpression();
            next(")");
        } else {
            value = Preprocessor::definedSymbols().contains(token);
        }
        return value != invert;
    }
    std::vector<std::string> m_tokens;
    std::size_t m_at = 0;
};

TEST(Preprocessor, AgreesWithTheGrammarOnRandomConditions)
{
    const char* tokenTexts[] = { "(", ")", "!", "&&", "||", "env_safari", "cap_user_stylesheet", "env_firefox", "x" };
    std::mt19937 random(18);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> tokens;
        std::string condition;
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i) {
            tokens.push_back(tokenTexts[random() % std::size(tokenTexts)]);
            condition += tokens.back();
            condition += ' ';
        }
        ASSERT_EQ(Preprocessor::evaluateCondition(condition), ReferenceReader(tokens).orExpression())
            << '"' << condition << '"';
    }
}

// Runs `work` on a thread with a 256 KB stack, where deep recursion would
// crash long before a million levels.
void runOnSmallStack(std::function<void()> work)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    auto entry = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, entry, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(Preprocessor, ReadsConditionsNestedAMillionDeepOnASmallStack)
{
    const std::size_t depth = 1000000;
    const std::string closed = std::string(depth, '(') + "env_safari" + std::string(depth, ')');
    const std::string negated = "!" + std::string(depth, '(') + "env_safari";
    const std::string list = "!#if " + std::string(depth, '(') + "!env_firefox\nkept\n!#endif\n!#if "
        + std::string(depth, '(') + "env_firefox\ndropped\n!#endif";
    bool closedValue = false;
    bool negatedValue = true;
    Lines lines;
    runOnSmallStack([&] {
        closedValue = Preprocessor::evaluateCondition(closed);
        negatedValue = Preprocessor::evaluateCondition(negated);
        lines = process(list);
    });
    EXPECT_TRUE(closedValue);
    EXPECT_FALSE(negatedValue);
    EXPECT_EQ(lines, Lines { "kept" });
}

} // namespace
} // namespace ovelix
