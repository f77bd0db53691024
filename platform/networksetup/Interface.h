#pragma once

#include <QString>
#include <QStringList>

namespace ovelix {

// One finished run of the network-setup tool: its exit status and everything
// it wrote to standard output and standard error, in the order written.
// A tool that could not be started gives status -1 and the launch error.
struct NetworkSetupRun {
    int status = -1;
    QString output;
};

// Runs the network-setup tool with an argument vector (never through a shell).
// Implementations are safe to use from any thread: each call starts its own
// process and shares nothing with other calls.
class NetworkSetupRunner {
public:
    virtual ~NetworkSetupRunner() = default;
    virtual NetworkSetupRun run(const QStringList& arguments) = 0;
    // Absolute path of the tool, the first word of an administrator line.
    virtual QString toolPath() const = 0;
};

} // namespace ovelix
