/*
 * Drives an EngineController's control requests over a real loopback socket while its time-outs
 * run on a virtual clock. A test passes the server's port to the controller through
 * Probe::ready(), which makes the controller send a request of its own before those of the test.
 * Replies come back through the Qt event loop, so tests wait for a flag or a server count to
 * change before they check results. The server records and holds requests in arrival order, so
 * positions and held counts must include the ready event's request.
 */
#include "app/engine/EngineController.h"

#include "tests/app/engine/EngineTestSupport.h"
#include "tests/app/engine/LoopbackHttpServer.h"
#include "tests/support/VirtualTime.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using ovelix::AppsReport;
using ovelix::ControlRequest;
using ovelix::EngineController;
using ovelix::LogEntry;
using ovelix::test::LoopbackHttpServer;
using ovelix::test::VirtualTime;
using ovelix::test::waitFor;
using Response = LoopbackHttpServer::Response;

namespace {

// Reaches the ready event, which tells the controller its control port.
class Probe : public EngineController {
public:
    using EngineController::EngineController;
    using EngineController::handleEvent;

    // Calls the handler directly, so no engine process is needed. The controller reacts by asking
    // for the state, or by sending a pending configuration first.
    void ready(quint16 port) { handleEvent(QString("ready"), port, std::nullopt, std::nullopt); }
};

// Gives a complete state reply in which only stats.blocked varies: equal arguments give equal
// states, and different ones give states that count as changed.
QByteArray stateJson(int blocked = 0)
{
    // The number is spliced between two raw literals, so stateJson(5) contains
    // "blocked":5,"ads":0. Keep the exact text "logSequence":3, with its comma, because the apply
    // test removes it by string replacement.
    return QByteArray(R"({"version":"1.0","proxyPort":18123,"pacUrl":"http://127.0.0.1:18123/proxy.pac",
        "updating":false,"ca":{"path":"/ca.pem","fingerprint":"AA","commonName":"CA"},
        "filters":{"lists":{},"networkFilters":1,"cosmeticFilters":2},
        "stats":{"requests":10,"blocked":)")
        + QByteArray::number(blocked) + R"(,"ads":0,"privacy":0,"security":0,"parental":0,"annoyances":0,"pagesFiltered":0},
        "logSequence":3,"passthroughHosts":[],"apps":[],"userscripts":{},
        "dns":{"encrypted":false,"queries":0,"blocked":0,"failures":0},"pickerArmed":false,"pickedRules":0})";
}

// Each test gets a new controller whose bundle path does not exist. The control port comes from
// ready(), so a test that never calls it has a controller with nowhere to send.
class EngineRequestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Qt application must exist before the controller, since events are delivered through
        // it.
        ovelix::test::qtApp();
        controller = std::make_unique<Probe>(ovelix::Bundle("/nonexistent/Contents"), time);
    }

    // Sends one request and waits for its answer.
    std::optional<QByteArray> exchange(const QByteArray& method, const QString& path,
                                       std::optional<QByteArray> body = std::nullopt)
    {
        // Both locals are captured by reference, so this function has to stay in its wait until
        // the callback has run.
        bool answered = false;
        std::optional<QByteArray> result;
        controller->request(method, path, std::move(body), nullptr, [&](std::optional<QByteArray> reply) {
            answered = true;
            result = std::move(reply);
        });
        // No event has been processed yet, so a callback run inside request() would show here. The
        // rule also covers a controller without a port, which fails its request just as late.
        EXPECT_FALSE(answered) << "never answered before request() returns";
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(waitFor([&] { return answered; }));
        return result;
    }

    // Declared before the controller so that it is destroyed after it: the controller's time-outs
    // are registered with this clock.
    VirtualTime time;
    std::unique_ptr<Probe> controller;
};

} // namespace

