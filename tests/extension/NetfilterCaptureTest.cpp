/*
 * Checks the capture path from the kernel's tables up to finished flows, with real sockets, forked
 * processes and nftables. SocketTable turns a pair of addresses into a socket's inode and that
 * into the process holding it; EngineListener and ProcessIdentity are tested for what they tell
 * about a process id; NetfilterFlowSource then installs the rules, accepts redirected connections
 * and offers them to a sink. The Capture tests need root and a network namespace, and whatever
 * touches sockets or tables there, reactor threads included, must run inside that namespace.
 */
#include "extension/platform/linux/CaptureTable.h"
#include "extension/platform/linux/EngineListener.h"
#include "extension/platform/linux/NetfilterFlowSource.h"
#include "extension/platform/linux/ProcessIdentity.h"
#include "extension/platform/linux/SocketTable.h"
#include "tests/e2e/extension/ChildProcess.h"
#include "tests/extension/NetworkNamespace.h"
#include "tests/support/FreePort.h"
#include "tests/support/HangLimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace ovelix::test {
namespace {

// Takes the port in host order. The storage type is larger than an IPv4 address, so callers pass
// sizeof(sockaddr_in) to bind and connect.
sockaddr_storage ipv4(const char* address, std::uint16_t port)
{
    sockaddr_storage storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &v4.sin_addr);
    return storage;
}

// Needed after a bind to port 0 or a connect, when only the kernel knows the port it chose. An
// AF_INET6 socket gives an IPv6 address even while it talks IPv4.
sockaddr_storage addressOf(int fd, bool peer)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (peer)
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    else
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return storage;
}

