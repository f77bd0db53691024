#include "platform/adminprompt/ShellLine.h"
#include "platform/adminprompt/linux/PkexecAdminPrompt.h"

#include "tests/support/TempDir.h"

#include <QString>

#include <gtest/gtest.h>

#include <sys/stat.h>

using ovelix::PkexecAdminPrompt;
using ovelix::test::TempDir;

namespace {

// A stand-in for pkexec: runs the program it is given (as the current user)
// or answers like pkexec does when the prompt is dismissed or refused.
QString fakePkexec(const TempDir& dir, const std::string& body)
{
    const auto path = dir / "pkexec";
    TempDir::write(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return QString::fromStdString(path.string());
}

} // namespace

TEST(PkexecAdminPrompt, RunsTheLineWithShellAndReportsSuccess)
{
    TempDir dir;
    PkexecAdminPrompt prompt(fakePkexec(dir, "[ \"$1\" = /bin/sh ] && [ \"$2\" = -c ] || exit 99\nexec \"$@\""));
    const auto target = dir / "Lab's \"Wi-Fi\" \\ $(x)";
    const QString line = ovelix::shellLine({{"touch", QString::fromStdString(target.string())}});
    EXPECT_EQ(prompt.runShellLine(line), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST(PkexecAdminPrompt, TurnsEachFailureIntoItsMessage)
{
    struct Case {
        const char* name;
        std::string pkexecBody;
        std::optional<QString> message;
    };
    const Case cases[] = {
        {"dismissed", "exit 126", QStringLiteral("The administrator prompt was dismissed, so nothing was changed.")},
        {"refused", "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
         QStringLiteral("You are not allowed to make this change as an administrator.")},
        {"command failed with text", "exec \"$@\"", QStringLiteral("** Error: no")},
        {"command failed silently", "exit 3", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PkexecAdminPrompt prompt(fakePkexec(dir, c.pkexecBody));
        const auto error = prompt.runShellLine(ovelix::shellLine({{"sh", "-c", "echo '** Error: no'; exit 4"}}));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->message, c.message);
    }
}

TEST(PkexecAdminPrompt, MissingPkexecIsAnErrorWithAMessage)
{
    TempDir dir;
    PkexecAdminPrompt prompt(QString::fromStdString((dir / "no-such-pkexec").string()));
    const auto error = prompt.runShellLine(QStringLiteral("'true'"));
    ASSERT_TRUE(error.has_value());
    ASSERT_TRUE(error->message.has_value());
    EXPECT_FALSE(error->message->isEmpty());
}
