/*
 * Starts a program, waits for it and returns its output and exit code in a plain struct. The
 * caller blocks meanwhile, and an empty program name, which resolve gives for a tool switched off
 * or not found, becomes an ordinary failed result.
 */
#include "platform/networksetup/linux/HelperProcess.h"

#include <QProcess>
#include <QStandardPaths>

namespace ovelix {

HelperProcess HelperProcess::run(const QString& program, const QStringList& arguments,
                                 std::chrono::milliseconds limit)
{
    HelperProcess result;
    if (program.isEmpty()) {
        result.error = QStringLiteral("no program");
        return result;
    }
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        result.error = process.errorString();
        return result;
    }
    result.started = true;
    // The limit covers this wait, not the start. After the kill, the second wait collects the
    // ended process; its output is dropped and exitCode stays -1, so succeeded() is false.
    if (!process.waitForFinished(int(limit.count()))) {
        process.kill();
        process.waitForFinished(-1);
        result.error = QStringLiteral("%1 did not finish in time").arg(program);
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // After a crash the exit code has no meaning, so -1 takes its place.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

QString HelperProcess::resolve(const char* switchName, const QString& name)
{
    const QString chosen = qEnvironmentVariable(switchName);
    if (chosen.isEmpty())
        return QStandardPaths::findExecutable(name);
    if (chosen == u"off" || chosen == u"0" || chosen == u"no")
        return {};
    return chosen;
}

} // namespace ovelix