// A TCP connection from this process to `address`:`port`; -1 when it fails.
int connectTo(const char* address, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage target = ipv4(address, port);
    // Set before connect because on Linux the send timeout also bounds the connection attempt;
    // without it an address where nobody answers could hold the test far longer. The division
    // turns milliseconds into the whole seconds of the first field.
    timeval limit{kHangLimit.count() / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Ends on the peer's close (0) and on an error or timeout (-1) alike, so a broken connection shows
// only as a shorter text.
std::string readToEnd(int fd)
{
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

TEST(SocketTable, AConnectionIsTracedToTheProcessThatHoldsIt)
{
    // The kernel prints an IPv4 address as one 32-bit word, so on a little-endian machine the
    // bytes 7F 00 00 01 read 0100007F; the port is plain hex, 80 = 0050.
    EXPECT_EQ(SocketTable::tableAddress(ipv4("127.0.0.1", 80)), "0100007F:0050");
    EXPECT_EQ(SocketTable::tableAddress(ipv4("198.18.0.2", 443), true),
              "0000000000000000FFFF0000020012C6:01BB");

    // Three rows that differ in the `st` column: 0A is listening, 01 established, 06 time-wait.
    // The last has inode 0, as no process holds it any more. D431 is port 54321 and 1F90 is 8080.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0 100 0 0 10 0\n"
        "   1: 010012C6:D431 020012C6:0050 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 20 4 30 10 -1\n"
        "   2: 010012C6:D432 020012C6:0050 06 00000000:00000000 03:00000000 00000000     0        0 0 3 0\n";
    EXPECT_EQ(SocketTable::inodeIn(table, "010012C6:D431", "020012C6:0050"), 222u);
    EXPECT_EQ(SocketTable::rowIn(table, "010012C6:D431", "020012C6:0050")->uid, 1000u);
    EXPECT_EQ(SocketTable::inodeIn(table, "020012C6:0050", "010012C6:D431"), std::nullopt) << "direction matters";
    EXPECT_EQ(SocketTable::inodeIn(table, "010012C6:D432", "020012C6:0050"), std::nullopt) << "a closed socket";
    EXPECT_EQ(SocketTable::inodeIn("garbage\nmore garbage\n", "a", "b"), std::nullopt);

    // A real connection on the loopback: its client end is ours.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage any = ipv4("127.0.0.1", 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    // Nobody accepts in this test: the kernel completes the handshake from the backlog, so connect
    // succeeds all the same.
    ASSERT_EQ(::listen(listener, 1), 0);
    const sockaddr_storage server = addressOf(listener, false);
    const int client = connectTo("127.0.0.1", ntohs(reinterpret_cast<const sockaddr_in&>(server).sin_port));
    ASSERT_GE(client, 0);
    const sockaddr_storage clientAddress = addressOf(client, false);
    EXPECT_EQ(SocketTable::owner(clientAddress, server), ::getpid());
    // The kernel's row names the socket itself and its user.
    struct stat socketFile {};
    // For a socket, fstat gives as st_ino the same number that the kernel's table lists as its
    // inode.
    ASSERT_EQ(::fstat(client, &socketFile), 0);
    const auto row = SocketTable::rowOf(clientAddress, server);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->inode, socketFile.st_ino);
    EXPECT_EQ(row->uid, ::geteuid());
    // A dual-stack socket talking IPv4, as the capture sees it: by its IPv4
    // addresses.
    const int dual = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(dual, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = reinterpret_cast<const sockaddr_in&>(server).sin_port;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    ASSERT_EQ(::connect(dual, reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped), 0);
    const sockaddr_storage dualStorage = addressOf(dual, false);
    const auto& dualAddress = reinterpret_cast<const sockaddr_in6&>(dualStorage);
    ASSERT_EQ(::fstat(dual, &socketFile), 0);
    // The kernel lists this socket among the IPv6 ones, under mapped addresses, yet the question
    // is put with plain IPv4 addresses, so the lookup has to cover both tables.
    const auto dualRow = SocketTable::rowOf(ipv4("127.0.0.1", ntohs(dualAddress.sin6_port)), server);
    ASSERT_TRUE(dualRow);
    EXPECT_EQ(dualRow->inode, socketFile.st_ino);
    ::close(dual);
    EXPECT_EQ(SocketTable::owner(server, ipv4("127.0.0.1", 9)), std::nullopt);

    // The listener itself, as the engine's proxy port is found: the kernel
    // names the listening socket, and its holders are found by it.
    const std::uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(server).sin_port);
    ASSERT_EQ(::fstat(listener, &socketFile), 0);
    const auto listening = SocketTable::loopbackListener(port);
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->inode, socketFile.st_ino);
    EXPECT_EQ(listening->uid, ::geteuid());
    EXPECT_EQ(SocketTable::descriptorHolding(::getpid(), listening->inode), listener);
    EXPECT_EQ(SocketTable::descriptorHolding(::getppid(), listening->inode), std::nullopt);
    EXPECT_TRUE(SocketTable::stillHolds(::getpid(), listener, listening->inode));
    EXPECT_FALSE(SocketTable::stillHolds(::getpid(), client, listening->inode)) << "another descriptor";
    const auto holders = SocketTable::processesHolding(listening->inode, ::geteuid());
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, ::getpid());
    EXPECT_EQ(holders[0].fd, listener);
    // A port whose only socket is a connection, and one bound but not
    // listening: no listener either way.
    const std::uint16_t clientPort = ntohs(reinterpret_cast<const sockaddr_in&>(clientAddress).sin_port);
    EXPECT_EQ(SocketTable::loopbackListener(clientPort), std::nullopt) << "a connection is no listener";
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    const sockaddr_storage boundAddress = addressOf(bound, false);
    EXPECT_EQ(SocketTable::loopbackListener(ntohs(reinterpret_cast<const sockaddr_in&>(boundAddress).sin_port)),
              std::nullopt);
    ::close(bound);
    EXPECT_EQ(SocketTable::listenerIn(table, "0100007F:1F90"), 111u);
    EXPECT_EQ(SocketTable::listenerIn(table, "010012C6:D431"), std::nullopt) << "a connection is no listener";
    ::close(client);
    ::close(listener);
}

TEST(SocketTable, AConnectionOfANewThreadOrChildIsTracedToItsProcess)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage any = ipv4("127.0.0.1", 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const sockaddr_storage server = addressOf(listener, false);
    const std::uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(server).sin_port);

    // A thread's id is among the newest, and its /proc entry shows this
    // process's descriptors: the owner is the process.
    int threadClient = -1;
    // Joining ends the thread but not its socket: descriptors belong to the process, so the
    // connection can still be looked up.
    std::thread([&] { threadClient = connectTo("127.0.0.1", port); }).join();
    ASSERT_GE(threadClient, 0);
    EXPECT_EQ(SocketTable::owner(addressOf(threadClient, false), server), ::getpid());

    // A child that connects after it started: found as itself.
    int ready[2];
    // The pipe carries the child's own address back and orders the steps: the read below returns
    // only once the child has connected.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    // The child must not fall through into the test's code, so it stays in this branch until it is
    // killed; pausing keeps its connection open. It opened the socket after the fork, so this
    // process has no copy.
    if (child == 0) {
        const int fd = connectTo("127.0.0.1", port);
        const sockaddr_storage own = addressOf(fd, false);
        (void)!::write(ready[1], &own, sizeof own);
        ::pause();
        ::_exit(0);
    }
    sockaddr_storage childAddress{};
    ASSERT_EQ(::read(ready[0], &childAddress, sizeof childAddress), static_cast<ssize_t>(sizeof childAddress));
    EXPECT_EQ(SocketTable::owner(childAddress, server), child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(threadClient);
    ::close(listener);
}

