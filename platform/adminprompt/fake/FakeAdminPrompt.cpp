#include "platform/adminprompt/fake/FakeAdminPrompt.h"

#include <QProcess>

#include <unistd.h>

namespace ovelix {

std::optional<AdminPromptError> FakeAdminPrompt::runShellLine(const QString& line)
{
    lines << line;
    if (answer || !executeLines)
        return answer;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PKEXEC_UID"), QString::number(::getuid()));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), line});
    process.waitForFinished(30000);
    const QString output = QString::fromUtf8(process.readAll()).trimmed();
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return std::nullopt;
    return AdminPromptError{output.isEmpty() ? std::nullopt : std::optional<QString>(output)};
}

} // namespace ovelix
