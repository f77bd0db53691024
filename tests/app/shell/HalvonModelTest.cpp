/*
 * Drives the whole model over fakes, a temporary folder and a virtual clock, and checks what it
 * saves, sends, captures and reports. Edits are written to two JSON files and reach the engine as
 * a delayed PUT /config. A poll cycle asks for GET /state, goes on when that is answered, and
 * repeats two seconds after it ends, so tests must answer the fakes' requests to move it along.
 * Building again over the same folder stands for the next launch. One test uses a real worker
 * thread and waits in real time for its results.
 */
#include "app/shell/HalvonModel.h"

#include "tests/app/shell/FakeEngineControl.h"
#include "tests/app/shell/FakeModelParts.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualTime.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>


using namespace ovelix;
using namespace std::chrono_literals;
using Phase = HalvonModelStatus::EnginePhase;
using Status = HalvonModelStatus;

namespace {

// A model over fakes in a temporary folder, on virtual time.
struct ModelFixture : ::testing::Test {
    // Outlives the model: build() keeps the folder, so a new model loads what the previous one or
    // the test itself left there.
    test::TempDir dir;
    test::VirtualTime time;
    // These five pointers look into parts that the model owns. They are valid until the model is
    // reset or rebuilt, and build() points them at new fakes whose counters start again.
    test::FakeEngineControl* engine = nullptr;
    test::FakeCapture* capture = nullptr;
    test::FakeExtension* extension = nullptr;
    test::FakeSync* sync = nullptr;
    test::FakeWiFi* wifi = nullptr;
    std::unique_ptr<HalvonModel> model;
    AtomicFile::Writer writer; // how the model writes its two files; the real one when empty
    bool onAThread = false; // the model works on a thread of its own, as the application's does

    void SetUp() override { build(); }

    void build()
    {
        // The old model goes first, so that two models never work on the same folder and clock at
        // once, and anything it does on the way out comes before the new one loads.
        model.reset();
        auto e = std::make_unique<test::FakeEngineControl>();
        auto c = std::make_unique<test::FakeCapture>();
        auto x = std::make_unique<test::FakeExtension>();
        auto s = std::make_unique<test::FakeSync>();
        auto w = std::make_unique<test::FakeWiFi>();
        // Taken before the moves below, which leave the unique_ptrs empty.
        engine = e.get(), capture = c.get(), extension = x.get(), sync = s.get(), wifi = w.get();
        HalvonModel::Parts parts{std::move(e), std::move(c), std::move(x), std::move(s), std::move(w),
                                 &time,        &time,        dir.path(),  {"en-US"},  QTimeZone("UTC")};
        parts.writer = writer;
        parts.workOnAThreadOfItsOwn = onAThread;
        model = std::make_unique<HalvonModel>(std::move(parts));
    }

    std::filesystem::path halvonFile() const { return dir.path() / "halvon.json"; }
    std::filesystem::path settingsFile() const { return dir.path() / "settings.json"; }

    // The engine runs and holds a state with its authority at "/ca.pem".
    void engineRunning()
    {
        // Changes the fake without calling onChange, so the model is not told; it finds the
        // running engine when it next looks. A test that wants the ready event calls onChange
        // itself.
        engine->phaseValue = Phase::running;
        engine->stateHeld = true;
        engine->caPath = "/ca.pem";
    }