TEST(SocketTable, LikelyOwnersAreSearchedFirst)
{
    using Candidate = SocketTable::Candidate;
    const pid_t unknown = std::numeric_limits<pid_t>::max();
    struct Case {
        const char* name;
        std::vector<Candidate> candidates;
        SocketTable::Hints hints;
        pid_t lastPid;
        std::vector<pid_t> order;
    };
    // A candidate is a process id and its user; hints are the socket's user and the recent owners.
    // In the recent case the hints 60, 999, 42, 60 give 60 and 42: 999 is no candidate and the
    // second 60 is a repeat. Then comes 300, the one left of user 1000, and 10 last.
    const std::vector<Case> cases = {
        {"newest first", {{10, 0}, {300, 0}, {42, 0}}, {}, unknown, {300, 42, 10}},
        // Ids above the last one given are from before the ids wrapped.
        {"after a wrap", {{10, 0}, {300, 0}, {42, 0}, {60, 0}}, {}, 50, {42, 10, 300, 60}},
        {"the socket's user first", {{10, 0}, {300, 1000}, {42, 1000}, {60, 0}}, {1000, {}}, unknown, {300, 42, 60, 10}},
        // Recent owners come before all; one that has ended is left out,
        // and none is searched twice.
        {"recent owners",
         {{10, 0}, {300, 1000}, {42, 1000}, {60, 0}},
         {1000, {60, 999, 42, 60}},
         unknown,
         {60, 42, 300, 10}},
        {"nobody", {}, {1000, {7}}, unknown, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SocketTable::searchOrder(c.candidates, c.hints, c.lastPid), c.order) << c.name;
}

// A stand-in engine in a process of its own, driven over a socket pair one
// command at a time: each answer comes once the command is done, so the test
// never waits on a clock. After fork it makes system calls only.
class EngineProcess {
public:
    // Forks at once. The child goes into serve, which never returns, so the lines after the branch
    // run in the parent alone. If the pair cannot be made, m_control stays -1: ask answers -1 and
    // stop does nothing.
    explicit EngineProcess(std::uint16_t port)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(pair[0]);
            serve(pair[1], port);
        }
        ::close(pair[1]);
        m_control = pair[0];
    }
    ~EngineProcess() { stop(); }

    // Listens anew on the port (a socket of its own): 0, else an errno.
    int listen() { return ask('l'); }
    // Closes its listener; the helpers it handed it to end.
    int close() { return ask('c'); }
    // A helper: a child handed the listener, as the engine's helpers are.
    pid_t helper() { return ask('h'); }
    void stop()
    {
        // Makes a second call harmless: the test stops an engine by hand and the destructor comes
        // here again.
        if (m_control < 0)
            return;
        // The answer arrives after the helpers are gone, and waitpid below returns after the
        // engine itself is, so on return nothing of this engine holds the port any more.
        ask('q');
        ::close(m_control);
        m_control = -1;
        ::waitpid(pid, nullptr, 0);
    }

    pid_t pid = -1;

private:
    // One byte out, one int back, with both sides blocking, so commands never overlap. -1 stands
    // for a broken exchange; it cannot be mistaken for success, which is 0 or a positive process
    // id.
    int ask(char command)
    {
        int answer = -1;
        if (::write(m_control, &command, 1) != 1 || ::read(m_control, &answer, sizeof answer) != sizeof answer)
            return -1;
        return answer;
    }

    [[noreturn]] static void serve(int control, std::uint16_t port)
    {
        int listener = -1;
        // A fixed array, since a vector would allocate memory, which is not dependable in a child
        // forked from a process with several threads. A ninth request for a helper is answered
        // with 0.
        pid_t helpers[8];
        int helperCount = 0;
        // Each helper holds its own reference to the listening socket, so the port stays taken
        // until the last one has gone. Waiting for each makes sure of that before the answer is
        // sent.
        const auto endHelpers = [&] {
            for (int i = 0; i < helperCount; ++i) {
                ::kill(helpers[i], SIGKILL);
                ::waitpid(helpers[i], nullptr, 0);
            }
            helperCount = 0;
        };
        char command;
        while (::read(control, &command, 1) == 1) {
            int answer = 0;
            if (command == 'l') {
                // A new socket each time, hence a new inode even in the same process on the same
                // port. It is made here, not before the fork, so the test process and the engines
                // forked later never hold it.
                listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                int on = 1;
                ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
                    || ::listen(listener, 4) != 0)
                    answer = errno;
            } else if (command == 'c') {
                endHelpers();
                ::close(listener);
                listener = -1;
            } else if (command == 'h' && helperCount < 8) {
                // Close-on-exec does not matter here: the helper never executes another program,
                // so it keeps the listener it inherits.
                const pid_t helper = ::fork();
                if (helper == 0) {
                    ::close(control);
                    for (;;)
                        ::pause();
                }
                helpers[helperCount++] = helper;
                answer = helper;
            } else if (command == 'q') {
                break;
            }
            (void)!::write(control, &answer, sizeof answer);
        }
        endHelpers();
        int done = 0;
        (void)!::write(control, &done, sizeof done);
        ::_exit(0);
    }

    int m_control = -1;
};

