#pragma once

#include "tests/e2e/extension/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ovelix::test {

// A named network namespace of the test's own ("ip netns add"), with its
// loopback up and a veth pair, one end holding 198.18.0.1/24, so that addresses of
// 198.18.0.0/24 are routed but reach nobody. Threads join it with enter();
// sockets keep the namespace they were made in. Rules and links inside it go
// when it is deleted at the end. Needs root and iproute2.
class NetworkNamespace {
public:
    explicit NetworkNamespace(std::string name)
        : m_name(std::move(name))
    {
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
            if (::access(candidate, X_OK) == 0) {
                m_ip = candidate;
                break;
            }
        }
        if (m_ip.empty() || ::geteuid() != 0)
            return;
        if (::access(("/run/netns/" + m_name).c_str(), F_OK) == 0)
            run({m_ip, "netns", "del", m_name}); // left by a test that was killed
        if (!run({m_ip, "netns", "add", m_name}))
            return;
        m_created = true;
        m_ok = run({m_ip, "-n", m_name, "link", "set", "lo", "up"})
            && run({m_ip, "-n", m_name, "link", "add", "ovx0", "type", "veth", "peer", "name", "ovx1"})
            && run({m_ip, "-n", m_name, "addr", "add", "198.18.0.1/24", "dev", "ovx0"})
            && run({m_ip, "-n", m_name, "link", "set", "ovx0", "up"})
            && run({m_ip, "-n", m_name, "link", "set", "ovx1", "up"});
    }
    ~NetworkNamespace()
    {
        if (m_created)
            run({m_ip, "netns", "del", m_name});
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool ok() const { return m_ok; }
    const std::string& name() const { return m_name; }

    // Moves the calling thread into the namespace.
    bool enter() const
    {
        const int fd = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return entered;
    }

    // Runs `body` on a thread of its own inside the namespace and waits for
    // it: what the body makes (sockets, threads, child processes) is the
    // namespace's, and the caller's thread stays where it was.
    void inside(const std::function<void()>& body) const
    {
        std::thread([&] {
            if (enter())
                body();
            else
                ADD_FAILURE() << "could not enter the network namespace " << m_name;
        }).join();
    }

    // Runs a program with `ip netns exec`; true when it exits with 0.
    bool exec(std::vector<std::string> command) const
    {
        command.insert(command.begin(), {m_ip, "netns", "exec", m_name});
        return run(command);
    }

private:
    static bool run(const std::vector<std::string>& arguments)
    {
        ChildProcess child(arguments, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        return child.wait(kHangLimit) == 0;
    }

    std::string m_name;
    std::string m_ip;
    bool m_created = false;
    bool m_ok = false;
};

} // namespace ovelix::test
