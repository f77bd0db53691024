#pragma once

#include "platform/networksetup/Interface.h"

#include <chrono>

namespace ovelix {

// Starts the tool at an absolute path with QProcess, standard output and
// standard error merged into one channel, standard input and the environment
// inherited. Blocks the calling thread until the tool has exited.
class ProcessNetworkSetupRunner final : public NetworkSetupRunner {
public:
    explicit ProcessNetworkSetupRunner(QString toolPath,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));

    NetworkSetupRun run(const QStringList& arguments) override;
    QString toolPath() const override { return m_toolPath; }

private:
    QString m_toolPath;
    std::chrono::milliseconds m_limit;
};

} // namespace ovelix