TEST_F(EngineRequestsTest, OnlyA200ReplyCountsAndEveryRequestCarriesTheToken)
{
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) -> std::optional<Response> {
        const QByteArray path = r.target;
        // The prefix is eight characters long, so "/status/404" leaves "404" as the status to
        // reply with. The body is there to show that it is dropped for a status other than 200.
        if (path.startsWith("/status/"))
            return Response{path.mid(8).toInt(), "{\"body\":\"ignored\"}"};
        // The echo ends with a space when the request has no body, which is why the expected texts
        // below end in one.
        return Response{200, path == "/empty" ? QByteArray() : "echo " + r.method + " " + path + " " + r.body};
    });
    controller->ready(server.port());
    // Waiting here fixes the ready event's request at index 0, so the requests below start at
    // index 1.
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; })); // the ready event's "GET /state"
    EXPECT_EQ(server.requests()[0].target, "/state");

    EXPECT_EQ(exchange("GET", "/state?x=1"), QByteArray("echo GET /state?x=1 "));
    EXPECT_EQ(exchange("PUT", "/config", QByteArray("{\"a\":1}")), QByteArray("echo PUT /config {\"a\":1}"));
    EXPECT_EQ(exchange("POST", "/update"), QByteArray("echo POST /update "));
    // An empty body with status 200 is still an answer: the optional holds an empty array and is
    // not nullopt.
    EXPECT_EQ(exchange("GET", "/empty"), QByteArray(""));
    // 204 shows that success codes other than 200 count as failures too. The 302 carries no
    // Location header, so there is nowhere to follow it to.
    for (int status : {204, 401, 404, 500, 302})
        EXPECT_EQ(exchange("GET", QString("/status/%1").arg(status)), std::nullopt) << status;

    // Covers the ready event's request as well as the nine sent above, including those that were
    // refused.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.headers.value("x-ovelix-token"), controller->token().toLatin1()) << request.target.constData();
        EXPECT_FALSE(request.headers.contains("content-type")) << request.target.constData();
    }
    // Index 2 is the PUT: the ready event's request is 0 and the first exchange is 1.
    EXPECT_EQ(server.requests()[2].body, "{\"a\":1}");
}

TEST_F(EngineRequestsTest, NothingIsSentWithoutAControlPort)
{
    // Answers with a valid state, so a request that did get through would show in state() as well
    // as in the connection count.
    LoopbackHttpServer server([](const auto&) { return Response{200, stateJson()}; });
    controller->setPendingConfig(QByteArray("{\"config\":1}"));
    EXPECT_EQ(exchange("GET", "/state"), std::nullopt);

    // Each flag takes the result of a check, so it turns true only if the callback ran and brought
    // an empty list or no report. Any other answer makes the wait below fail.
    bool logDone = false, rulesDone = false, appsDone = false;
    controller->fetchLog(0, nullptr, [&](QList<LogEntry> entries) { logDone = entries.isEmpty(); });
    controller->takePickedRules(nullptr, [&](QStringList rules) { rulesDone = rules.isEmpty(); });
    controller->appsReport(7, nullptr, [&](std::optional<AppsReport> report) { appsDone = !report; });
    // This call takes no callback, so its effect can only be judged by the connection count and
    // the state further down.
    controller->requestState("PUT", "/config", controller->pendingConfig());
    ASSERT_TRUE(waitFor([&] { return logDone && rulesDone && appsDone; }));
    // Leaves real time for a stray connection to arrive before the zero is checked.
    QTest::qWait(50);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(controller->state());
    EXPECT_EQ(controller->pendingConfig(), QByteArray("{\"config\":1}"));
}

