#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ovelix {

// One run of an NSS tool (certutil, vfychain) with an argument vector.
struct CertutilProcess {
    bool started = false;
    int exitCode = -1;
    QByteArray out; // standard output and standard error together

    // The tool never gets a terminal to ask on: standard input is closed and
    // a hung run is stopped, so a password-protected database fails instead
    // of waiting for an answer nobody can give.
    static CertutilProcess run(const QString& program, const QStringList& arguments);
};

} // namespace ovelix
