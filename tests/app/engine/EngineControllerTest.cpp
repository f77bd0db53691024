/*
 * Runs the engine controller against shell scripts that play the engine as real processes, and
 * checks the phases, process ids, files and restart timers that result. Two clocks are in play:
 * output and exits arrive in real time, so tests poll for them with waitFor, while restart delays
 * sit in a VirtualTime until a test advances it. The usual order is to build a bundle, make a
 * controller over it, start it, wait for a phase or a pending timer, and then advance. Scripts
 * leave evidence, such as the launch count, in the bundle's data folder.
 */
#include "app/engine/EngineController.h"

#include "tests/app/engine/EngineTestSupport.h"
#include "tests/support/VirtualTime.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>

using namespace std::chrono_literals;
using ovelix::EngineController;
using ovelix::test::FakeEngineBundle;
using ovelix::test::VirtualTime;
using ovelix::test::waitFor;
using Phase = EngineController::Phase;
using Kind = EngineController::Phase::Kind;

namespace {

// Reaches the steps that the engine's output and exit drive.
class Probe : public EngineController {
public:
    using EngineController::EngineController;
    using EngineController::engineDidTerminate;
    using EngineController::handleEvent;
};

// Counts launches in the data folder; a script line for every fake engine.
const std::string kCountLaunch =
    "n=$(( $(cat \"$OVELIX_DATA_DIR/launches\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$OVELIX_DATA_DIR/launches\"";
// The exec replaces the shell with sleep under the same pid, so a signal sent to the controller's
// process id reaches the sleeping program itself and no child is left behind.
const std::string kReadyThenWait = "echo '{\"event\":\"ready\",\"controlPort\":0}'; exec sleep 30";

// Phases compare with their message included, so these two texts must match the controller's
// wording to the letter.
const char kMissing[] = "The filtering engine is missing from the app bundle.";
const char kStopped[] = "The filtering engine stopped unexpectedly.";

// Each test gets a fresh fixture, so virtual time and recorded phases never carry over from one
// test to the next. Within a test, controllers share both.
class EngineControllerTest : public ::testing::Test {
protected:
    // QProcess reports output and exit through Qt's event loop, so the application object has to
    // exist before a controller starts anything.
    void SetUp() override { ovelix::test::qtApp(); }

    // A controller over `bundle`, with its data folder set and every phase it
    // passes through recorded.
    std::unique_ptr<Probe> make(const FakeEngineBundle& bundle)
    {
        auto controller = std::make_unique<Probe>(bundle.bundle(), time);
        controller->setDataDirectory(bundle.dataDirectory());
        // The raw pointer is enough: the connection ends with the controller that sends the
        // signal, and a shared pointer here would make the controller keep itself alive. Only
        // changes are recorded, so the initial stopped phase never appears in the list.
        QObject::connect(controller.get(), &EngineController::phaseChanged, [this, c = controller.get()] {
            phases.push_back(c->phase());
        });
        return controller;
    }

    // An empty text counts as zero launches. The script ends the number with a newline, at which
    // stoi simply stops reading.
    static int launches(const FakeEngineBundle& bundle) { return bundle.read("launches").empty() ? 0 : std::stoi(bundle.read("launches")); }