TEST(EngineListener, TheEngineIsKnownOnceAndARestartedOneIsRecognised)
{
    const auto port = static_cast<std::uint16_t>(freePort());
    int questions = 0;
    EngineListener listener([&](std::uint16_t asked) {
        ++questions;
        return SocketTable::loopbackListener(asked);
    });
    listener.setPort(port);

    EngineProcess first(port);
    ASSERT_GT(first.pid, 0);
    // The engine connects before it listens: judged again once it does.
    EXPECT_FALSE(listener.isEngine(first.pid));
    ASSERT_EQ(first.listen(), 0);
    // The no given a moment ago must not stick: the process is the same, only its socket is new.
    EXPECT_TRUE(listener.isEngine(first.pid));
    const pid_t helper = first.helper();
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(listener.isEngine(helper)) << "a helper holds the same socket";

    // Other programs' connections, many processes, each asked more than
    // once: none costs a question to the kernel.
    const int asked = questions;
    // Held by pointer because each object owns a child process and ends it in its destructor; a
    // copy would do so twice. None of these is told to listen.
    std::vector<std::unique_ptr<EngineProcess>> others;
    for (int i = 0; i < 6; ++i)
        others.push_back(std::make_unique<EngineProcess>(port));
    for (int round = 0; round < 2; ++round) {
        for (const auto& other : others)
            EXPECT_FALSE(listener.isEngine(other->pid));
        EXPECT_FALSE(listener.isEngine(::getpid()));
        EXPECT_TRUE(listener.isEngine(first.pid));
        EXPECT_TRUE(listener.isEngine(helper));
    }
    EXPECT_EQ(questions, asked) << "the listener is asked for per process";

    // Restarted: a new process listens on the same port.
    first.stop();
    EngineProcess second(port);
    ASSERT_EQ(second.listen(), 0);
    EXPECT_TRUE(listener.isEngine(second.pid));
    EXPECT_FALSE(listener.isEngine(others[0]->pid));
    EXPECT_FALSE(listener.isEngine(helper)) << "gone with its engine";

    // The same process listening on a new socket, handed to a new helper.
    ASSERT_EQ(second.close(), 0);
    // Same process id, new inode: a listener known only by its old socket would give a wrong
    // answer below.
    ASSERT_EQ(second.listen(), 0);
    const pid_t secondHelper = second.helper();
    EXPECT_TRUE(listener.isEngine(secondHelper));
    EXPECT_TRUE(listener.isEngine(second.pid));

    // The next engine starts (and connects) while the old one still
    // listens, and listens once that one has stopped listening, still
    // running.
    EngineProcess third(port);
    // The port still belongs to `second`, so the new process is not the engine yet, and this
    // answer has to be given up once it listens.
    EXPECT_FALSE(listener.isEngine(third.pid));
    // The order matters: while `second` listens, the bind in `third` would fail.
    ASSERT_EQ(second.close(), 0);
    ASSERT_EQ(third.listen(), 0);
    EXPECT_TRUE(listener.isEngine(third.pid));
    EXPECT_FALSE(listener.isEngine(second.pid));
    EXPECT_FALSE(listener.isEngine(others[1]->pid));

    // Another port forgets this one's engine.
    listener.setPort(static_cast<std::uint16_t>(freePort()));
    EXPECT_FALSE(listener.isEngine(third.pid));
}

