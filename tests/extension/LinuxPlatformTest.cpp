/*
 * Runs the Linux side of the extension against the real system: process paths from /proc, a
 * bundle's Info.json on disk, a serial queue with timers, and TCP connections to the loopback. A
 * Reactor supplies the asio context or the connection under test, while a ScriptedEngine plays the
 * other end. The queue test waits on futures with a limit; the connection tests pass a ManualQueue
 * to start and advance it with runUntil until the wanted state or data has come.
 */
#include "extension/platform/linux/AsioSerialQueue.h"
#include "extension/platform/linux/BundleInfo.h"
#include "extension/platform/linux/LinuxProviderServices.h"
#include "extension/platform/fake/ManualQueue.h"
#include "tests/extension/Reactor.h"
#include "tests/extension/ScriptedEngine.h"
#include "tests/support/HangLimit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using State = ovelix::LoopbackConnection::State;

namespace ovelix::test {
namespace {

TEST(LinuxPlatform, ProcessPathsComeFromProc)
{
    char buffer[4096] = {};
    const int length = LinuxProviderServices::procExecutablePath(static_cast<std::uint32_t>(::getpid()), buffer, 4096);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(buffer, length), std::filesystem::read_symlink("/proc/self/exe").string());
    // Linux never gives out a process id this high, so the lookup must fail, which shows as zero
    // or less.
    EXPECT_LE(LinuxProviderServices::procExecutablePath(0x7ffffff0u, buffer, 4096), 0);
}

TEST(LinuxPlatform, TheBundleIdentifierComesFromInfoJsonBesideTheProgram)
{
    const auto folder = std::filesystem::temp_directory_path() / ("ovelix-bundle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    EXPECT_EQ(BundleInfo::identifierIn(folder), std::nullopt);
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(folder / "Info.json") << R"({"CFBundleIdentifier":"com.ovelix.halvon.Proxy"})";
    EXPECT_EQ(BundleInfo::identifierIn(folder), "com.ovelix.halvon.Proxy");
    std::ofstream(folder / "Info.json") << R"({"CFBundleIdentifier":7})";
    EXPECT_EQ(BundleInfo::identifierIn(folder), std::nullopt);
    // Read as root reads a user's file: a FIFO is not waited on, a link not
    // followed, a file too large not read.
    std::filesystem::remove(folder / "Info.json");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here: a
    // plain open would hang the test.
    ASSERT_EQ(::mkfifo((folder / "Info.json").c_str(), 0600), 0);
    EXPECT_EQ(BundleInfo::identifierIn(folder), std::nullopt);
    std::filesystem::remove(folder / "Info.json");
    std::filesystem::create_symlink("/dev/zero", folder / "Info.json");
    EXPECT_EQ(BundleInfo::identifierIn(folder), std::nullopt);
    std::filesystem::remove(folder / "Info.json");
    // The JSON is valid and carries the right identifier; only the padding, as long as the limit
    // itself, makes it too large.
    std::ofstream(folder / "Info.json") << R"({"CFBundleIdentifier":"com.ovelix.halvon.Proxy","pad":")"
                                        << std::string(BundleInfo::kLimit, ' ') << "\"}";
    EXPECT_EQ(BundleInfo::identifierIn(folder), std::nullopt);
    std::filesystem::remove_all(folder);

    const std::filesystem::path extension = std::string(OVELIX_CONTENTS_DIR)
        + "/Library/SystemExtensions/com.ovelix.halvon.Proxy.systemextension";
    std::ifstream info(extension / "Info.json");
    ASSERT_TRUE(info) << "the build lays the extension's bundle information";
    const auto document = nlohmann::json::parse(info);
    EXPECT_EQ(document.at("CFBundleIdentifier"), "com.ovelix.halvon.Proxy");
    EXPECT_TRUE(document.at("CFBundleShortVersionString").is_string());
    EXPECT_TRUE(document.at("CFBundleVersion").is_string());
}

TEST(LinuxPlatform, QueueTasksRunInOrderAndTimersRepeatUntilCancelled)
{
    Reactor reactor;
    auto queue = std::make_shared<AsioSerialQueue>(reactor.context(), "test.queue");
    EXPECT_EQ(queue->label(), "test.queue");

    std::promise<std::vector<int>> ran;
    auto order = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 100; ++i)
        queue->async([order, i] { order->push_back(i); });
    // Queued last, this copies the list only after the 100 tasks before it, if the queue keeps its
    // order.
    queue->async([&, order] { ran.set_value(*order); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(kHangLimit), std::future_status::ready);
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(future.get(), expected);

    std::atomic<int> firings{0};
    auto timer = queue->makeTimer();
    timer->schedule(0ns, 10ms, 0ns);
    timer->setEventHandler([&] { ++firings; });
    timer->resume();
    const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
    while (firings < 3 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(firings.load(), 3);
    timer->cancel();
    std::promise<void> drained;
    // A firing may already be queued or running when cancel returns. This task goes in behind it,
    // so once it has run, the count read below can change only through a firing after the cancel.
    queue->async([&] { drained.set_value(); });
    drained.get_future().wait_for(kHangLimit);
    const int after = firings;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(firings.load(), after) << "no firing after cancel";
}

// Records the states a real connection reports.
struct StateLog {
    std::mutex mutex;
    std::vector<State> states;
    void add(State state)
    {
        std::lock_guard lock(mutex);
        states.push_back(state);
    }
    // Hands out a copy, so a caller can index it while the connection goes on adding states.
    std::vector<State> get()
    {
        std::lock_guard lock(mutex);
        return states;
    }
};

TEST(LinuxPlatform, ConnectionsReachOnlyTheLoopbackInterface)
{
    Reactor reactor;
    auto queue = std::make_shared<fake::ManualQueue>();
    struct Case {
        std::string host;
        std::uint16_t port;
        State expected;
    };
    ScriptedEngine engine([](EnginePeer& peer) { peer.readSome(); });
    // A refused connection on the loopback is `waiting`, which is not an end; an address or name
    // outside the loopback is `failed`.
    for (const Case& c : {Case{"127.0.0.1", engine.port(), State::ready},
                          Case{"127.0.0.1", closedLoopbackPort(), State::waiting},
                          Case{"192.0.2.1", 443, State::failed}, Case{"example.com", 443, State::failed}}) {
        auto connection = reactor.connect(c.host, c.port);
        // The handler shares the log, so a state reported late still has somewhere to go.
        auto log = std::make_shared<StateLog>();
        connection->setStateHandler([log](State state, OptionalError) { log->add(state); });
        connection->start(queue);
        ASSERT_TRUE(queue->runUntil([&] { return log->get().size() >= 2; })) << c.host;
        EXPECT_EQ(log->get()[0], State::preparing);
        EXPECT_EQ(log->get()[1], c.expected) << c.host;
        connection->cancel();
        ASSERT_TRUE(queue->runUntil([&] { return log->get().back() == State::cancelled; }));
    }
}

TEST(LinuxPlatform, EndingTheSendingDirectionKeepsTheReceivingOneOpen)
{
    Reactor reactor;
    auto queue = std::make_shared<fake::ManualQueue>();
    ScriptedEngine engine([](EnginePeer& peer) {
        // Returns only once the client has ended its sending direction, so an answer proves both
        // that the end arrived and that the way back is still open.
        std::string all = peer.readToEnd();
        peer.write("got " + all);
        peer.close();
    });
    auto connection = reactor.connect("127.0.0.1", engine.port());
    bool ready = false;
    connection->setStateHandler([&](State state, OptionalError) { ready = ready || state == State::ready; });
    connection->start(queue);
    ASSERT_TRUE(queue->runUntil([&] { return ready; }));

    connection->send(toBytes("one "), false, nullptr);
    connection->send(toBytes("two"), true, nullptr);
    std::string received;
    bool complete = false;
    // A std::function rather than auto, because the lambda calls itself through this variable. One
    // receive is open at a time; the next starts from the completion of the last.
    std::function<void()> receiveMore = [&] {
        connection->receive(1, 65536, [&](std::optional<Bytes> data, bool isComplete, OptionalError error) {
            if (data)
                received += asText(*data);
            complete = isComplete;
            if (!isComplete && !error)
                receiveMore();
        });
    };
    receiveMore();
    ASSERT_TRUE(queue->runUntil([&] { return complete; }));
    EXPECT_EQ(received, "got one two");
    connection->cancel();
    // The condition never holds, so this runs the queue for 20 ms and lets leftover callbacks
    // finish while the locals they refer to still exist.
    queue->runUntil([] { return false; }, 20ms);
}

} // namespace
} // namespace ovelix::test