    // Controllers are locals of the test bodies, so they are destroyed before this member, which
    // they are built with.
    VirtualTime time;
    // Collects the changes of each controller made in the test, in order. Loops over several cases
    // clear it before each one, otherwise counts would include the earlier cases.
    std::vector<Phase> phases;
};

// Signal 0 delivers nothing and just tests whether the pid exists. The check for a positive pid
// matters because 0 and negative values address process groups. A process that has ended but was
// not yet reaped still counts as alive, so a false result also shows that it was collected.
bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

namespace ovelix {
// Readable phases in failure messages.
void PrintTo(const EngineController::Phase& phase, std::ostream* out)
{
    // Indexed by the numeric value of the kind, so the order here must follow the enum. The
    // function sits in the namespace of the phase type because googletest finds PrintTo by
    // argument-dependent lookup.
    static const char* const names[] = {"failed", "stopped", "starting", "running"};
    *out << names[int(phase.kind())];
    if (phase.kind() == EngineController::Phase::Kind::Failed)
        *out << " \"" << phase.message().toStdString() << '"';
}
} // namespace ovelix

TEST_F(EngineControllerTest, StartNeedsADataDirectoryAndAnEngine)
{
    FakeEngineBundle bundle(kReadyThenWait);
    auto controller = make(bundle);
    // Overrides the folder that make has set. Without one, start leaves the phase stopped and
    // emits no change, rather than failing.
    controller->setDataDirectory({});
    controller->start();
    EXPECT_EQ(controller->phase(), Phase::stopped());
    EXPECT_EQ(controller->processId(), 0);
    EXPECT_TRUE(phases.empty());

    struct Case {
        const char* what;
        std::function<void(FakeEngineBundle&)> damage;
    };
    const Case cases[] = {
        {"no script", [](FakeEngineBundle& b) { std::filesystem::remove(b.contents() / "Resources/engine.cjs"); }},
        {"no node", [](FakeEngineBundle& b) { std::filesystem::remove(b.contents() / "Helpers/node"); }},
        {"node not executable",
         [](FakeEngineBundle& b) { std::filesystem::permissions(b.contents() / "Helpers/node", std::filesystem::perms(0644)); }},
        {"node is a folder",
         [](FakeEngineBundle& b) {
             // A folder normally carries execute permission, so a test of that permission alone
             // would accept it as a program.
             std::filesystem::remove(b.contents() / "Helpers/node");
             std::filesystem::create_directories(b.contents() / "Helpers/node");
         }},
    };
    for (const Case& c : cases) {
        FakeEngineBundle broken(kReadyThenWait);
        c.damage(broken);
        phases.clear();
        auto engine = make(broken);
        engine->start();
        EXPECT_EQ(engine->phase(), Phase::failed(kMissing)) << c.what;
        // A single change means the controller goes straight to failed, without passing through
        // starting.
        EXPECT_EQ(phases.size(), 1u) << c.what;
        EXPECT_EQ(engine->processId(), 0) << c.what;
    }
}

TEST_F(EngineControllerTest, ALaunchErrorFailsWithThePlatformsText)
{
    FakeEngineBundle bundle("");
    // The file is present, so the check for a missing engine passes and the error comes from the
    // system when it tries to execute the text.
    bundle.writeNode("not a program: no interpreter line, no executable format\n");
    auto controller = make(bundle);
    controller->start();
    ASSERT_TRUE(waitFor([&] { return controller->phase().kind() == Kind::Failed; }));
    EXPECT_FALSE(controller->phase().message().isEmpty());
    EXPECT_NE(controller->phase(), Phase::failed(kMissing));
    EXPECT_EQ(controller->processId(), 0);
    // Unlike a missing engine, this failure comes after the controller has entered starting.
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::starting(), controller->phase()}));
    // Ten seconds is longer than the longest restart delay of four, so a restart scheduled by
    // mistake would show here.
    time.advance(10s);
    EXPECT_EQ(controller->processId(), 0) << "a launch error is not an exit: no restart";
}

TEST_F(EngineControllerTest, LaunchesWithTheScriptAndExactlyFiveVariables)
{
    // Reading /proc/$$/environ gives the environment the process was started with, without
    // variables the shell adds for itself. Each run overwrites the files, and the first one exits
    // with 1, so what remains describes a relaunched engine.
    FakeEngineBundle bundle(
        "tr '\\0' '\\n' < /proc/$$/environ > \"$OVELIX_DATA_DIR/env\"\n"
        "printf '%s\\n' \"$@\" > \"$OVELIX_DATA_DIR/args\"\n"
        "readlink /proc/$$/fd/0 > \"$OVELIX_DATA_DIR/stdin\"; readlink /proc/$$/fd/2 > \"$OVELIX_DATA_DIR/stderr\"\n"
        + kCountLaunch + "\n"
        "[ \"$n\" = 1 ] && exit 1\n" + kReadyThenWait);
    auto controller = make(bundle);
    controller->setProxyPort(23456);
    const QString token = controller->token();
    // The token is two upper-case version 4 UUIDs written back to back, 36 characters each, 72 in
    // all.
    EXPECT_TRUE(QRegularExpression("^([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}){2}$")
                    .match(token)
                    .hasMatch())
        << "token form";
    // The halves must differ: one UUID repeated would satisfy the pattern as well.
    EXPECT_NE(token.left(36), token.mid(36));

    controller->start();
    EXPECT_EQ(controller->phase(), Phase::starting());
    // The first run exits at once; the second, a second later, is the one we read.
    ASSERT_TRUE(waitFor([&] { return time.pendingCount() == 1; }));
    time.advance(1s);
    ASSERT_TRUE(waitFor([&] { return controller->phase() == Phase::running(); }));

    const std::string contents = bundle.contents().string();
    std::vector<std::string> env;
    for (const QString& line : QString::fromStdString(bundle.read("env")).split('\n', Qt::SkipEmptyParts))
        env.push_back(line.toStdString());
    // The order of an environment block carries no meaning, so it is sorted to match the
    // alphabetical list below. Comparing whole lists makes any extra inherited variable a failure.
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{
                       "HOME=" + QDir::homePath().toStdString(),
                       "OVELIX_DATA_DIR=" + bundle.dataDir().string(),
                       "OVELIX_PROXY_PORT=23456",
                       "OVELIX_TOKEN=" + token.toStdString(), // the same token across restarts
                       "PATH=/usr/bin:/bin",
                   }));
    EXPECT_EQ(bundle.read("args"), contents + "/Resources/engine.cjs\n");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The link text goes on with an inode number that differs from run to run.
    EXPECT_EQ(bundle.read("stdin").rfind("pipe:", 0), 0u) << bundle.read("stdin");
    EXPECT_EQ(bundle.read("stderr"), "/dev/null\n");
    EXPECT_EQ(controller->token(), token);
}

