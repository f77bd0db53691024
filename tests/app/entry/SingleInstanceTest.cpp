/*
 * Tests how a second copy of the program finds the running one through a Unix socket and asks it
 * to come forward, and how termination signals reach the Qt event loop. serverName() derives the
 * socket's path from the environment, listen() makes the first copy serve it, and
 * activateRunning() reports whether a running copy took the request. The serving side works on
 * this thread's event loop, so requests to it come from another thread or a child process while
 * this thread keeps processing events.
 */
#include "app/entry/SignalWatcher.h"
#include "app/entry/SingleInstance.h"

#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ovelix;

namespace {

struct Instance : ::testing::Test {
    test::TempDir dir;
    QString name;
    void SetUp() override
    {
        test::qtApp();
        // Set before serverName() is called, since the path depends on it. A folder for each test
        // also keeps the test away from a copy that is really running.
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.path().string()));
        name = SingleInstance::serverName(QStringLiteral("com.ovelix.halvon"));
    }
    // Asks from another thread, as a second copy would from another process,
    // while this thread's event loop serves the running copy.
    bool askRunning() { return askRunningAt(name); }
    bool askRunningAt(const QString& at)
    {
        // The path is captured by value, and the asking object is created in the thread that uses
        // it, as Qt objects with sockets belong to one thread.
        auto asked = std::async(std::launch::async, [at] { return SingleInstance(at).activateRunning(test::kHangLimitMs); });
        // Polls with a zero wait so that events are handled in between. Calling get() at once
        // would block this thread, and the running copy could not answer.
        test::waitFor([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return asked.get();
    }
};

TEST_F(Instance, NamedFromTheIdentifierAndTheUserInAFolderOnlyThisUserCanEnter)
{
    // For user 1000 the name ends in /com.ovelix.halvon.1000.
    EXPECT_EQ(name, QString::fromStdString(dir.path().string()) + "/com.ovelix.halvon." + QString::number(::getuid()));
    EXPECT_EQ(SingleInstance::serverName(QString()), QString()) << "no identifier, no check";

    // Without a runtime folder of the user's own (none, one others may enter,
    // a link), the socket goes into a folder of the cache made for it, closed
    // to others; never into the shared temporary folder.
    const auto cache = dir / "cache";
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(cache.string()));
    const QString expected = QString::fromStdString((cache / "ovelix-halvon").string()) + "/a.b."
        + QString::number(::getuid());
    const auto open = dir / "open";
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open, std::filesystem::perms::all);
    // The link leads to the folder that was accepted above, so being a link is the only reason to
    // refuse it.
    std::filesystem::create_directory_symlink(dir.path(), dir / "link");
    for (const auto& runtime : {std::optional<std::filesystem::path>(), std::optional(open), std::optional(dir / "link")}) {
        if (runtime)
            qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime->string()));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(SingleInstance::serverName(QStringLiteral("a.b")), expected) << (runtime ? runtime->string() : "none");
    }
    struct stat info {};
    // lstat() does not follow links, so a link in the folder's place would show up as one.
    ASSERT_EQ(::lstat((cache / "ovelix-halvon").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // One that the umask left open is closed at start.
    ::chmod((cache / "ovelix-halvon").c_str(), 0755);
    EXPECT_EQ(SingleInstance::serverName(QStringLiteral("a.b")), expected);
    ASSERT_EQ(::lstat((cache / "ovelix-halvon").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The environment is shared by the whole process, so the variable is removed for later tests.
    // The runtime folder needs no such step, because SetUp() sets it each time.
    qunsetenv("XDG_CACHE_HOME");
}

// Another user (an id made for the test, in a child process) at either end of
// the socket is not believed.
TEST_F(Instance, AnotherUsersSocketIsNotBelievedNorTheirRequestTaken)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    // Gives an id from 50000 to 59999, so never root: process 12345 acts as user 52345.
    const uid_t other = 50000 + static_cast<uid_t>(::getpid() % 10000);
    // A folder both may enter, to reach the checks beyond the folder's.
    const auto shared = dir / "shared";
    std::filesystem::create_directories(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all);
    // Others may pass through the parent folder but not list it. Without that right the other user
    // could not reach the shared folder inside.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    const std::string path = (shared / "instance").string();

    // Runs `body` as the other user in a child; it reports through a pipe.
    auto asOther = [&](const std::function<void(int report)>& body) {
        // Returns the child's id and the reading end of the pipe; the caller must reap the child
        // and close that end. The child leaves through _exit(), so it does not run the exit
        // handlers copied from the test process. Its exit code is 2 when changing the user failed,
        // 3 when a socket call failed and 0 when the body finished.
        int report[2];
        EXPECT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(report[0]);
            // The group goes first: once the user id is given up, the process may no longer change
            // its group.
            if (::setgid(other) != 0 || ::setuid(other) != 0)
                ::_exit(2);
            body(report[1]);
            ::_exit(0);
        }
        ::close(report[1]);
        return std::make_pair(child, report[0]);
    };
    auto sockaddrOf = [&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure starts out zeroed and the last byte is left alone, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    };

    {
        // A foreign "running copy" that answers every request.
        auto [child, ready] = asOther([&](int report) {
            const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = sockaddrOf();
            if (::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 4) != 0)
                ::_exit(3);
            (void)!::write(report, "r", 1);
            for (int i = 0; i < 4; ++i) {
                const int client = ::accept(server, nullptr, nullptr);
                char line[64];
                (void)!::read(client, line, sizeof line);
                (void)!::write(client, "ok\n", 3);
                ::close(client);
            }
        });
        char byte = 0;
        // The child writes its byte only after bind() and listen() have succeeded. If it exits
        // before that, the pipe closes and read() returns 0, so the test fails here instead of
        // hanging.
        ASSERT_EQ(::read(ready, &byte, 1), 1) << "the other user's server did not start";
        // Called directly on this thread, because the server is another process and does not need
        // this event loop.
        EXPECT_FALSE(SingleInstance(QString::fromStdString(path)).activateRunning(3000))
            << "another user's answer made this copy end";
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(ready);
    }
    // Removes the foreign socket file, so the second half starts with nothing at the path.
    std::filesystem::remove(path);

    // This user's running copy: another user's request brings nothing forward.
    SingleInstance first(QString::fromStdString(path));
    ASSERT_TRUE(first.listen());
    ::chmod(path.c_str(), 0777); // past the socket's own mode, to reach the check of the peer
    QSignalSpy activated(&first, &SingleInstance::activationRequested);
    auto [child, answer] = asOther([&](int report) {
        const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = sockaddrOf();
        if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        (void)!::write(client, "activate\n", 9);
        char reply[8] = {};
        // Returns 0 when the connection is closed without an answer. The child then reports a
        // dash, so the parent has something to read in either case.
        const ssize_t n = ::read(client, reply, sizeof reply);
        (void)!::write(report, n > 0 ? reply : "-", n > 0 ? static_cast<std::size_t>(n) : 1);
    });
    int status = -1;
    // Must not block: the child waits for a reply that only this thread's event loop can give, so
    // the exit is polled while events are handled.
    ASSERT_TRUE(test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user could not connect at all";
    char reply[8] = {};
    EXPECT_GT(::read(answer, reply, sizeof reply), 0);
    // A dash, meaning closed without an answer, passes as well; only the acceptance itself fails.
    EXPECT_STRNE(reply, "ok\n");
    ::close(answer);
    EXPECT_EQ(activated.count(), 0);
    // Rules out a listener that turns everyone away or that stopped serving after the refused
    // request.
    EXPECT_TRUE(askRunningAt(QString::fromStdString(path))) << "this user's own request still works";
}

TEST_F(Instance, ASecondCopyAsksTheFirstToComeForward)
{
    EXPECT_FALSE(askRunning()) << "nobody runs yet";
    SingleInstance first(name);
    ASSERT_TRUE(first.listen());
    QSignalSpy activated(&first, &SingleInstance::activationRequested);
    EXPECT_TRUE(askRunning());
    EXPECT_TRUE(test::waitFor([&] { return activated.count() == 1; }));
    // The first copy must keep serving after one request, and each request must add exactly one
    // activation.
    EXPECT_TRUE(askRunning());
    EXPECT_TRUE(test::waitFor([&] { return activated.count() == 2; }));
}

TEST_F(Instance, ASocketLeftByADeadCopyIsReplaced)
{
    // An ordinary file stands in the socket's place: nobody can be reached through it, and
    // listen() has to replace it rather than fail because the path is taken.
    test::TempDir::write(name.toStdString(), "left behind");
    EXPECT_FALSE(askRunning());
    SingleInstance first(name);
    ASSERT_TRUE(first.listen());
    EXPECT_TRUE(askRunning());
}

TEST(SignalWatcher, TerminationSignalsArriveOnTheEventLoop)
{
    test::qtApp();
    SignalWatcher watcher({SIGTERM, SIGHUP});
    // An assertion, because without the watcher's handlers the signals raised below would end the
    // test process.
    ASSERT_TRUE(watcher.isWatching());
    QSignalSpy received(&watcher, &SignalWatcher::received);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    // raise() returns only after the handler has run on this thread, so an empty list shows that
    // delivery was put off to the event loop.
    EXPECT_TRUE(received.isEmpty()) << "nothing runs inside the handler";
    ASSERT_TRUE(test::waitFor([&] { return received.count() == 2; }));
    // The signals are reported in the order they were raised, each with its own number.
    EXPECT_EQ(received.at(0).at(0).toInt(), SIGTERM);
    EXPECT_EQ(received.at(1).at(0).toInt(), SIGHUP);
}

} // namespace
