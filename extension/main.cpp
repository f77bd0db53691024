// OvelixHalvonProxy [--detach] [--application BUNDLE] --configuration FILE --status FILE
//
// Runs the transparent-proxy provider under the host that stands in for the
// system: reads the saved configuration, starts the provider over netfilter
// capture, keeps the status file current, and stops cleanly on SIGTERM or
// SIGINT, or when a file named "stop" appears beside the status file (the
// daemon runs as root, so the application that started it cannot signal it;
// the application removes a stale request before it starts the daemon).
// Capture needs root (CAP_NET_ADMIN): without it the start is refused and the
// status file says why. With --detach the program goes on in the background,
// in a session of its own, and prints that process's id: so a prompt that
// started it (pkexec) ends at once and its caller learns whom to follow.
//
// The configuration and the status file lie in one folder, the tunnel's,
// which belongs to the user who started the daemon (through pkexec: its
// PKEXEC_UID): the folder is opened once and everything in it is reached
// through that (TunnelFolder), so a user who swaps files or the folder itself
// for links never makes root touch anything elsewhere. The application whose
// traffic is its own is the bundle BUNDLE, else the one the daemon's program
// lies in; its processes are those that user runs from it (ProcessIdentity).

#include "extension/ProxyProvider.h"
#include "extension/platform/ProviderHost.h"
#include "extension/platform/StatusFile.h"
#include "extension/platform/linux/LinuxProviderServices.h"
#include "extension/platform/linux/CaptureGuard.h"
#include "extension/platform/linux/NetfilterFlowSource.h"
#include "extension/platform/linux/ProcessIdentity.h"
#include "extension/platform/linux/TunnelFolder.h"

#include "extension/platform/linux/Asio.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kUsageError = 64;
constexpr int kReactorThreads = 2;
// How often the stop request and the engine's reachability are looked at.
constexpr std::chrono::milliseconds kStopRequestInterval{500};

constexpr const char* kStopRequest = "stop";
// A configuration is a few hundred bytes; more is not one.
constexpr std::size_t kConfigurationLimit = 1024 * 1024;

void usage()
{
    std::cerr << "usage: OvelixHalvonProxy [--detach] [--application BUNDLE] --configuration FILE --status FILE\n";
}

// The user on whose behalf the daemon runs: the one who passed the
// administrator prompt, else whoever runs it.
uid_t invokingUser()
{
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        char* end = nullptr;
        const unsigned long uid = std::strtoul(value, &end, 10);
        if (*end == '\0' && uid < static_cast<unsigned long>(static_cast<uid_t>(-1)))
            return static_cast<uid_t>(uid);
    }
    return ::getuid();
}