TEST_F(EngineControllerTest, ReadyEventRunsTheEngineAndStartDoesNotLaunchTwice)
{
    // Four lines that are not known events must be skipped without a phase change. The ready event
    // then comes in two pieces 0.2 seconds apart, so the controller has to hold the first piece
    // until the newline arrives.
    FakeEngineBundle bundle(kCountLaunch + "\n"
                            "echo 'not json'; echo '[1]'; echo '{\"event\":5}'; echo '{\"event\":\"hello\"}'\n"
                            "printf '{\"event\":\"re'; sleep 0.2; printf 'ady\",\"controlPort\":4321}\\n'\n"
                            "exec sleep 30");
    auto controller = make(bundle);
    controller->start();
    ASSERT_TRUE(waitFor([&] { return controller->phase() == Phase::running(); }));
    EXPECT_EQ(controller->controlPort(), 4321);
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::starting(), Phase::running()}));
    EXPECT_NE(controller->processId(), 0);

    const qint64 pid = controller->processId();
    controller->start();
    // A second process would need a moment to write its count, so the test waits in real time
    // before reading it.
    QTest::qWait(50);
    EXPECT_EQ(controller->processId(), pid);
    EXPECT_EQ(launches(bundle), 1);

    // Another ready event: same phase, nobody told.
    controller->handleEvent(QString("ready"), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(controller->controlPort(), 0); // unknown: requests wait for the next ready event
    EXPECT_EQ(phases.size(), 2u);
}

TEST_F(EngineControllerTest, FailedEventsGiveTheirMessageAndNoRestart)
{
    struct Case {
        const char* what;
        std::string lines;
        int proxyPort;
        QString message;
    };
    // A code of EADDRINUSE wins over the engine's own text and gives a message built from the
    // configured port, so 20000 yields "Port 20000 is already in use". Otherwise the error text is
    // used, and a fixed sentence if there is none. Each later event replaces the message of the
    // one before.
    const Case cases[] = {
        {"port in use, default port",
         R"({"event":"failed","code":"EADDRINUSE","error":"listen EADDRINUSE: address already in use"})",
         EngineController::kDefaultProxyPort, "Port 18123 is already in use by another program."},
        {"port in use, chosen port", R"({"event":"failed","code":"EADDRINUSE"})", 20000,
         "Port 20000 is already in use by another program."},
        {"engine's own text", R"({"event":"failed","code":"EACCES","error":"Cannot write the data folder."})",
         EngineController::kDefaultProxyPort, "Cannot write the data folder."},
        {"no text", R"({"event":"failed"})", EngineController::kDefaultProxyPort, "The engine could not start."},
        {"two lines in one write, in order", "{\"event\":\"failed\",\"error\":\"first\"}\\n{\"event\":\"failed\",\"error\":\"second\"}",
         EngineController::kDefaultProxyPort, "second"},
    };
    for (const Case& c : cases) {
        // The lines stand inside single quotes in the script, so they must not contain one. The %b
        // format turns the two characters \n into a real newline, which splits the last case into
        // two events.
        FakeEngineBundle bundle(kCountLaunch + "\nprintf '%b\\n' '" + c.lines + "'\nexit 1");
        phases.clear();
        auto controller = make(bundle);
        controller->setProxyPort(c.proxyPort);
        controller->start();
        // The failed phase arrives while the script is still running, so the test waits for the
        // process id to drop to 0, which shows that the exit was handled too.
        ASSERT_TRUE(waitFor([&] { return controller->processId() == 0; })) << c.what;
        EXPECT_EQ(controller->phase(), Phase::failed(c.message)) << c.what;
        // The failed event marks the coming exit as expected, which is why exit code 1 schedules
        // no restart.
        EXPECT_TRUE(controller->intentionalStop()) << c.what;
        EXPECT_EQ(time.pendingCount(), 0u) << c.what;
        time.advance(10s);
        EXPECT_EQ(launches(bundle), 1) << c.what;
    }
    EXPECT_EQ(phases.size(), 3u); // the last case: starting, failed "first", failed "second"
    EXPECT_EQ(phases[1], Phase::failed("first"));
}