TEST_F(EngineRequestsTest, SyncSendsThePendingConfigurationThenAsksForTheState)
{
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) -> std::optional<Response> {
        // The configuration reply is refused: the state is asked for all the same.
        if (r.target == "/config")
            return Response{500, {}};
        // The 5 marks this reply, so the state checked below can only have come from here.
        return Response{200, stateJson(5)};
    });
    QSignalSpy stateChanges(controller.get(), &EngineController::stateChanged);
    // Must be set before ready(): with nothing pending, the ready event asks for the state alone.
    controller->setPendingConfig(QByteArray("{\"protection\":true}"));
    controller->ready(server.port());
    // The phase changes within ready() itself, before either reply has come in.
    EXPECT_EQ(controller->phase(), EngineController::Phase::running());
    // A state can only come from the second request, since the first is refused. Once it is there,
    // both requests have been recorded.
    ASSERT_TRUE(waitFor([&] { return controller->state().has_value(); }));
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[0].method, "PUT");
    EXPECT_EQ(server.requests()[0].target, "/config");
    EXPECT_EQ(server.requests()[0].body, "{\"protection\":true}");
    EXPECT_EQ(server.requests()[1].method, "GET");
    EXPECT_EQ(server.requests()[1].target, "/state");
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.headers.value("x-ovelix-token"), controller->token().toLatin1());
        EXPECT_FALSE(request.headers.contains("content-type"));
    }
    EXPECT_EQ(controller->state()->stats.blocked, 5);
    EXPECT_EQ(controller->pendingConfig(), QByteArray("{\"protection\":true}")); // kept for the next start
    // One signal for two replies: the refused configuration request changes no state.
    EXPECT_EQ(stateChanges.count(), 1);
}

// Calls apply() directly, with no server. It works at once, so each result is checked without
// waiting.
TEST_F(EngineRequestsTest, ApplyReplacesTheStateOnlyWithADifferentDecodedOne)
{
    QSignalSpy stateChanges(controller.get(), &EngineController::stateChanged);
    controller->apply(std::nullopt);
    controller->apply(QByteArray("not json"));
    EXPECT_FALSE(controller->state());
    EXPECT_EQ(stateChanges.count(), 0);

    // The first valid reply takes the state from absent to present, which counts as a change.
    controller->apply(stateJson(1));
    EXPECT_EQ(controller->state()->stats.blocked, 1);
    controller->apply(stateJson(1));
    EXPECT_EQ(stateChanges.count(), 1) << "an equal state notifies nobody";

    // Uses 2 while the state holds 1, so a reply taken in spite of the missing key would show in
    // the count.
    QByteArray lacking = stateJson(2);
    lacking.replace("\"logSequence\":3,", "");
    controller->apply(lacking);
    EXPECT_EQ(controller->state()->stats.blocked, 1) << "a reply missing a key leaves the state";
    // The same reply with the key in place is accepted, which shows that the missing key alone
    // held it back.
    controller->apply(stateJson(2));
    EXPECT_EQ(controller->state()->stats.blocked, 2);
    EXPECT_EQ(stateChanges.count(), 2);
}

