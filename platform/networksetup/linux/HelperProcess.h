#pragma once

#include <QString>
#include <QStringList>

#include <chrono>

namespace ovelix {

// Runs a helper program of the desktop (nmcli, gsettings, certutil) with an
// argument vector, standard input closed, and a time limit so that a helper
// that hangs cannot hang its caller.
struct HelperProcess {
    bool started = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QString error;

    bool succeeded() const { return started && exitCode == 0; }

    static HelperProcess run(const QString& program, const QStringList& arguments,
                             std::chrono::milliseconds limit = std::chrono::seconds(15));

    // The program named by an environment switch: unset gives `name` looked
    // up on PATH, "off" (or "0", "no") gives none, anything else is the path.
    static QString resolve(const char* switchName, const QString& name);
};

} // namespace ovelix