// Waits until `pid` runs `program` with its arguments in place (the
// executable changes before the arguments are laid out).
bool runs(pid_t pid, const fs::path& program)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 400; ++i) {
        std::error_code error;
        std::ifstream arguments(proc + "/cmdline");
        // The error overload gives an empty path instead of throwing when the process is gone or
        // cannot be read, so that just counts as a failed try. An empty cmdline means that the
        // arguments are not laid out yet.
        if (fs::read_symlink(proc + "/exe", error) == program && arguments.peek() != EOF)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(ProcessIdentity, OnlyTheApplicationsOwnBundleNamesAProcessAndNothingElseCanClaimIt)
{
    std::string pattern = (fs::temp_directory_path() / "ovelix-identity-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    const fs::path bundle = folder / "Demo.app";
    const fs::path contents = bundle / "Contents";
    fs::create_directories(contents / "Helpers");
    std::ofstream(contents / "Info.json") << R"({"CFBundleIdentifier":"org.example.demo"})";
    // Made canonical because /proc shows a process's executable with links resolved, and the
    // checks compare with that path; /bin may itself be a link.
    const fs::path sleep = fs::canonical(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep");
    fs::copy_file(sleep, contents / "Helpers" / "own");
    fs::create_symlink(sleep, contents / "Helpers" / "sleeper");
    // mkdtemp leaves the folder to its owner alone; this opens it for reading but not for writing,
    // as write access for others is ground for refusal.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                | fs::perms::others_read | fs::perms::others_exec);
    // Someone else's folder that looks the same, with the same claim.
    const fs::path forged = folder / "forged" / "Demo.app" / "Contents";
    fs::create_directories(forged / "Helpers");
    std::ofstream(forged / "Info.json") << R"({"CFBundleIdentifier":"org.example.demo"})";
    fs::copy_file(sleep, forged / "Helpers" / "own");

    EXPECT_EQ(ProcessIdentity::bundleAbove(contents / "Library" / "X.systemextension" / "Proxy"), bundle);
    EXPECT_EQ(ProcessIdentity::bundleAbove("/usr/bin/curl"), std::nullopt);

    std::string reason;
    const auto application = ProcessIdentity::trust(bundle, ::geteuid(), &reason);
    ASSERT_TRUE(application) << reason;
    EXPECT_EQ(application->identifier, "org.example.demo");
    const ProcessIdentity identity(application);

    EXPECT_EQ(identity.signingIdentifier(::getpid()), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(identity.signingIdentifier(0), "");
    EXPECT_EQ(identity.signingIdentifier(0x7ffffff0), "");

    // Starts the command, waits until it really runs `program`, asks for its name, then kills and
    // reaps it. Asked too early, the child could still show this test's own executable, as it does
    // between fork and exec.
    auto nameOf = [&](std::vector<std::string> command, const fs::path& program) {
        ChildProcess child(std::move(command));
        EXPECT_TRUE(runs(child.pid(), program));
        std::string name = identity.signingIdentifier(child.pid());
        child.signal(SIGKILL);
        child.wait();
        return name;
    };
    // The bundle's own program, and a helper that links to a system program
    // started by its bundle path, are the application's.
    EXPECT_EQ(nameOf({(contents / "Helpers" / "own").string(), "5"}, contents / "Helpers" / "own"),
              "org.example.demo");
    EXPECT_EQ(nameOf({(contents / "Helpers" / "sleeper").string(), "5"}, sleep), "org.example.demo");
    // A bundle path only claimed as the name of another program, and a copy
    // in a bundle of its own, are not.
    EXPECT_EQ(nameOf({"/bin/bash", "-c", "exec -a \"$0\" " + sleep.string() + " 5", (contents / "Helpers" / "own").string()},
                     sleep),
              sleep.string());
    EXPECT_EQ(nameOf({(forged / "Helpers" / "own").string(), "5"}, forged / "Helpers" / "own"),
              (forged / "Helpers" / "own").string());

    // A folder inside that others may write to could hold anyone's program.
    fs::permissions(contents / "Helpers", fs::perms::all);
    // `identity` was made before the change, so the permissions have to be looked at when the
    // question is asked, not only when the bundle was first trusted.
    EXPECT_EQ(nameOf({(contents / "Helpers" / "own").string(), "5"}, contents / "Helpers" / "own"),
              (contents / "Helpers" / "own").string());
    // Nor is a bundle trusted that others may change, or one without an identifier.
    fs::permissions(bundle, fs::perms::all);
    EXPECT_FALSE(ProcessIdentity::trust(bundle, ::geteuid(), &reason));
    EXPECT_EQ(reason, "others may write to " + fs::canonical(bundle).string());
    fs::permissions(bundle, fs::perms::owner_all);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(bundle.c_str(), 54321, -1), 0);
        EXPECT_FALSE(ProcessIdentity::trust(bundle, ::geteuid(), &reason)) << "another user's bundle";
        ASSERT_EQ(::chown(bundle.c_str(), 0, -1), 0);
    }
    fs::remove(contents / "Info.json");
    ASSERT_EQ(::mkfifo((contents / "Info.json").c_str(), 0600), 0);
    EXPECT_FALSE(ProcessIdentity::trust(bundle, ::geteuid(), &reason)) << "a FIFO is never waited on";
    fs::remove_all(folder);
}

// A reactor whose threads live in the test's namespace, so that sockets it
// makes and the socket table it reads are the namespace's.
class NamespacedReactor {
public:
    // A thread's network namespace is its own, so each thread enters before it runs any handler.
    // The work guard keeps run() from returning while nothing is queued. `space` is held by
    // reference and has to outlive the start of the threads; the fixture owns it for the whole
    // test.
    explicit NamespacedReactor(const NetworkNamespace& space)
        : m_work(asio::make_work_guard(m_context))
    {
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this, &space] {
                space.enter();
                m_context.run();
            });
    }
    ~NamespacedReactor()
    {
        // Stopping drops handlers that have not run; the threads are joined before the context
        // they use is destroyed.
        m_work.reset();
        m_context.stop();
        for (auto& thread : m_threads)
            thread.join();
    }
    asio::io_context& context() { return m_context; }

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
};

