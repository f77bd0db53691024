/*
 * Hands the arguments after the program name to the tool, writes its output, error messages
 * included, to stdout as UTF-8 and exits with its status.
 */
#include "tools/networksetup/NetworkSetupTool.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    arguments.removeFirst();
    ovelix::NetworkSetupTool tool(ovelix::NetworkSetupState::defaultPath());
    const auto outcome = tool.run(arguments);
    const QByteArray bytes = outcome.output.toUtf8();
    std::fwrite(bytes.data(), 1, size_t(bytes.size()), stdout);
    return outcome.status;
}