// The engine's port as the provider reads it from the configuration.
std::uint16_t enginePortOf(const ovelix::ProtocolConfiguration& configuration)
{
    std::uint16_t port = ovelix::ProxyProvider::kDefaultEnginePort;
    if (configuration.isTunnelProvider && configuration.providerConfiguration) {
        const auto& values = *configuration.providerConfiguration;
        if (auto it = values.find("enginePort"); it != values.end() && it->is_number_unsigned()
            && it->get<std::uint64_t>() < 65536)
            port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    }
    return port;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace ovelix;

    std::string configurationPath;
    std::string statusPath;
    std::string applicationPath;
    bool detach = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--detach" && !detach) {
            detach = true;
        } else if ((argument == "--configuration" || argument == "--status" || argument == "--application")
                   && i + 1 < argc) {
            (argument == "--configuration" ? configurationPath
                                           : argument == "--status" ? statusPath : applicationPath) = argv[++i];
        } else {
            usage();
            return kUsageError;
        }
    }
    const std::filesystem::path configurationFile = std::filesystem::path(configurationPath).lexically_normal();
    const std::filesystem::path statusFile = std::filesystem::path(statusPath).lexically_normal();
    if (configurationPath.empty() || statusPath.empty() || !configurationFile.has_filename()
        || !statusFile.has_filename() || configurationFile.parent_path() != statusFile.parent_path()) {
        usage();
        return kUsageError;
    }

    if (detach) {
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("OvelixHalvonProxy: fork");
            return 1;
        }
        if (child > 0) {
            std::printf("%ld\n", static_cast<long>(child));
            return 0;
        }
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd <= 2 && null >= 0; ++fd)
            ::dup2(null, fd);
        if (null > 2)
            ::close(null);
    }

    // Before any thread exists: the guard is forked from this process.
    const CaptureGuard guard = CaptureGuard::launch();

    const uid_t user = invokingUser();
    std::string refusal;
    const auto folder = TunnelFolder::open(statusFile.parent_path().empty() ? "." : statusFile.parent_path(), user,
                                           &refusal);
    if (!folder) {
        // Nothing is written into a folder that is refused.
        std::cerr << "OvelixHalvonProxy: the tunnel folder " << statusFile.parent_path() << " is refused: " << refusal
                  << "\n";
        return 1;
    }
    const StatusFile status(folder, statusFile.filename().string(), static_cast<long>(::getpid()));
    auto writeStatusNow = [&status](const TunnelStatusReport& report) {
        if (!status.write(report))
            std::cerr << "OvelixHalvonProxy: could not write " << status.path() << "\n";
    };

    std::string reason;
    std::optional<ProtocolConfiguration> configuration;
    if (auto text = folder->read(configurationFile.filename().string(), kConfigurationLimit, &reason))
        configuration = ProtocolConfiguration::fromJson(*text, &reason);
    if (!configuration) {
        const std::string message = "Could not read the configuration " + configurationPath + ": " + reason;
        std::cerr << "OvelixHalvonProxy: " << message << "\n";
        writeStatusNow({TunnelStatus::disconnected, message});
        return 1;
    }

    std::error_code ownPathError;
    const std::optional<std::filesystem::path> bundle = !applicationPath.empty()
        ? std::optional<std::filesystem::path>(applicationPath)
        : ProcessIdentity::bundleAbove(std::filesystem::read_symlink("/proc/self/exe", ownPathError));
    std::optional<ProcessIdentity::Application> application;
    if (bundle) {
        application = ProcessIdentity::trust(*bundle, user, &reason);
        if (!application)
            std::cerr << "OvelixHalvonProxy: the application's traffic is filtered too: " << reason << "\n";
    }

    // Each relayed connection holds six descriptors (its two sockets and a
    // pipe each way); the usual soft limit of 1024 would refuse a busy
    // browser's connections. Nothing here uses select(), so the hard limit
    // is safe.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    // The tunnel folder's file work, in order, away from the reactor: a
    // user's folder may be slow (a network or user-space file system), and
    // the reactor carries everyone's connections.
    asio::thread_pool fileWork(1);
    auto writeStatus = [&fileWork, &writeStatusNow](const TunnelStatusReport& report) {
        asio::post(fileWork, [&writeStatusNow, report] { writeStatusNow(report); });
    };
    asio::signal_set signals(context, SIGTERM, SIGINT);
    std::vector<std::thread> reactor;
    for (int i = 0; i < kReactorThreads; ++i)
        reactor.emplace_back([&context] { context.run(); });

    std::mutex mutex;
    std::condition_variable ended;
    std::optional<int> exitCode;
    auto finish = [&](int code) {
        {
            std::lock_guard lock(mutex);
            if (!exitCode)
                exitCode = code;
        }
        ended.notify_all();
    };

    {
        LinuxProviderServices services(context);
        auto provider = std::make_shared<ProxyProvider>(services);
        NetfilterFlowSource source(context, [&guard](std::optional<std::uint64_t> handle) { guard.tell(handle); });
        source.setEnginePort(enginePortOf(*configuration));
        source.setProcessIdentity(ProcessIdentity(application));
        bool wasRunning = false;
        ProviderHost host(provider, *configuration, source, [&](const TunnelStatusReport& report) {
            writeStatus(report);
            if (report.status != TunnelStatus::disconnected)
                wasRunning = true;
            else if (wasRunning)
                finish(report.error ? 1 : 0);
        });

        signals.async_wait([&](const asio::error_code& error, int) {
            if (error)
                return;
            host.stop([&] { finish(0); });
        });

        asio::steady_timer stopPoll(context);
        std::function<void()> watchStopRequest = [&] {
            stopPoll.expires_after(kStopRequestInterval);
            stopPoll.async_wait([&](const asio::error_code& error) {
                if (error)
                    return;
                asio::post(fileWork, [&] {
                    const bool requested = folder->remove(kStopRequest);
                    asio::post(context, [&, requested] {
                        if (requested) {
                            host.stop([&] { finish(0); });
                            return;
                        }
                        // QUIC is refused while the provider would take its flows.
                        source.setRefuseQuic(host.status().status == TunnelStatus::connected
                                             && provider->engineReachable());
                        watchStopRequest();
                    });
                });
            });
        };
        watchStopRequest();
        host.start();

        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return exitCode.has_value(); });
        lock.unlock();
        // Nothing may call into the host or the provider once they go.
        asio::error_code ignored;
        signals.cancel(ignored);
        work.reset();
        context.stop();
        for (auto& thread : reactor)
            thread.join();
    }
    // The last status is written before the daemon ends.
    fileWork.join();
    return *exitCode;
}