    // Answers the pending GET /state requests so a poll cycle goes on.
    void answerState()
    {
        for (auto& call : engine->calls)
            if (call->path == "/state" && call->done) {
                // The callback is taken out and cleared before it runs, so a request is answered
                // once however often this helper is called.
                auto done = std::move(call->done);
                call->done = nullptr;
                // Answers with no state. Tests that care about the reply's content call the
                // callbacks themselves.
                done(std::nullopt);
            }
    }
    // Answers what a cycle waits for on the engine: GET /state (with
    // nothing) and the log.
    void finishCycle()
    {
        // The state must be answered first, because the log is asked for later in the same cycle.
        // With an engine that is not running no log request may be waiting, hence the check.
        answerState();
        if (engine->logReply)
            std::exchange(engine->logReply, nullptr)({});
    }
    int puts() const
    {
        // Counts the PUTs made since the last build(), cancelled ones included, so tests compare
        // with an earlier count rather than expect a fixed number.
        int n = 0;
        for (auto& call : engine->calls)
            n += call->path == "/config";
        return n;
    }
    Json lastPut() const
    {
        // Searches from the newest call back. With no PUT, or a body that does not parse, the
        // result is an empty Json, so the comparison in the test fails instead of the helper.
        for (auto it = engine->calls.rbegin(); it != engine->calls.rend(); ++it)
            if ((*it)->path == "/config")
                return parseJson((*it)->body->toStdString()).value_or(Json());
        return Json();
    }
};

TEST_F(ModelFixture, FirstLaunchWritesNothing)
{
    EXPECT_EQ(model->settings(), AppSettings::defaults());
    EXPECT_EQ(model->halvon(), HalvonSettings());
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    EXPECT_FALSE(std::filesystem::exists(halvonFile()));
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_EQ(model->pacURL(), "http://127.0.0.1:18123/proxy.pac");
}

TEST_F(ModelFixture, CustomLevelIsNormalisedAndWrittenOnce)
{
    AppSettings custom;
    custom.level = ProtectionLevel::custom;
    custom.enabledLists = listsForLevel(ProtectionLevel::enhanced);
    // Saved straight through the store, past the model, because normalising happens while a model
    // loads. The second check below shows that the corrected level is also written back without
    // any edit.
    ASSERT_TRUE(Store(dir.path()).saveSettings(custom));
    build();
    EXPECT_EQ(model->settings().level, ProtectionLevel::enhanced);
    EXPECT_EQ(Store(dir.path()).loadSettings().level, ProtectionLevel::enhanced);
}

TEST_F(ModelFixture, EqualSettingsAreStoredSilently)
{
    QSignalSpy spy(model.get(), &HalvonModel::changed);
    model->setSettings(model->settings());
    model->setHalvon(model->halvon());
    // Longer than the half-second push delay, so a push scheduled by mistake would have shown up
    // by now.
    time.advance(1s);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    EXPECT_FALSE(std::filesystem::exists(halvonFile()));
    EXPECT_EQ(puts(), 0);
    EXPECT_TRUE(sync->pushed.empty());
}

TEST_F(ModelFixture, ThreeEditsGiveOnePutHalfASecondAfterTheLast)
{
    model->addAllowlistEntry("a.example");
    time.advance(150ms);
    model->editSettings([](AppSettings& s) { s.hideReferrer = true; });
    time.advance(150ms);
    model->setAppFiltered("/usr/bin/curl", false);
    // The edits fall at 0, 150 and 300 ms, so the push is due at 800 ms; this stops at 799 ms.
    // Edits of both kinds of settings share the one delay and the one document.
    time.advance(499ms);
    EXPECT_EQ(puts(), 0);
    time.advance(1ms);
    EXPECT_EQ(puts(), 1);
    EXPECT_EQ(lastPut()["allowlist"], Json({"a.example"}));
    EXPECT_EQ(lastPut()["stealth"]["hideReferrer"], true);
    EXPECT_EQ(lastPut()["excludedApps"], Json({"/usr/bin/curl"}));
    // Two of the three edits touch the settings that are synced. The excluded app belongs to the
    // other settings, which stay on this machine.
    EXPECT_EQ(sync->pushed.size(), 2u);
    EXPECT_EQ(Store(dir.path()).loadSettings().allowlist, std::vector<std::string>{"a.example"});
    EXPECT_EQ(HalvonSettings::load(dir.path()).excludedApps, std::vector<std::string>{"/usr/bin/curl"});
}

TEST_F(ModelFixture, EditsThatCancelOutSaveTwiceAndSendTheLastDocument)
{
    model->setAppFiltered("/a", false);
    time.advance(1s);
    const int before = puts();
    QSignalSpy spy(model.get(), &HalvonModel::changed);
    // The app is already excluded, so the list ends as it began, but both steps count as changes
    // and signal on their own. The push is not compared with the last document sent, so one more
    // PUT goes out.
    model->setAppFiltered("/a", false); // removed, then appended again
    EXPECT_EQ(spy.count(), 2);
    time.advance(1s);
    EXPECT_EQ(puts(), before + 1);
}

TEST_F(ModelFixture, EditMessagesReachTheCaller)
{
    EXPECT_EQ(model->addHTTPSExclusion("nonsense"), QString("Enter a domain such as chase.com."));
    EXPECT_EQ(model->addAllowlistEntry("x"), QString("Enter a website such as example.com."));
    EXPECT_EQ(model->installUserscript("http://a.example/x.user.js"),
              QString("Enter the https:// address of a .user.js file."));
    EXPECT_EQ(model->addHTTPSExclusion("Bank.Example"), std::nullopt);
    EXPECT_EQ(model->addHTTPSExclusion("bank.example"), QString("bank.example is already excluded."));
    // Read back from disk: the accepted host is saved in lower case, at the end of the list.
    EXPECT_EQ(HalvonSettings::load(dir.path()).httpsExclusions.back(), "bank.example");
}

TEST_F(ModelFixture, StartRunsOnceAndPushesAtOnce)
{
    model->start();
    // The second call must do nothing: one engine start and one sync observer, however often start
    // is called.
    model->start();
    EXPECT_EQ(engine->starts, 1);
    EXPECT_FALSE(engine->intentionalStop);
    EXPECT_EQ(engine->proxyPort, 18123);
    EXPECT_EQ(engine->dataDirectory.toStdString(), (dir.path() / "engine").string());
    EXPECT_EQ(sync->observing, 1);
    // The first push skips the half-second delay but still waits for the next turn, so it needs no
    // time to pass, just a run of what is due.
    time.runDue();
    EXPECT_EQ(puts(), 1);
    EXPECT_TRUE(engine->pendingConfig);
}

TEST_F(ModelFixture, PollCountersAndCaptureRestore)
{
    model->editHalvon([](HalvonSettings& h) { h.dnsOnlyUntrusted = true; });
    wifi->name = "Home";
    engineRunning();
    model->start();
    std::vector<int> refreshedAt;
    std::vector<int> wifiReadAt;
    for (int cycle = 1; cycle <= 21; ++cycle) {
        // The counters are read before the state is answered, since the refresh and the Wi-Fi read
        // happen while that answer is handled.
        const int refreshes = extension->refreshes;
        const int reads = wifi->reads;
        answerState();
        if (extension->refreshes != refreshes)
            refreshedAt.push_back(cycle);
        if (wifi->reads != reads)
            wifiReadAt.push_back(cycle);
        if (engine->logReply) {
            auto reply = std::move(engine->logReply);
            engine->logReply = nullptr;
            reply({});
        }
        time.advance(2s);
    }
    // The extension is refreshed in the first cycle and then every tenth; the Wi-Fi name is read
    // every third, beginning with the third.
    EXPECT_EQ(refreshedAt, (std::vector<int>{1, 11, 21}));
    EXPECT_EQ(model->pollCount(), 21);
    EXPECT_EQ(wifiReadAt, (std::vector<int>{3, 6, 9, 12, 15, 18, 21}));
    EXPECT_EQ(model->currentNetwork(), QString("Home"));
    // Capture was restored once, in the first running cycle.
    EXPECT_EQ(capture->enables, 1);
    EXPECT_TRUE(model->restoredCapture());
}

TEST_F(ModelFixture, TheLoopWaitsTwoSecondsAfterACycleEnds)
{
    model->start();
    time.runDue();
    EXPECT_EQ(model->pollCount(), 0); // waiting for GET /state
    // An unanswered request holds the loop: five seconds pass, more than two intervals, and no
    // cycle is counted or started on top of the waiting one.
    time.advance(5s);
    EXPECT_EQ(model->pollCount(), 0);
    answerState();
    EXPECT_EQ(model->pollCount(), 1);
    // The two seconds run from the end of the cycle, not from its start, so at 1999 ms there is no
    // new request for answerState to find.
    time.advance(1999ms);
    answerState();
    EXPECT_EQ(model->pollCount(), 1);
    time.advance(1ms);
    answerState();
    EXPECT_EQ(model->pollCount(), 2);
    // After shutdown the loop must not wake again, even with ten seconds passing and the answers
    // on offer.
    model->shutdown();
    time.advance(10s);
    answerState();
    EXPECT_EQ(model->pollCount(), 2);
}

// The engine's ready event starts a cycle at once, whether the loop was
// waiting out its two seconds or a cycle that began too early was under way.
TEST_F(ModelFixture, ACycleRunsAsSoonAsTheEngineIsReady)
{
    capture->trusted = true;
    auto stateRequests = [this] {
        int n = 0;
        for (auto& call : engine->calls)
            n += call->path == "/state";
        return n;
    };
    for (const bool readyDuringACycle : {false, true}) {
        SCOPED_TRACE(readyDuringACycle);
        build();
        capture->trusted = true;
        engine->phaseValue = Phase::starting;
        model->start();
        time.runDue();
        ASSERT_EQ(stateRequests(), 1); // the first cycle, before the engine is ready
        // Either the first cycle ends and 300 ms of the wait go by, or its request is left open so
        // that the ready event arrives in the middle of it.
        if (!readyDuringACycle) {
            finishCycle();
            time.advance(300ms);
        }
        EXPECT_EQ(model->status(), Status::starting());

        engineRunning();
        engine->onChange();
        // When the early cycle is still open this ends it, and the next one must follow without
        // the two-second wait. In both cases exactly two state requests have been made after this.
        finishCycle();
        time.runDue();
        EXPECT_EQ(stateRequests(), 2);
        finishCycle();
        // One cycle after ready: capture is on and the status reads protected,
        // with no time passing on the clock.
        EXPECT_EQ(capture->pointsAt, model->pacURL());
        EXPECT_EQ(model->status(), Status::protectedStatus());

        // Later state changes keep the two-second rhythm.
        engine->onChange();
        // The engine was already running, so this event starts no extra cycle and the next request
        // comes a full two seconds after the last one ended.
        time.advance(1999ms);
        EXPECT_EQ(stateRequests(), 2);
        time.advance(1ms);
        EXPECT_EQ(stateRequests(), 3);
    }
}

TEST_F(ModelFixture, RecentSites)
{
    engineRunning();
    model->start();
    answerState();
    ASSERT_TRUE(engine->logReply);
    using Row = EngineControl::LogRow;
    // The first row counts, as a page load with a host. The script request and the row without a
    // host must be skipped.
    std::vector<Row> rows = {
        {1, QString("WWW.News.Example"), QString("main_frame")},
        {2, QString("cdn.example"), QString("script")},
        {3, std::nullopt, QString("main_frame")},
    };
    for (int i = 0; i < 6; ++i)
        rows.push_back({10 + i, QString("site%1.example").arg(i), QString("main_frame")});
    rows.push_back({20, QString("www.site1.example"), QString("main_frame")});
    auto reply = std::move(engine->logReply);
    engine->logReply = nullptr;
    reply(rows);
    EXPECT_EQ(model->recentSites(), (QStringList{"site1.example", "site5.example", "site4.example", "site3.example",
                                                 "site2.example", "site0.example"}));
    time.advance(2s);
    answerState();
    ASSERT_EQ(engine->logRequests.size(), 2u);
    // The next request continues from the highest row id seen, 20, so rows already read are not
    // asked for again.
    EXPECT_EQ(engine->logRequests[1], 20);
    // A reply without a page load moves the cursor and nothing else.
    reply = std::move(engine->logReply);
    reply({{25, QString("x.example"), QString("xhr")}});
    EXPECT_EQ(model->recentSites().size(), 6);
}

TEST_F(ModelFixture, PickedRulesJoinTheUserRules)
{
    engineRunning();
    // Tells the model that picked rules are waiting. It asks for them after the log reply, so the
    // test answers state, log and pick in that order.
    engine->picked = 2;
    model->start();
    answerState();
    engine->logReply({});
    ASSERT_EQ(engine->pickRequests, 1);
    // A rule repeated within one reply is added once, and the rules are joined by line breaks.
    engine->pickReply({"##.ad", "##.ad", "##.banner"});
    EXPECT_EQ(model->settings().userRules, "##.ad\n##.banner");
    model->editSettings([](AppSettings& s) { s.userRules = "a\n\n##.ad"; });
    time.advance(2s);
    answerState();
    engine->logReply({});
    engine->pickReply({"##.ad", "b"});
    // Existing text is kept as the user wrote it, blank line included; "##.ad" is already a line
    // of it, so just "b" is appended.
    EXPECT_EQ(model->settings().userRules, "a\n\n##.ad\nb");
}

TEST_F(ModelFixture, TrustChangeFoundByThePollPushesAtOnce)
{
    engineRunning();
    model->halvon();
    model->start();
    // Lets the push made by start go out first, so that the one counted below can come from the
    // trust change alone.
    time.runDue();
    const int before = puts();
    capture->trusted = true;
    answerState();
    EXPECT_TRUE(model->certificateTrusted());
    EXPECT_TRUE(model->certificateChecked());
    time.runDue();
    EXPECT_EQ(puts(), before + 1);
    EXPECT_EQ(lastPut()["httpsFiltering"], true);
}

// The poll's trust check answers later, on the main thread; a trust
// operation in between (trusting or taking trust back) has the newer answer,
// and the late result measured before it is dropped.
TEST_F(ModelFixture, ALateTrustCheckNeverOverwritesANewerTrustOperation)
{
    struct Case {
        const char* operation;
        bool trustedBefore;
        void (HalvonModel::*act)();
    } cases[] = {
        {"trust", false, &HalvonModel::trustCertificate},
        {"remove trust", true, &HalvonModel::removeCertificateTrust},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        build();
        engineRunning();
        capture->trusted = c.trustedBefore;
        // The fake now keeps the check's callback in trustChecks, which lets the test act between
        // the question and its answer.
        capture->answerTrustChecksAtOnce = false;
        model->start();
        answerState();
        ASSERT_EQ(capture->trustChecks.size(), 1u);
        EXPECT_EQ(capture->trustChecks[0].first, "/ca.pem");
        EXPECT_FALSE(model->certificateChecked());
        EXPECT_EQ(model->pollCount(), 0) << "the cycle waits for the check";

        (model.get()->*c.act)(); // the user acts while the check is out
        EXPECT_EQ(model->certificateTrusted(), !c.trustedBefore);
        // The late answer says the opposite of what the user just did. It must not change the
        // trust, but it must still release the cycle that waits for it.
        capture->trustChecks[0].second(c.trustedBefore); // measured before the operation
        EXPECT_EQ(model->certificateTrusted(), !c.trustedBefore);
        EXPECT_EQ(model->pollCount(), 1) << "the cycle goes on all the same";

        finishCycle();
        time.advance(2s);
        answerState();
        // This check began after the operation, so its answer is the newer one and is taken even
        // though it reverses what the user did.
        ASSERT_EQ(capture->trustChecks.size(), 2u);
        capture->trustChecks[1].second(c.trustedBefore); // the user undid it by hand
        EXPECT_EQ(model->certificateTrusted(), c.trustedBefore) << "a check begun after the operation counts";
        EXPECT_TRUE(model->certificateChecked());
    }
}

// Poll step 1 hands the engine's answer to GET /state over as its new state.
TEST_F(ModelFixture, ThePollAppliesTheEnginesState)
{
    engineRunning();
    model->start();
    std::vector<std::optional<QByteArray>> answered;
    for (int cycle = 0; cycle < 3; ++cycle) {
        // The three answers are "state 0", nothing, and "state 2". The loop calls the callbacks
        // itself because answerState can send nothing but an empty reply.
        const std::optional<QByteArray> reply = cycle == 1 ? std::nullopt : std::optional(QByteArray("state ") + char('0' + cycle));
        for (auto& call : engine->calls)
            if (call->path == "/state" && call->done)
                std::exchange(call->done, nullptr)(reply);
        answered.push_back(reply);
        if (engine->logReply)
            std::exchange(engine->logReply, nullptr)({});
        time.advance(2s);
    }
    EXPECT_EQ(engine->applied, answered) << "every answer, a failed one too, becomes the state";
}

// A probe that finds the primary connection going around the switch makes
// the status ask for setup, naming that connection.
TEST_F(ModelFixture, ABypassingConnectionFoundByTheProbeNeedsSetup)
{
    engineRunning();
    capture->trusted = true;
    model->start();
    finishCycle(); // the first running cycle switches the proxy on
    time.advance(2s);
    finishCycle();
    ASSERT_TRUE(model->systemProxyActive());
    ASSERT_EQ(model->status(), Status::protectedStatus());

    capture->bypass = QString("Phone Tethering");
    time.advance(2s);
    finishCycle();
    EXPECT_EQ(model->bypassedBy(), QString("Phone Tethering"));
    EXPECT_EQ(model->status(), Status::needsSetup());
    EXPECT_FALSE(model->isFullyProtected());

    // The name is taken anew from the probe, so once the connection stops going around the proxy
    // the status recovers without any action by the user.
    capture->bypass.reset();
    time.advance(2s);
    finishCycle();
    EXPECT_EQ(model->bypassedBy(), std::nullopt);
    EXPECT_EQ(model->status(), Status::protectedStatus());
}

TEST_F(ModelFixture, ProtectionOnWithTheSystemProxy)
{
    engineRunning();
    // Protection is on by default. It is switched off through the settings, so that
    // setProtectionEnabled(true) below is a real change and has to set the proxy itself.
    model->editSettings([](AppSettings& s) { s.protectionEnabled = false; });
    capture->trusted = true;
    model->trustCertificate();
    model->setProtectionEnabled(true);
    EXPECT_EQ(capture->pointsAt, model->pacURL());
    EXPECT_FALSE(model->showingSetup());
    EXPECT_EQ(model->status(), Status::protectedStatus());
    EXPECT_TRUE(model->isFullyProtected());

    model->setProtectionEnabled(false);
    EXPECT_FALSE(capture->pointsAt);
    EXPECT_EQ(model->status(), Status::off());
}

// Browser and mail profiles made after the authority was trusted get it
// whenever protection starts: switched on, or restored after a launch once
// the poll found the authority trusted; never while it is not trusted.
TEST_F(ModelFixture, EveryStartOfProtectionGivesNewProfilesTheTrust)
{
    engineRunning();
    model->editSettings([](AppSettings& s) { s.protectionEnabled = false; });
    model->setProtectionEnabled(true);
    EXPECT_TRUE(capture->profileTrusts.empty()) << "not trusted yet";
    model->setProtectionEnabled(false);
    capture->trusted = true;
    model->trustCertificate();
    model->setProtectionEnabled(true);
    // A single entry for the whole sequence: the first switch-on came before the trust and added
    // nothing, the second one did.
    EXPECT_EQ(capture->profileTrusts, std::vector<QString>{"/ca.pem"});

    // The new fake starts with an empty list, so the entry found below must come from restoring
    // capture, not from the earlier launch.
    build(); // the next launch, protection still on
    engineRunning();
    capture->trusted = true;
    model->start();
    finishCycle();
    EXPECT_TRUE(model->restoredCapture());
    EXPECT_EQ(capture->profileTrusts, std::vector<QString>{"/ca.pem"});
}

TEST_F(ModelFixture, ProtectionOnUntrustedOpensTheSheetAndTrustClosesIt)
{
    engineRunning();
    model->setProtectionEnabled(true);
    // Missing trust does not hold capture back: the proxy is switched on, and the open sheet and
    // the status say what is left to do.
    EXPECT_TRUE(model->systemProxyActive());
    EXPECT_TRUE(model->showingSetup());
    EXPECT_EQ(model->status(), Status::needsSetup());
    model->trustCertificate();
    EXPECT_FALSE(model->showingSetup());
}

TEST_F(ModelFixture, ProxyFailuresAndAStoppedEngineSetTheAlert)
{
    model->setSystemProxy(true);
    EXPECT_EQ(model->alert(), QString("The filtering engine is not running, so the proxy setting was left unchanged."));
    // With the engine stopped the request is refused before the capture part is asked, so traffic
    // is never pointed at a proxy that does not answer.
    EXPECT_EQ(capture->enables, 0);
    engineRunning();
    capture->failure = QString("The administrator prompt was cancelled.");
    model->setSystemProxy(true);
    // The capture part's own message reaches the user word for word, and the proxy must not be
    // shown as active after the failure.
    EXPECT_EQ(model->alert(), capture->failure);
    EXPECT_FALSE(model->systemProxyActive());
}

TEST_F(ModelFixture, ExtensionChosenAndInstalledConnectsInstead)
{
    engineRunning();
    extension->installed = ExtensionControl::Installation::installed;
    model->setUseNetworkExtension(true);
    // Protection is on by default, so choosing the installed extension connects it right away,
    // with the engine's proxy port.
    EXPECT_EQ(extension->connects, std::vector<int>{18123});
    model->setProtectionEnabled(true);
    EXPECT_TRUE(model->showingSetup());
    // The fake does not connect by itself, so the test sets this. The sheet closes once the tunnel
    // is connected and the certificate trusted, both looked at again by trustCertificate.
    extension->connected = true;
    capture->trusted = true;
    model->trustCertificate();
    EXPECT_FALSE(model->showingSetup());

    // Turning it off while capturing through it: the tunnel stops, the proxy is set.
    extension->manager = true;
    model->setUseNetworkExtension(false);
    EXPECT_EQ(extension->stops, 1);
    EXPECT_EQ(capture->pointsAt, model->pacURL());
}

TEST_F(ModelFixture, CaptureChoiceWhileOffIsOnlyStored)
{
    engineRunning();
    model->editSettings([](AppSettings& s) { s.protectionEnabled = false; });
    model->setUseNetworkExtension(true);
    EXPECT_TRUE(model->halvon().useNetworkExtension);
    EXPECT_TRUE(extension->connects.empty());
    // The sum is zero only if the proxy was neither switched on nor off; the choice takes effect
    // when protection is next switched on.
    EXPECT_EQ(capture->enables + capture->disables, 0);
}

TEST_F(ModelFixture, PauseDisablesTheEngineAndItsEndReenablesIt)
{
    engineRunning();
    model->start();
    time.runDue();
    model->pause(900);
    model->pause(900);
    // The second pause extends the first: 900 s plus 900 s ends 1800 s from now, as the virtual
    // clock has not moved in between.
    EXPECT_EQ(model->halvon().pausedUntil, time.now() + 1800s);
    EXPECT_EQ(model->status(), Status::paused(time.now() + 1800s));
    time.advance(500ms);
    answerState();
    EXPECT_EQ(lastPut()["enabled"], false);
    // At two seconds a cycle the 1800 s take about 900 rounds. The limit of 1000 keeps a pause
    // that never ends from hanging the test.
    for (int i = 0; i < 1000 && model->halvon().pausedUntil; ++i) {
        time.advance(2s);
        answerState();
        if (engine->logReply)
            engine->logReply({});
    }
    EXPECT_FALSE(model->halvon().pausedUntil);
    // The end of the pause is an ordinary change, so its push needs the half second before
    // "enabled" is seen as true again.
    time.advance(500ms);
    EXPECT_EQ(lastPut()["enabled"], true);
    EXPECT_FALSE(HalvonSettings::load(dir.path()).pausedUntil);
}

TEST_F(ModelFixture, SwitchingProtectionEndsAPause)
{
    engineRunning();
    model->pause(60);
    // Switching protection off ends the pause as well, so switching it on later does not fall back
    // into an old one.
    model->setProtectionEnabled(false);
    EXPECT_FALSE(model->halvon().pausedUntil);
}

TEST_F(ModelFixture, PauseUntilMorningUsesTheModelsZone)
{
    model->pauseUntilMorning(); // virtual time starts at midnight UTC
    EXPECT_EQ(model->halvon().pausedUntil, test::VirtualTime::time_point(test::VirtualTime::kStart) + 6h);
}

TEST_F(ModelFixture, TrustedNetworkDns)
{
    model->editHalvon([](HalvonSettings& h) {
        h.dnsProviderID = "quad9";
        h.trustedNetworks = {"Home"};
    });
    wifi->name = "Home";
    // Lets the push of the edit above go out, so that the count taken next stays fixed until the
    // switch under test.
    time.advance(1s);
    const int before = puts();
    model->setDNSOnlyUntrusted(true);
    EXPECT_EQ(wifi->requests, 1);
    EXPECT_EQ(model->currentNetwork(), QString("Home"));
    EXPECT_TRUE(model->isOnTrustedNetwork());
    time.runDue(); // the immediate push replaced the debounced one
    EXPECT_EQ(puts(), before + 1);
    // On a trusted network the document leaves the DNS part out altogether rather than sending an
    // empty one.
    EXPECT_FALSE(lastPut().contains("dns"));
    time.advance(1s);
    EXPECT_EQ(puts(), before + 1);

    wifi->name = "Café";
    // Reports the move to a network that is not on the list. The new document carries the DNS part
    // at once, with no poll cycle and no half-second delay.
    wifi->onChange();
    time.runDue();
    EXPECT_EQ(lastPut()["dns"]["url"], "https://dns.quad9.net/dns-query");

    model->trustCurrentNetwork();
    EXPECT_EQ(model->halvon().trustedNetworks, (std::vector<std::string>{"Home", "Café"}));
    model->removeTrustedNetwork("Home");
    EXPECT_EQ(model->halvon().trustedNetworks, (std::vector<std::string>{"Café"}));
}

TEST_F(ModelFixture, SyncSwitchAndRemoteChanges)
{
    AppSettings merged = model->settings();
    merged.allowlist = {"remote.example"};
    // What the fake hands back when sync is switched on. The model must take it as its own
    // settings and save it, not just show it.
    sync->mergedOnEnable = merged;
    model->setSyncEnabled(true);
    EXPECT_TRUE(model->syncEnabled());
    EXPECT_EQ(model->settings().allowlist, std::vector<std::string>{"remote.example"});
    EXPECT_EQ(Store(dir.path()).loadSettings().allowlist, std::vector<std::string>{"remote.example"});

    model->start();
    ASSERT_TRUE(sync->remote);
    // A remote change arrives as a function of the current settings, not as a finished value, so
    // that local edits made in the meantime are part of what it changes.
    sync->remote([](const AppSettings& current) {
        AppSettings s = current;
        s.userRules = "||x^";
        return s;
    });
    EXPECT_EQ(model->settings().userRules, "||x^");
}

// A full or read-only data folder, as a writer that fails on purpose.
TEST_F(ModelFixture, AFailedSaveIsToldOnceAndTriedAgainEachPollCycleUntilItIsOnDisk)
{
    bool full = true;
    int writes = 0;
    // Counts the attempts, failed ones included, and reads "full" by reference, so the test can
    // fill and empty the disk while the model is running.
    writer = [&](const std::filesystem::path& file, std::string_view bytes) -> std::optional<std::string> {
        ++writes;
        if (full)
            return std::string("No space left on device");
        return AtomicFile::replace(file, bytes);
    };
    // The fixture's first model was built with the default writer; a new one is needed for the
    // failing writer to take effect.
    build();
    model->start();
    time.runDue();

    model->addAllowlistEntry("kept.example");
    EXPECT_EQ(model->alert(), QString("Ovelix could not save your settings: No space left on device"));
    model->setAlert(std::nullopt); // the user read it
    model->editHalvon([](HalvonSettings& h) { h.blockWebRTC = true; });
    EXPECT_EQ(model->alert(), std::nullopt) << "one alert for one run of failures";

    // A change from another machine that could not be saved is not applied yet.
    ASSERT_TRUE(sync->remote);
    // The result tells the sync whether the change is on disk. It must be false here, or the
    // change would count as applied and could be lost on quitting.
    const bool savedRemote = sync->remote([](const AppSettings& current) {
        AppSettings s = current;
        s.userRules = "||remote^";
        return s;
    });
    EXPECT_FALSE(savedRemote);
    EXPECT_EQ(sync->saved, 0);

    // Every cycle tries both again, without telling more.
    const int before = writes;
    answerState();
    EXPECT_EQ(model->pollCount(), 1);
    // One attempt for each of the two files, since both have unsaved changes by now.
    EXPECT_EQ(writes, before + 2);
    EXPECT_EQ(model->alert(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));

    // Room again: the next cycle saves both, and the synced change is applied.
    full = false;
    time.advance(HalvonModel::kPollInterval);
    answerState();
    EXPECT_EQ(model->pollCount(), 2);
    const AppSettings onDisk = Store(dir.path()).loadSettings();
    EXPECT_EQ(onDisk.allowlist, std::vector<std::string>{"kept.example"});
    // The remote change made during the failure was kept in memory and is written together with
    // the local allowlist entry.
    EXPECT_EQ(onDisk.userRules, "||remote^");
    EXPECT_TRUE(HalvonSettings::load(dir.path()).blockWebRTC);
    EXPECT_GE(sync->saved, 1);
    const int settled = writes;
    time.advance(HalvonModel::kPollInterval);
    answerState();
    EXPECT_EQ(writes, settled) << "nothing is left to save";

    // A failure after that is told again.
    full = true;
    // The successful save ended the earlier run of failures, so this one starts a new run and
    // raises the alert again.
    model->addAllowlistEntry("again.example");
    EXPECT_EQ(model->alert(), QString("Ovelix could not save your settings: No space left on device"));
}

// The application's model writes on a thread of its own: the window never
// waits on the disk, a change from another machine counts as applied only
// once it is written, a failure is still told, and quitting leaves the newest
// settings on disk.
TEST_F(ModelFixture, WrittenOnAThreadOfTheirOwnTheSettingsReachTheDiskInOrderAndBeforeQuitting)
{
    test::qtApp(); // the outcomes come back through the event loop
    // The writer runs on the model's thread while the test changes "full", so the lock guards both
    // that flag and the set of thread ids.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    bool full = true;
    writer = [&](const std::filesystem::path& file, std::string_view bytes) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        if (full)
            return std::string("No space left on device");
        return AtomicFile::replace(file, bytes);
    };
    onAThread = true;
    build();
    model->start();
    time.runDue();