TEST_F(EngineRequestsTest, TypedQueriesDecodeTheirRepliesOrGiveNothing)
{
    // The responder captures these by reference and reads them when a request arrives, so one
    // server can serve a different set of bodies in each case.
    QByteArray logBody, rulesBody, appsBody;
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r) -> std::optional<Response> {
        if (r.target.startsWith("/log"))
            return Response{200, logBody};
        if (r.target == "/picker/take")
            return Response{200, rulesBody};
        if (r.target.startsWith("/apps/history"))
            return Response{200, appsBody};
        return Response{200, stateJson()};
    });
    controller->ready(server.port());

    struct Case {
        QByteArray log, rules, apps;
        int entries, ruleCount;
        bool report;
    };
    // The first case is well formed and mixes whole and fractional times, and entries with and
    // without a status. In the second, empty lists decode to nothing found, while a report with
    // empty totals gives no report. In the third, a fractional seq, a missing rules key and an
    // array in place of an object give nothing either.
    const Case cases[] = {
        {R"({"entries":[{"seq":18,"time":1.5,"action":"blocked","url":"https://a.example/"},
                         {"seq":19,"time":2,"action":"allowed","url":"https://b.example/","status":200}]})",
         R"({"rules":["example.com##.ad","||ads.example^"]})",
         R"({"days":["d1"],"totals":{"requests":1,"blocked":1,"appsWithBlocks":1,"domainsBlocked":1},"apps":[]})", 2, 2,
         true},
        {R"({"entries":[]})", R"({"rules":[]})", R"({"days":[],"totals":{},"apps":[]})", 0, 0, false},
        {R"({"entries":[{"seq":1.5,"time":1,"action":"a","url":"u"}]})", R"({})", "[]", 0, 0, false},
    };
    for (const Case& c : cases) {
        logBody = c.log;
        rulesBody = c.rules;
        appsBody = c.apps;
        // The outer optional tells "not called yet" from "called with an empty result". The report
        // needs two levels, because its own empty value is a valid answer.
        std::optional<QList<LogEntry>> entries;
        std::optional<QStringList> rules;
        std::optional<std::optional<AppsReport>> report;
        controller->fetchLog(17, nullptr, [&](QList<LogEntry> e) { entries = e; });
        controller->takePickedRules(nullptr, [&](QStringList r) { rules = r; });
        controller->appsReport(7, nullptr, [&](std::optional<AppsReport> a) { report = a; });
        // All three callbacks refer to locals of this iteration, so none may still be outstanding
        // when it ends.
        ASSERT_TRUE(waitFor([&] { return entries && rules && report; }));
        EXPECT_EQ(entries->size(), c.entries) << c.log.constData();
        EXPECT_EQ(rules->size(), c.ruleCount) << c.rules.constData();
        EXPECT_EQ(report->has_value(), c.report) << c.apps.constData();
        if (c.entries == 2) {
            EXPECT_EQ((*entries)[0].seq, 18);
            EXPECT_EQ((*entries)[1].status, 200);
            EXPECT_EQ(rules->at(1), "||ads.example^");
        }
    }
    // Checked by content and not by position, since the three requests of a case run at the same
    // time and may arrive in any order.
    QList<QByteArray> targets;
    for (const auto& r : server.requests())
        targets.append(r.method + " " + r.target);
    EXPECT_TRUE(targets.contains("GET /log?after=17"));
    EXPECT_TRUE(targets.contains("POST /picker/take"));
    EXPECT_TRUE(targets.contains("GET /apps/history?days=7"));
}

TEST_F(EngineRequestsTest, ASilentEngineFailsTheRequestAfterTenQuietSeconds)
{
    LoopbackHttpServer server; // holds every request open
    controller->ready(server.port());
    ASSERT_TRUE(waitFor([&] { return server.heldCount() == 1; })); // the ready event's "GET /state"

    bool answered = false;
    // A value that no reply gives, so nullopt at the end proves that the callback stored it.
    std::optional<QByteArray> result = QByteArray("unset");
    controller->request("GET", "/state", std::nullopt, nullptr, [&](std::optional<QByteArray> reply) {
        answered = true;
        result = reply;
    });
    // The request must have reached the server before the clock moves; otherwise the test would
    // not show a silent server.
    ASSERT_TRUE(waitFor([&] { return server.heldCount() == 2; }));
    // One millisecond short of the limit. The short real wait after it lets a time-out that fired
    // too early reach the callback.
    time.advance(9999ms);
    QTest::qWait(20);
    EXPECT_FALSE(answered);
    time.advance(1ms);
    ASSERT_TRUE(waitFor([&] { return answered; }));
    EXPECT_EQ(result, std::nullopt);

    // Data restarts the count: headers at 6 s, part of the body at 12 s, then
    // silence until 22 s. Each arrival is seen as the count starting anew
    // (the only time-out waiting is this request's).
    answered = false;
    controller->request("GET", "/slow", std::nullopt, nullptr, [&](std::optional<QByteArray> reply) {
        answered = true;
        result = reply;
    });
    // The count is 3 because the server keeps its entries for the two failed requests until they
    // are answered by hand.
    ASSERT_TRUE(waitFor([&] { return server.heldCount() == 3; }));
    time.advance(6s);
    server.respondToHeld({200, stateJson()}); // the first, long failed
    server.respondToHeld({200, stateJson()}); // the second, long failed
    // With those two gone, the slow request is the oldest held one. Ten bytes are announced but
    // only five follow, so the reply never completes.
    server.sendHeadersOfHeld(200, 10);
    // Only 4 s would be left of the first count, so a next delay of 10 s shows that the headers
    // were seen and restarted it.
    ASSERT_TRUE(waitFor([&] { return time.nextDelay() == 10s; }));
    time.advance(6s);
    server.sendBytesOfHeld("12345");
    ASSERT_TRUE(waitFor([&] { return time.nextDelay() == 10s; }));
    // This makes 21 s since the request and 9 s since the last byte. The next second completes the
    // quiet ten.
    time.advance(9s);
    QTest::qWait(20);
    EXPECT_FALSE(answered);
    time.advance(1s);
    ASSERT_TRUE(waitFor([&] { return answered; }));
    EXPECT_EQ(result, std::nullopt) << "a reply cut off by the time-out is not a reply";
}

