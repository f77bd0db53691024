#include "platform/adminprompt/linux/PkexecAdminPrompt.h"

#include <QProcess>
#include <QStandardPaths>

namespace ovelix {

PkexecAdminPrompt::PkexecAdminPrompt(QString pkexec)
    : m_pkexec(pkexec.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("pkexec")) : std::move(pkexec))
{
}

std::optional<AdminPromptError> PkexecAdminPrompt::runShellLine(const QString& line)
{
    if (m_pkexec.isEmpty())
        return AdminPromptError{QStringLiteral(
            "Administrator rights are needed for this change, but pkexec (polkit) is not installed.")};
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(m_pkexec, {QStringLiteral("/bin/sh"), QStringLiteral("-c"), line}, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        return AdminPromptError{process.errorString()};
    // The user may take as long as they like to answer the prompt.
    process.waitForFinished(-1);
    const QString output = QString::fromUtf8(process.readAll()).trimmed();
    if (process.exitStatus() != QProcess::NormalExit)
        return AdminPromptError{output.isEmpty() ? std::nullopt : std::optional<QString>(output)};
    switch (process.exitCode()) {
    case 0:
        return std::nullopt;
    case dismissedStatus:
        return AdminPromptError{QStringLiteral("The administrator prompt was dismissed, so nothing was changed.")};
    case notAuthorizedStatus:
        if (output.contains(u"Not authorized") || output.contains(u"not authorized"))
            return AdminPromptError{QStringLiteral("You are not allowed to make this change as an administrator.")};
        break;
    default:
        break;
    }
    return AdminPromptError{output.isEmpty() ? std::nullopt : std::optional<QString>(output)};
}

} // namespace ovelix