    model->addAllowlistEntry("first.example");
    // The outcome is delivered through the event loop, which does not run until waitFor below, so
    // this cannot race with the worker.
    EXPECT_EQ(model->alert(), std::nullopt) << "the outcome is not known yet";
    ASSERT_TRUE(test::waitFor([&] { return model->alert().has_value(); }, 60000));
    EXPECT_EQ(model->alert(), QString("Ovelix could not save your settings: No space left on device"));

    {
        std::lock_guard lock(mutex);
        full = false;
    }
    ASSERT_TRUE(sync->remote);
    const bool savedRemote = sync->remote([](const AppSettings& current) {
        AppSettings s = current;
        s.userRules = "||remote^";
        return s;
    });
    // The save is merely queued at this point, so the answer is false, and the sync is told later,
    // once the file is written.
    EXPECT_FALSE(savedRemote) << "not on disk yet";
    ASSERT_TRUE(test::waitFor([&] { return sync->saved > 0; }, 60000));
    EXPECT_EQ(Store(dir.path()).loadSettings().userRules, "||remote^");

    for (const char* host : {"a.example", "b.example", "c.example"})
        model->addAllowlistEntry(host);
    // The configuration is built on the worker too, and sent from the main thread.
    time.advance(HalvonModelPush::kDelay);
    ASSERT_TRUE(test::waitFor([&] { return lastPut().dump().find("c.example") != std::string::npos; }, 60000));