TEST_F(EngineRequestsTest, CancelledRequestsAreAbortedAndNeverAnswered)
{
    LoopbackHttpServer server;
    controller->ready(server.port());
    ASSERT_TRUE(waitFor([&] { return server.heldCount() == 1; }));
    // Gives the controller a known state with blocked at 0, and empties the held list before the
    // two requests under test.
    server.respondToHeld({200, stateJson()});
    ASSERT_TRUE(waitFor([&] { return controller->state().has_value(); }));

    int answers = 0;
    // The returned handle is what cancels this request, while the next one is tied to the life of
    // its context object.
    ControlRequest push = controller->requestState("PUT", "/config", QByteArray("{\"v\":1}"));
    auto context = std::make_unique<QObject>();
    controller->request("GET", "/log?after=0", std::nullopt, context.get(), [&](auto) { ++answers; });
    ASSERT_TRUE(waitFor([&] { return server.heldCount() == 2; }));
    EXPECT_TRUE(push.isPending());

    push.cancel();  // a newer push replaces it
    context.reset(); // the page that asked went away
    EXPECT_FALSE(push.isPending());
    // heldClosedByClient() looks at the oldest entry only. Answering that entry removes it, so the
    // second wait checks the other connection.
    ASSERT_TRUE(waitFor([&] { return server.heldClosedByClient(); }));
    server.respondToHeld({200, stateJson(99)});
    ASSERT_TRUE(waitFor([&] { return server.heldClosedByClient(); }));
    server.respondToHeld({200, stateJson(99)});
    // Goes well past the ten-second limit, so a time-out left behind by a cancelled request would
    // also show as an answer.
    time.advance(20s);
    QTest::qWait(100);
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(controller->state()->stats.blocked, 0) << "a cancelled reply is never applied";
}

TEST_F(EngineRequestsTest, RefusedConnectionGivesNothing)
{
    quint16 port = 0;
    {
        // Lives just long enough to obtain a port number; once it is destroyed nothing listens
        // there, and connecting is refused.
        LoopbackHttpServer gone;
        port = gone.port();
    }
    controller->ready(port);
    EXPECT_EQ(exchange("GET", "/state"), std::nullopt);
    bool done = false;
    // The typed query reports a refused connection as an empty list, so its caller is still called
    // back.
    controller->fetchLog(0, nullptr, [&](QList<LogEntry> e) { done = e.isEmpty(); });
    ASSERT_TRUE(waitFor([&] { return done; }));
}

TEST_F(EngineRequestsTest, DestroyingTheControllerDropsItsRequestsSilently)
{
    LoopbackHttpServer server;
    controller->ready(server.port());
    int answers = 0;
    controller->request("GET", "/state", std::nullopt, nullptr, [&](auto) { ++answers; });
    // Both requests must be in flight, the ready event's and this one, so that destruction meets
    // open connections.
    ASSERT_TRUE(waitFor([&] { return server.heldCount() == 2; }));
    controller.reset();
    ASSERT_TRUE(waitFor([&] { return server.heldClosedByClient(); }));
    time.advance(20s);
    QTest::qWait(50);
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(time.pendingCount(), 0u) << "its time-outs went with it";
}