// Gives each test a network namespace of its own, so its rules and sockets stay apart from the
// machine's real network. Without root SetUp skips, the body does not run and `space` stays null.
class Capture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "capture needs root (a network namespace and nftables); CI runs this as root";
        space = std::make_unique<NetworkNamespace>("ovx-capture-" + std::to_string(::getpid()));
        ASSERT_TRUE(space->ok()) << "the test's network namespace could not be set up";
    }
    std::unique_ptr<NetworkNamespace> space;
};

TEST_F(Capture, TheTableReplacesALeftOverOneAndIsRemovedOnlyByItsOwnHandle)
{
    CaptureTable::Plan plan;
    plan.listenerPort = 4242;
    const std::string text = CaptureTable::installCommands(plan);
    EXPECT_NE(text.find("redirect to :4242"), std::string::npos);
    // 20310 is 0x4f56, the value that nft writes back as 0x00004f56 in the listing checked further
    // down.
    EXPECT_NE(text.find("meta mark 20310 return"), std::string::npos);
    EXPECT_NE(text.find("udp dport 443 reject"), std::string::npos);
    EXPECT_EQ(text.find("nfproto ipv6"), std::string::npos) << "IPv6 is left alone without a listener on ::1";
    plan.ipv6 = true;
    EXPECT_NE(CaptureTable::installCommands(plan).find("nfproto ipv6 tcp dport { 80, 443 } redirect to :4242"),
              std::string::npos);

    space->inside([&] {
        EXPECT_FALSE(CaptureTable::exists());
        EXPECT_EQ(CaptureTable::remove(), std::nullopt) << "removing what is not there is no failure";
        ASSERT_EQ(CaptureTable::install(plan), std::nullopt);
        const auto first = CaptureTable::handle();
        ASSERT_TRUE(first);

        // A daemon that died left its table: the next install replaces it.
        ASSERT_EQ(CaptureTable::install(plan), std::nullopt);
        const auto second = CaptureTable::handle();
        ASSERT_TRUE(second);
        // The kernel numbers each new table, and this difference is what lets a late guard remove
        // by number without hitting the successor.
        EXPECT_NE(first, second);
        std::string listing;
        EXPECT_EQ(CaptureTable::run("list tables\n", &listing), std::nullopt);
        EXPECT_EQ(listing, "table inet ovelix_halvon\n");

        // The dead daemon's guard comes late: the newer table stays.
        EXPECT_NE(CaptureTable::remove(*first), std::nullopt);
        EXPECT_EQ(CaptureTable::handle(), second);
        EXPECT_EQ(CaptureTable::remove(*second), std::nullopt);
        EXPECT_FALSE(CaptureTable::exists());

        EXPECT_NE(CaptureTable::run("this is not nft\n"), std::nullopt);
    });
}

// Keeps what it is offered. Offers can arrive on the reactor's threads while the test runs on its
// own, hence the mutex and the promise: waiting on `offered` is how the test knows that the first
// flow is in the list.
struct RecordingSink final : FlowSink {
    std::mutex mutex;
    std::vector<std::shared_ptr<TCPFlow>> flows;
    bool take = true;
    std::promise<void> offered;
    bool offerFlow(const std::shared_ptr<AppProxyFlow>& flow) override
    {
        std::lock_guard lock(mutex);
        flows.push_back(std::dynamic_pointer_cast<TCPFlow>(flow));
        // A promise can be set only once; a second set_value would throw, so later offers are only
        // recorded.
        if (flows.size() == 1)
            offered.set_value();
        return take;
    }
    bool offerUDPFlow(const std::shared_ptr<UDPFlow>&, const Endpoint&) override { return false; }
};