TEST_F(EngineControllerTest, RestartsAfterOneToFourSecondsAndFailsAtTheFifthExit)
{
    // The second run reports ready before it dies, which starts the count anew.
    FakeEngineBundle bundle(kCountLaunch + "\n"
                            "[ \"$n\" = 2 ] && echo '{\"event\":\"ready\"}'\n"
                            "printf '{\"event\":\"ready\"}'\n" // a last line without newline is never read
                            "exit 3");
    auto controller = make(bundle);
    controller->start();

    // The delay equals the number of exits since the last ready event. Run 1 exits and waits 1
    // second; run 2 reports ready, which resets the count, so its exit waits 1 second again; runs
    // 3, 4 and 5 wait 2, 3 and 4. The exit of run 6 is the fifth since the reset and ends in
    // failure.
    const std::vector<int> expectedDelays = {1, 1, 2, 3, 4};
    for (size_t i = 0; i < expectedDelays.size(); ++i) {
        const int run = int(i) + 1;
        ASSERT_TRUE(waitFor([&] { return time.pendingCount() == 1; })) << "run " << run;
        EXPECT_EQ(controller->phase(), Phase::starting()) << "run " << run;
        EXPECT_EQ(time.nextDelay(), std::chrono::seconds(expectedDelays[i])) << "run " << run;
        EXPECT_EQ(controller->processId(), 0);
        // Stops one millisecond short, so a timer that fires early is caught, then takes the last
        // step separately.
        time.advance(std::chrono::seconds(expectedDelays[i]) - 1ms);
        EXPECT_EQ(launches(bundle), run) << "not before the delay";
        time.advance(1ms);
        EXPECT_NE(controller->processId(), 0) << "relaunched at once";
    }
    ASSERT_TRUE(waitFor([&] { return controller->phase().kind() == Kind::Failed; }));
    EXPECT_EQ(controller->phase(), Phase::failed(kStopped));
    // The count includes the final exit, although no relaunch follows it.
    EXPECT_EQ(controller->restarts(), 5);
    EXPECT_EQ(time.pendingCount(), 0u);
    EXPECT_EQ(launches(bundle), 6);
    // Running only once, between the second run's ready event and its exit.
    EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::running()), 1);
}

TEST_F(EngineControllerTest, StopClosesStandardInputAndTerminates)
{
    struct Case {
        const char* what;
        std::string script;
    };
    // Each script responds to just one of the two ways of stopping, so a controller that used a
    // single one would hang on the other case.
    const Case cases[] = {
        // Ignores SIGTERM: only the end of its standard input stops it.
        {"engine that watches its input",
         "trap '' TERM; echo '{\"event\":\"ready\"}'; while read -r _; do :; done; echo closed > \"$OVELIX_DATA_DIR/stdin\""},
        {"engine that only hears SIGTERM", kReadyThenWait},
    };
    for (const Case& c : cases) {
        FakeEngineBundle bundle(c.script);
        phases.clear();
        auto controller = make(bundle);
        controller->start();
        ASSERT_TRUE(waitFor([&] { return controller->phase() == Phase::running(); })) << c.what;
        // Taken before the stop, because the controller reports 0 once the process has ended.
        const qint64 pid = controller->processId();
        controller->stop();
        EXPECT_EQ(controller->phase(), Phase::running()) << "stopped only when the process has ended";
        ASSERT_TRUE(waitFor([&] { return controller->phase() == Phase::stopped(); })) << c.what;
        EXPECT_EQ(controller->processId(), 0);
        EXPECT_FALSE(alive(pid)) << c.what;
        EXPECT_EQ(time.pendingCount(), 0u) << "no restart";
    }
}

