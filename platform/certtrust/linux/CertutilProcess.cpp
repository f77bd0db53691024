#include "platform/certtrust/linux/CertutilProcess.h"

#include <QProcess>

namespace ovelix {

CertutilProcess CertutilProcess::run(const QString& program, const QStringList& arguments)
{
    CertutilProcess run;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        return run;
    run.started = true;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(-1);
        return run;
    }
    run.out = process.readAll();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace ovelix