// Two rules with nothing but a protocol, so no address or port narrows them.
TransparentProxyNetworkSettings captureEverything()
{
    TransparentProxyNetworkSettings settings("127.0.0.1");
    NetworkRule tcp;
    tcp.protocol = NetworkRule::Protocol::tcp;
    NetworkRule udp;
    udp.protocol = NetworkRule::Protocol::udp;
    settings.includedNetworkRules = {tcp, udp};
    return settings;
}

TEST_F(Capture, ARedirectedConnectionBecomesAFlowNamedByItsHostAndItsProgram)
{
    NamespacedReactor reactor(*space);
    std::vector<std::optional<std::uint64_t>> handles;
    NetfilterFlowSource source(reactor.context(), [&](std::optional<std::uint64_t> handle) { handles.push_back(handle); });
    RecordingSink sink;

    space->inside([&] {
        // The outer layer tells that the completion ran at all, the inner one carries the error,
        // if any. It is checked straight after the call, so apply has to complete before it
        // returns.
        std::optional<OptionalError> applied;
        source.apply(captureEverything(), sink, [&](OptionalError error) { applied = error; });
        ASSERT_TRUE(applied);
        ASSERT_FALSE(*applied) << (*applied)->description;
        ASSERT_NE(source.listenerPort(), 0);
        ASSERT_EQ(handles.size(), 1u);
        EXPECT_EQ(handles[0], CaptureTable::handle());

        // Nobody is at 198.18.0.9: the connection only works because the rules
        // bring it to the daemon.
        const int client = connectTo("198.18.0.9", 80);
        ASSERT_GE(client, 0);
        const std::string request = "GET /x HTTP/1.1\r\nHost: Site.Example\r\n\r\n";
        ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        ASSERT_EQ(sink.offered.get_future().wait_for(kHangLimit), std::future_status::ready);
        auto flow = sink.flows.at(0);
        // The name replaces the address, while the port is still 80, the one the client dialled,
        // and not that of the listener.
        EXPECT_EQ(flow->remoteFlowEndpoint(), Endpoint::name("Site.Example", 80));
        const FlowMetadata metadata = flow->metaData();
        EXPECT_EQ(metadata.sourceAppSigningIdentifier, fs::read_symlink("/proc/self/exe").string());
        EXPECT_EQ(metadata.sourceAppAuditToken, FlowMetadata::auditTokenForPid(static_cast<std::uint32_t>(::getpid())));

        // The bytes read to find the name come first; answering and closing
        // reaches the program.
        std::promise<std::string> read;
        flow->open([&](OptionalError) {
            flow->readData([&](std::optional<Bytes> data, OptionalError) {
                read.set_value(data ? std::string(asText(*data)) : "");
            });
        });
        EXPECT_EQ(read.get_future().get(), request);
        std::promise<OptionalError> written;
        flow->writeData(toBytes("HTTP/1.1 204 No Content\r\n\r\n"), [&](OptionalError error) { written.set_value(error); });
        EXPECT_FALSE(written.get_future().get());
        // Without this the client's readToEnd below would wait for an end that never comes, until
        // its timeout.
        flow->closeWrite(std::nullopt);
        flow->closeRead(std::nullopt);
        EXPECT_EQ(readToEnd(client), "HTTP/1.1 204 No Content\r\n\r\n");
        ::close(client);

        // QUIC passes until the engine answers, then it is refused.
        auto quicChain = [] {
            std::string listing;
            CaptureTable::run("list chain inet ovelix_halvon quic\n", &listing);
            return listing;
        };
        EXPECT_EQ(quicChain().find("reject"), std::string::npos) << quicChain();
        source.setRefuseQuic(true);
        source.setRefuseQuic(true);
        const std::string refusing = quicChain();
        EXPECT_NE(refusing.find("udp dport 443 reject"), std::string::npos) << refusing;
        // First and last position are equal only if the word occurs once; the check before has
        // ruled out that it is missing.
        EXPECT_EQ(refusing.find("reject"), refusing.rfind("reject")) << "one rule, however often it is asked for";
        EXPECT_NE(refusing.find("meta mark 0x00004f56 return"), std::string::npos) << refusing;
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_storage quic = ipv4("198.18.0.9", 443);
        // By default only a connected UDP socket is told of ICMP errors, as ECONNREFUSED on a
        // later call.
        ASSERT_EQ(::connect(udp, reinterpret_cast<const sockaddr*>(&quic), sizeof(sockaddr_in)), 0);
        // The sender sees the datagram refused: at once (EPERM from the
        // rule) or once the rejection's ICMP error comes back.
        timeval limit{kHangLimit.count() / 1000, 0};
        ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        bool refused = false;
        // The error may be reported by recv or by the next send, so both are looked at, up to
        // three times. A recv that merely times out does not count.
        for (int attempt = 0; attempt < 3 && !refused; ++attempt) {
            char byte = 'x';
            if (::send(udp, &byte, 1, 0) < 0)
                refused = errno == ECONNREFUSED;
            else if (::recv(udp, &byte, 1, 0) < 0)
                refused = errno == ECONNREFUSED;
        }
        EXPECT_TRUE(refused);
        source.setRefuseQuic(false);
        EXPECT_EQ(quicChain().find("reject"), std::string::npos) << quicChain();
        ::close(udp);

        source.stop();
        // All of this holds as soon as stop returns: the table is gone, the listener closed, and a
        // handle report without a number tells the receiver that no table is left.
        EXPECT_FALSE(CaptureTable::exists());
        EXPECT_EQ(source.listenerPort(), 0);
        ASSERT_EQ(handles.size(), 2u);
        EXPECT_EQ(handles[1], std::nullopt);
    });
}

