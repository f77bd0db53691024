#include "platform/adminprompt/ShellLine.h"
#include "tests/support/HangLimit.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <ostream>

using ovelix::shellLine;
using ovelix::shellQuote;

namespace {

struct QuoteCase {
    const char* word;
    const char* quoted;
};

const QuoteCase quoteCases[] = {
    {"Wi-Fi", "'Wi-Fi'"},
    {"", "''"},
    {"USB 10/100 LAN", "'USB 10/100 LAN'"},
    {"Lab's Wi-Fi", "'Lab'\\''s Wi-Fi'"},
    {"''", "''\\'''\\'''"},
    {"back\\slash\\", "'back\\slash\\'"},
    {"say \"hi\"", "'say \"hi\"'"},
    {"$(touch /tmp/x) `id` ; | & > *", "'$(touch /tmp/x) `id` ; | & > *'"},
    {"two\nlines", "'two\nlines'"},
    {"Café ☕", "'Café ☕'"},
};

void PrintTo(const QuoteCase& c, std::ostream* out)
{
    *out << c.word;
}

class ShellQuote : public ::testing::TestWithParam<QuoteCase> {};

} // namespace

TEST_P(ShellQuote, QuotesEveryWordSoTheShellSeesItUnchanged)
{
    const QString word = QString::fromUtf8(GetParam().word);
    const QString quoted = shellQuote(word);
    EXPECT_EQ(quoted, QString::fromUtf8(GetParam().quoted));

    // The shell itself reads the quoted word back as exactly one argument.
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '%s|%s' ") + quoted + QStringLiteral(" end")});
    ASSERT_TRUE(shell.waitForFinished(ovelix::test::kHangLimitMs));
    EXPECT_EQ(QString::fromUtf8(shell.readAllStandardOutput()), word + QStringLiteral("|end"));
}

INSTANTIATE_TEST_SUITE_P(Words, ShellQuote, ::testing::ValuesIn(quoteCases));

TEST(ShellLine, JoinsWordsWithSpacesAndCommandsWithAnd)
{
    const QString tool = QStringLiteral("/usr/sbin/networksetup");
    EXPECT_EQ(shellLine({{tool, "-setautoproxyurl", "Wi-Fi", "P"}, {tool, "-setautoproxystate", "Wi-Fi", "on"}}),
              QStringLiteral("'/usr/sbin/networksetup' '-setautoproxyurl' 'Wi-Fi' 'P' && "
                             "'/usr/sbin/networksetup' '-setautoproxystate' 'Wi-Fi' 'on'"));
    EXPECT_EQ(shellLine({{"a"}}), QStringLiteral("'a'"));
    EXPECT_EQ(shellLine({}), QString());
}

TEST(ShellLine, StopsAtTheFirstFailingCommand)
{
    const QString line = shellLine({{"printf", "one "}, {"false"}, {"printf", "three"}});
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), line});
    ASSERT_TRUE(shell.waitForFinished(ovelix::test::kHangLimitMs));
    EXPECT_NE(shell.exitCode(), 0);
    EXPECT_EQ(shell.readAllStandardOutput(), QByteArray("one "));
}
