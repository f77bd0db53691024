#include "platform/networksetup/linux/NetworkConnections.h"

#include "platform/networksetup/linux/HelperProcess.h"

#include <climits>
#include <fstream>
#include <sstream>

namespace ovelix::NetworkConnections {

std::filesystem::path routeTablePath()
{
    const QString chosen = qEnvironmentVariable("OVELIX_NETWORKSETUP_ROUTES");
    return chosen.isEmpty() ? std::filesystem::path("/proc/net/route") : std::filesystem::path(chosen.toStdString());
}

std::optional<std::string> defaultRouteInterfaceIn(const std::string& tableText)
{
    std::istringstream lines(tableText);
    std::string line;
    std::getline(lines, line); // column titles
    std::optional<std::string> best;
    long bestMetric = LONG_MAX;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        if (destination != "00000000" || mask != "00000000" || !(flagBits & 0x1))
            continue;
        const long value = std::strtol(metric.c_str(), nullptr, 10);
        if (!best || value < bestMetric) {
            best = iface;
            bestMetric = value;
        }
    }
    return best;
}

std::optional<std::string> defaultRouteInterface(const std::filesystem::path& table)
{
    std::ifstream in(table);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return defaultRouteInterfaceIn(text.str());
}

QString nmcliProgram()
{
    return HelperProcess::resolve("OVELIX_NETWORKSETUP_NMCLI", QStringLiteral("nmcli"));
}

std::vector<NetworkConnection> parseTerse(const std::string& text)
{
    std::vector<NetworkConnection> result;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Terse mode escapes ':' and '\' inside values with a backslash.
        std::vector<std::string> fields(1);
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                fields.back() += line[++i];
            else if (line[i] == ':')
                fields.emplace_back();
            else
                fields.back() += line[i];
        }
        if (fields.size() != 5 || fields[0].empty())
            continue;
        NetworkConnection connection{fields[0], fields[1], fields[2], fields[3], fields[4] == "yes"};
        if (connection.type == "loopback")
            continue;
        result.push_back(std::move(connection));
    }
    return result;
}

std::optional<std::vector<NetworkConnection>> list(const QString& nmcli)
{
    if (nmcli.isEmpty())
        return std::nullopt;
    const HelperProcess run = HelperProcess::run(
        nmcli, {QStringLiteral("-t"), QStringLiteral("-e"), QStringLiteral("yes"), QStringLiteral("-f"),
                QStringLiteral("NAME,UUID,TYPE,DEVICE,ACTIVE"), QStringLiteral("connection"), QStringLiteral("show")});
    if (!run.succeeded())
        return std::nullopt;
    return parseTerse(run.out.toStdString());
}

} // namespace ovelix::NetworkConnections