TEST_F(Capture, TheEnginesOwnConnectionsAreNeverOffered)
{
    NamespacedReactor reactor(*space);
    NetfilterFlowSource source(reactor.context());
    RecordingSink sink;
    space->inside([&] {
        // This process plays the engine: it listens on the engine's port.
        const int engine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage any = ipv4("127.0.0.1", 0);
        ASSERT_EQ(::bind(engine, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
        ASSERT_EQ(::listen(engine, 1), 0);
        const sockaddr_storage engineAddress = addressOf(engine, false);
        // Set before the rules go in, so that the first redirected connection can already be
        // recognised as the engine's.
        source.setEnginePort(ntohs(reinterpret_cast<const sockaddr_in&>(engineAddress).sin_port));

        std::optional<OptionalError> applied;
        source.apply(captureEverything(), sink, [&](OptionalError error) { applied = error; });
        ASSERT_TRUE(applied && !*applied);
        const int client = connectTo("198.18.0.9", 80);
        // The connect succeeds because the redirect brings it to the source's listener; what fails
        // later is the source's own attempt towards 198.18.0.9.
        ASSERT_GE(client, 0);
        const std::string request = "GET / HTTP/1.1\r\nHost: site.example\r\n\r\n";
        ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
        // It goes out directly, where nobody answers: the attempt fails and
        // the program's connection ends, without an offer.
        timeval limit{kHangLimit.count() / 1000, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte;
        EXPECT_LE(::recv(client, &byte, 1, 0), 0);
        EXPECT_NE(errno, EAGAIN) << "the connection was left hanging";
        EXPECT_TRUE(sink.flows.empty());
        ::close(client);
        ::close(engine);
        source.stop();
    });
}

// Drops CAP_NET_ADMIN from the calling thread, as an unprivileged daemon.
bool dropNetworkAdministration()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of this interface spreads the capabilities over two 32-bit words. CAP_NET_ADMIN is
    // 12, so 12 / 32 picks the first and 12 % 32 the bit: the mask clears 0x1000.
    __user_cap_data_struct data[2] = {};
    // The present sets are read first, so that only the one bit changes when they are written
    // back. Process id 0 in the header means the calling thread.
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(Capture, WithoutTheRightsTheSettingsAreRefusedWithNftablesReason)
{
    NamespacedReactor reactor(*space);
    bool told = false;
    NetfilterFlowSource source(reactor.context(), [&](std::optional<std::uint64_t>) { told = true; });
    RecordingSink sink;
    space->inside([&] {
        // The capability is lost for this thread alone, so apply is called from the same one.
        ASSERT_TRUE(dropNetworkAdministration());
        std::optional<OptionalError> applied;
        source.apply(captureEverything(), sink, [&](OptionalError error) { applied = error; });
        ASSERT_TRUE(applied && *applied);
        EXPECT_EQ((*applied)->domain, NetfilterFlowSource::kDomain);
        EXPECT_EQ((*applied)->code, NetfilterFlowSource::kRulesRefused);
        EXPECT_THAT((*applied)->description, ::testing::StartsWith("nftables refused the capture rules: "));
        EXPECT_THAT((*applied)->description, ::testing::HasSubstr("Operation not permitted"));
        EXPECT_EQ(source.listenerPort(), 0) << "the listener is closed again";
        // No table was installed, so no handle may be announced.
        EXPECT_FALSE(told);
    });
    space->inside([&] { EXPECT_FALSE(CaptureTable::exists()); });
}

} // namespace
} // namespace ovelix::test