TEST_F(EngineControllerTest, StopKeepsAFailedPhaseAndCancelsAWaitingRestart)
{
    // The engine reports its failure but keeps running, so stop has a live process to end and must
    // not replace the message with stopped.
    FakeEngineBundle failing("echo '{\"event\":\"failed\",\"error\":\"broken\"}'; exec sleep 30");
    auto controller = make(failing);
    controller->start();
    ASSERT_TRUE(waitFor([&] { return controller->phase().kind() == Kind::Failed; }));
    controller->stop();
    ASSERT_TRUE(waitFor([&] { return controller->processId() == 0; }));
    EXPECT_EQ(controller->phase(), Phase::failed("broken"));

    FakeEngineBundle crashing(kCountLaunch + "\nkill -9 $$");
    auto second = make(crashing);
    second->start();
    ASSERT_TRUE(waitFor([&] { return time.pendingCount() == 1; }));
    EXPECT_EQ(second->phase(), Phase::starting());
    second->stop();
    // No process is left to wait for, so the phase changes within the call itself, unlike a stop
    // of a running engine.
    EXPECT_EQ(second->phase(), Phase::stopped());
    time.advance(10s);
    QTest::qWait(50);
    EXPECT_EQ(launches(crashing), 1);
    EXPECT_EQ(second->processId(), 0);
}

TEST_F(EngineControllerTest, ExitOfAnotherProcessChangesNothing)
{
    FakeEngineBundle bundle(kReadyThenWait);
    auto controller = make(bundle);
    controller->start();
    ASSERT_TRUE(waitFor([&] { return controller->phase() == Phase::running(); }));
    const qint64 pid = controller->processId();

    // Never started and not the controller's own: an exit counts only if it comes from the process
    // the controller holds at that moment.
    QProcess other;
    controller->engineDidTerminate(&other);
    controller->engineDidTerminate(nullptr);
    EXPECT_EQ(controller->phase(), Phase::running());
    EXPECT_EQ(controller->processId(), pid);
    EXPECT_EQ(controller->restarts(), 0);
    EXPECT_EQ(time.pendingCount(), 0u);
}

TEST_F(EngineControllerTest, AnUnexpectedExitClearsTheStateAndRestarts)
{
    FakeEngineBundle bundle(kReadyThenWait);
    auto controller = make(bundle);
    // Attached before the start, so the count of 1 below also shows that starting and becoming
    // ready do not touch the state.
    QSignalSpy stateChanges(controller.get(), &EngineController::stateChanged);
    controller->start();
    ASSERT_TRUE(waitFor([&] { return controller->phase() == Phase::running(); }));
    controller->apply(QByteArray(R"({"version":"1","proxyPort":18123,"pacUrl":"p","updating":false,
        "ca":{"path":"c","fingerprint":"f","commonName":"n"},
        "filters":{"lists":{},"networkFilters":0,"cosmeticFilters":0},
        "stats":{"requests":0,"blocked":0,"ads":0,"privacy":0,"security":0,"parental":0,"annoyances":0,"pagesFiltered":0},
        "logSequence":0,"passthroughHosts":[],"apps":[],"userscripts":{},
        "dns":{"encrypted":false,"queries":0,"blocked":0,"failures":0},"pickerArmed":false,"pickedRules":0})"));
    ASSERT_TRUE(controller->state());
    EXPECT_EQ(stateChanges.count(), 1);

    ::kill(pid_t(controller->processId()), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return time.pendingCount() == 1; }));
    EXPECT_FALSE(controller->state());
    // Dropping the state is announced as well, so listeners do not go on showing figures from a
    // dead engine.
    EXPECT_EQ(stateChanges.count(), 2);
    EXPECT_EQ(controller->phase(), Phase::starting());
    EXPECT_EQ(controller->restarts(), 1);
    time.advance(1s);
    ASSERT_TRUE(waitFor([&] { return controller->phase() == Phase::running(); }));
    // The exit raised the count to 1, and the ready event of the new process clears it.
    EXPECT_EQ(controller->restarts(), 0);
}
