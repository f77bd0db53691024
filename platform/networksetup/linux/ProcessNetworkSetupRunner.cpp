#include "platform/networksetup/linux/ProcessNetworkSetupRunner.h"

#include <QDeadlineTimer>
#include <QProcess>

namespace ovelix {

ProcessNetworkSetupRunner::ProcessNetworkSetupRunner(QString toolPath, std::chrono::milliseconds limit)
    : m_toolPath(std::move(toolPath))
    , m_limit(limit)
{
}

NetworkSetupRun ProcessNetworkSetupRunner::run(const QStringList& arguments)
{
    QProcess process;
    process.setProgram(m_toolPath);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        return {-1, process.errorString()};

    // The tool is ours and quick; the limit only keeps a wedged tool from
    // freezing the caller (the main thread, while switching) for good.
    QDeadlineTimer deadline(m_limit);
    QByteArray bytes;
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        process.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
        bytes += process.readAll();
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(-1);
        bytes += process.readAll();
        return {-1, QString::fromUtf8(bytes) + QStringLiteral("The network-setup tool did not finish in time.")};
    }
    bytes += process.readAll();
    const int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return {status, QString::fromUtf8(bytes)};
}

} // namespace ovelix