    // Destroying the model must finish the writes still queued, or the last hosts would be missing
    // below. It also ends the use of the writer, which refers to this test's local variables.
    model.reset(); // quitting
    const AppSettings onDisk = Store(dir.path()).loadSettings();
    // The first host is there although its own save failed: later saves write the complete
    // settings, and the order is that of the edits.
    EXPECT_EQ(onDisk.allowlist,
              (std::vector<std::string>{"first.example", "a.example", "b.example", "c.example"}));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(ModelFixture, TheApplicationsFolderAndSettingsAreClosedToOtherUsers)
{
    auto modeOf = [](const std::filesystem::path& path) {
        struct stat info {};
        // The mask drops the file type bits and keeps the permissions. A path that cannot be read
        // gives 0, which matches none of the expected modes, so a missing file fails the check.
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    // With this mask new files would normally get 0644 and folders 0755, so the tighter modes
    // below must be set by the code. The previous mask is kept and put back at the end, as it
    // applies to the whole process.
    const mode_t umask = ::umask(022); // the usual one
    // As an earlier version left them: open to every user.
    model.reset();
    test::TempDir::write(settingsFile(), "{}");
    test::TempDir::write(halvonFile(), "{}");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(settingsFile().c_str(), 0644);
    ::chmod(halvonFile().c_str(), 0644);
    // Opening the model is enough to tighten the folder and both files that already exist; no edit
    // is made before the checks.
    build();
    EXPECT_EQ(modeOf(dir.path()), 0700u);
    EXPECT_EQ(modeOf(settingsFile()), 0600u);
    EXPECT_EQ(modeOf(halvonFile()), 0600u);

    // Written anew, and in a folder made anew, they stay so.
    std::filesystem::remove(settingsFile());
    // With both files gone, the next saves cannot take over an existing file's mode and have to
    // set it themselves.
    std::filesystem::remove(halvonFile());
    model->addAllowlistEntry("private.example");
    model->editHalvon([](HalvonSettings& h) { h.blockWebRTC = true; });
    EXPECT_EQ(modeOf(settingsFile()), 0600u);
    EXPECT_EQ(modeOf(halvonFile()), 0600u);
    // Neither "new" nor "data" exists yet; saving creates the folders and closes the one that
    // holds the settings.
    const Store fresh(dir / "new" / "data");
    ASSERT_TRUE(fresh.saveSettings(model->settings()));
    EXPECT_EQ(modeOf(dir / "new" / "data"), 0700u);
    EXPECT_EQ(modeOf(dir / "new" / "data" / "settings.json"), 0600u);
    ::umask(umask);
}

TEST_F(ModelFixture, ShutdownRestoresTheProxyOnlyWithARunningEngine)
{
    engineRunning();
    model->setSystemProxy(true);
    // The engine fails after the proxy was set. Shutdown then leaves the proxy setting as it is,
    // but still stops the engine.
    engine->phaseValue = Phase::failed;
    model->shutdown();
    EXPECT_EQ(capture->disables, 0);
    EXPECT_EQ(engine->stops, 1);

    // New fakes start their counters at zero, so the single stop at the end belongs to this second
    // shutdown.
    build();
    engineRunning();
    model->setSystemProxy(true);
    model->shutdown();
    EXPECT_EQ(capture->disables, 1);
    EXPECT_FALSE(capture->pointsAt);
    EXPECT_EQ(engine->stops, 1);
}

} // namespace

namespace {

TEST_F(ModelFixture, BackupRoundTripKeepsTheLocalCaptureAndPort)
{
    // Both values differ from the defaults, so the import below would visibly reset them if it
    // took them from the backup.
    model->editHalvon([](HalvonSettings& h) {
        h.useNetworkExtension = true;
        h.proxyPort = 19000;
    });
    model->addAllowlistEntry("kept.example");
    const std::optional<QByteArray> exported = model->exportBackup();
    ASSERT_TRUE(exported);
    // Exporting twice without a change must give the same bytes.
    EXPECT_EQ(model->exportBackup(), exported);

    // Sends the push still waiting from the edits above, so that it is not counted against the
    // import.
    time.advance(1s);
    const int before = puts();
    EXPECT_TRUE(model->importBackup(*exported)); // identical: nothing saved or pushed
    time.advance(1s);
    EXPECT_EQ(puts(), before);

    // Empty objects stand for default settings: the allowlist is emptied, while the capture choice
    // and the port keep this machine's values.
    EXPECT_TRUE(model->importBackup(R"({"settings":{},"halvon":{}})"));
    EXPECT_TRUE(model->settings().allowlist.empty());
    EXPECT_TRUE(model->halvon().useNetworkExtension);
    EXPECT_EQ(model->halvon().proxyPort, 19000);
    time.advance(1s);
    EXPECT_EQ(puts(), before + 1);
    EXPECT_TRUE(HalvonSettings::load(dir.path()).useNetworkExtension);

    const AppSettings current = model->settings();
    // Empty text, a list instead of an object, either half missing, and a level of the wrong type.
    // An import is all or nothing, so the settings must equal those from before.
    for (const char* bad : {"", "[]", R"({"settings":{}})", R"({"halvon":{}})", R"({"settings":{"level":3},"halvon":{}})"})
        EXPECT_FALSE(model->importBackup(bad)) << bad;
    EXPECT_EQ(model->settings(), current);

    AppSettings custom;
    custom.level = ProtectionLevel::custom;
    custom.enabledLists = listsForLevel(ProtectionLevel::enhanced);
    const std::string customBackup = R"({"halvon":{},"settings":)" + custom.encode().dump() + "}";
    EXPECT_TRUE(model->importBackup(QByteArray::fromStdString(customBackup)));
    // An import is normalised the way a load is: a custom level with the enhanced lists comes in
    // as enhanced.
    EXPECT_EQ(model->settings().level, ProtectionLevel::enhanced);
}

} // namespace
