/*
 * Drives a NetworkExtensionController through fakes for the system's extension requests, the proxy
 * preferences and the settings links. A test calls the controller, picks up the recorded request's
 * delegate or the fake manager, and plays the system's answer through it. Answers and preference
 * completions are queued, so their effects show only after settle(). The fakes belong to the
 * fixture and keep their contents when a table test calls SetUp() again, so such tests clear or
 * reset what they count.
 */
#include "app/engine/NetworkExtensionController.h"

#include "app/engine/RequestDelegate.h"
#include "platform/bundle/Bundle.h"
#include "platform/settingslinks/fake/FakeSettingsLinkOpener.h"
#include "platform/systemextensions/fake/FakeSystemExtensionManager.h"
#include "platform/transparentproxy/fake/FakeTransparentProxyPreferences.h"
#include "tests/support/TempDir.h"
#include "tests/support/QtTestApp.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace ovelix;
using test::TempDir;
using Installation = NetworkExtensionController::Installation;
using Kind = SystemExtensionRequest::Kind;

namespace {

constexpr const char* kExtensionID = "com.ovelix.halvon.Proxy";

// Describes an installed copy of the extension. The default version equals the one SetUp() puts in
// the bundle, so a test names a version only when it should differ.
SystemExtensionProperties copy(bool enabled, bool awaiting, std::string shortVersion = "1.2", std::string build = "34")
{
    SystemExtensionProperties p;
    p.bundleIdentifier = kExtensionID;
    p.bundleShortVersion = std::move(shortVersion);
    p.bundleVersion = std::move(build);
    p.isEnabled = enabled;
    p.isAwaitingUserApproval = awaiting;
    return p;
}

// Puts the code into the text, so a test can tell the system's wording, passed through unchanged,
// from the controller's own.
SystemExtensionError systemError(int code, const char* domain = kSystemExtensionErrorDomain)
{
    return SystemExtensionError{domain, code, QStringLiteral("The system said no (%1).").arg(code)};
}

class NetworkExtensionControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ovelix::test::qtApp();
    }

    // Table tests also call this by hand to start each case with a new controller. The three fakes
    // are not renewed by it.
    void SetUp() override
    {
        // An application bundle with the extension "1.2 (34)" inside.
        TempDir::write(dir / "Contents/Info.json", R"({"CFBundleIdentifier":"com.ovelix.halvon"})");
        writeIncluded(R"({"CFBundleIdentifier":"com.ovelix.halvon.Proxy","CFBundleShortVersionString":"1.2","CFBundleVersion":"34"})");
        bundle = std::make_unique<Bundle>(dir / "Contents");
        controller = std::make_unique<NetworkExtensionController>(*bundle, extensions, preferences, links);
    }

    void writeIncluded(const std::string& info)
    {
        // Replaces the description of the bundled extension, from which the controller takes the
        // version to compare with.
        TempDir::write(dir / "Contents/Library/SystemExtensions/com.ovelix.halvon.Proxy.systemextension/Info.json", info);
    }

    // Runs every waiting main-thread task and preference completion.
    void settle()
    {
        // One completion can queue the next step, as when a save leads to a load and then to a
        // start, so a single pass would stop halfway.
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::sendPostedEvents();
            preferences.deliver();
        }
    }

    // Submits a request of `kind` and returns its delegate.
    SystemExtensionRequestDelegate& request(Kind kind)
    {
        // Activation and deactivation submit their request at once. A refresh reads the
        // preferences first, so its request appears only after settling.
        switch (kind) {
        case Kind::activation:
            controller->activate();
            break;
        case Kind::deactivation:
            controller->deactivate();
            break;
        case Kind::properties:
            controller->refresh();
            settle();
            break;
        }
        EXPECT_EQ(extensions.last().kind, kind);
        EXPECT_EQ(extensions.last().identifier, kExtensionID);
        // The reference stays valid while the controller lives, which keeps one delegate for each
        // kind.
        return *extensions.last().delegate;
    }

    // Answers the last properties request with `found` and settles.
    void answerProperties(const std::vector<SystemExtensionProperties>& found)
    {
        // Starts a refresh of its own to get a properties request, so each call also loads the
        // preferences again.
        request(Kind::properties).requestFoundProperties(found);
        settle();
    }

    std::shared_ptr<FakeTransparentProxyManager> savedManager()
    {
        // The protocol names this extension, which is how a refresh recognises the configuration
        // as its own. It is only set here and not saved; a test that needs a saved one saves it
        // itself.
        auto manager = std::make_shared<FakeTransparentProxyManager>(preferences);
        TunnelProviderProtocol protocol{kExtensionID, "Ovelix", {{"enginePort", 18123}}};
        manager->setProtocolConfiguration(protocol);
        return manager;
    }

    // The controller is declared last and so destroyed first, while the bundle and the fakes it
    // was given still exist.
    test::TempDir dir;
    std::unique_ptr<Bundle> bundle;
    FakeSystemExtensionManager extensions;
    FakeTransparentProxyPreferences preferences;
    FakeSettingsLinkOpener links;
    std::unique_ptr<NetworkExtensionController> controller;
};

// Looks at the controller before any event has run. The version text joins the short version and
// the build, so "1.2" and "34" give "1.2 (34)".
TEST_F(NetworkExtensionControllerTest, StartsUnknownIdleAndNamesItsExtension)
{
    EXPECT_EQ(controller->installation(), Installation::unknown);
    EXPECT_FALSE(controller->isConnected());
    EXPECT_FALSE(controller->isBusy());
    EXPECT_FALSE(controller->lastError());
    EXPECT_FALSE(controller->manager());
    EXPECT_EQ(controller->extensionIdentifier(), kExtensionID);
    EXPECT_EQ(controller->includedExtensionVersion(), "1.2 (34)");
}

TEST_F(NetworkExtensionControllerTest, BundleWithoutIdentifierGivesBareSuffix)
{
    // With no identifier to put in front, only the suffix remains, and without a bundled extension
    // there is no version either.
    TempDir::write(dir / "Other/Info.json", "{}");
    Bundle anonymous(dir / "Other");
    NetworkExtensionController other(anonymous, extensions, preferences, links);
    EXPECT_EQ(other.extensionIdentifier(), ".Proxy");
    EXPECT_FALSE(other.includedExtensionVersion());
}

// What each answer does, for each kind of request.
TEST_F(NetworkExtensionControllerTest, AnswerTable)
{
    enum class Answer { approval, finished, failed, foundEnabled, foundNothing };
    struct Case {
        Kind kind;
        Answer answer;
        Installation installation;
        bool busy;
        bool error;
        bool refreshes;
    };
    // Found properties do not end an activation or a deactivation, so those rows stay busy. A
    // failed properties request reads as not installed and reports no error. Only a finished
    // activation or deactivation leads to a refresh.
    const Case cases[] = {
        {Kind::activation, Answer::approval, Installation::awaitingApproval, false, false, false},
        {Kind::activation, Answer::finished, Installation::installed, false, false, true},
        {Kind::activation, Answer::failed, Installation::unknown, false, true, false},
        {Kind::activation, Answer::foundEnabled, Installation::installed, true, false, false},
        {Kind::deactivation, Answer::approval, Installation::awaitingApproval, false, false, false},
        {Kind::deactivation, Answer::finished, Installation::notInstalled, false, false, true},
        {Kind::deactivation, Answer::failed, Installation::unknown, false, true, false},
        {Kind::deactivation, Answer::foundNothing, Installation::notInstalled, true, false, false},
        {Kind::properties, Answer::approval, Installation::awaitingApproval, false, false, false},
        {Kind::properties, Answer::finished, Installation::unknown, false, false, false},
        {Kind::properties, Answer::failed, Installation::notInstalled, false, false, false},
        {Kind::properties, Answer::foundEnabled, Installation::installed, false, false, false},
        {Kind::properties, Answer::foundNothing, Installation::notInstalled, false, false, false},
    };
    for (const auto& c : cases) {
        SetUp();
        // The recorder is shared by all cases, so it is emptied to keep the last request from
        // being one of an earlier case.
        extensions.clear();
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " answer " << int(c.answer));
        auto& delegate = request(c.kind);
        // Answered at once, without settling, and the same for each kind of request: a copy in
        // place is replaced.
        EXPECT_EQ(delegate.actionForReplacingExtension(copy(true, false, "1.0", "1"), copy(false, false)),
                  SystemExtensionReplacementAction::replace);
        // Taken after the request, because a properties request has already loaded the preferences
        // once by itself.
        const int loadsBefore = preferences.loadAllCalls;
        switch (c.answer) {
        case Answer::approval:
            delegate.requestNeedsUserApproval();
            break;
        case Answer::finished:
            // Completion that still needs a restart counts as finished, so activation shows
            // installed here just as with a plain completion.
            delegate.requestDidFinish(SystemExtensionRequestResult::willCompleteAfterReboot);
            break;
        case Answer::failed:
            delegate.requestDidFail(systemError(1));
            break;
        case Answer::foundEnabled:
            // This copy has the bundled version, so no replacement follows that would add a
            // request or change the busy flag.
            delegate.requestFoundProperties({copy(true, false)});
            break;
        case Answer::foundNothing:
            delegate.requestFoundProperties({});
            break;
        }
        // Nothing happens before the main-thread task runs.
        EXPECT_EQ(controller->installation(), Installation::unknown);
        settle();
        EXPECT_EQ(controller->installation(), c.installation);
        EXPECT_EQ(controller->isBusy(), c.busy);
        EXPECT_EQ(controller->lastError().has_value(), c.error);
        if (c.error) {
            EXPECT_EQ(*controller->lastError(), "The system said no (1).");
        }
        // The counter runs on through all cases, so only the difference says what this answer
        // caused.
        EXPECT_EQ(preferences.loadAllCalls - loadsBefore, c.refreshes ? 1 : 0);
        if (c.refreshes) {
            EXPECT_EQ(extensions.last().kind, Kind::properties);
        }
    }
}

TEST_F(NetworkExtensionControllerTest, FailureTexts)
{
    struct Case {
        const char* domain;
        int code;
        QString message;
    };
    // Only codes 3 and 4 of the system extension domain get wording of their own. Code 11, and the
    // same 3 and 4 from another domain, keep the system's text.
    const Case cases[] = {
        {kSystemExtensionErrorDomain, 3,
         "This copy of Ovelix is in a folder the daemon cannot be installed from; move it and try again."},
        {kSystemExtensionErrorDomain, 4, "This copy of Ovelix was built without the transparent-proxy daemon."},
        {kSystemExtensionErrorDomain, 11, "The system said no (11)."},
        {"NSCocoaErrorDomain", 3, "The system said no (3)."},
        {"NSCocoaErrorDomain", 4, "The system said no (4)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // One controller goes through all the cases, so each activation also starts with the error
        // of the previous case still set.
        request(Kind::activation).requestDidFail(systemError(c.code, c.domain));
        settle();
        ASSERT_TRUE(controller->lastError());
        EXPECT_EQ(*controller->lastError(), c.message);
        EXPECT_FALSE(controller->isBusy());
    }
    // The next attempt starts with a clean slate.
    QSignalSpy cleared(controller.get(), &NetworkExtensionController::lastErrorChanged);
    // The old error is cleared within the call, before any answer. The spy counts one change, from
    // the last message to none.
    controller->deactivate();
    EXPECT_FALSE(controller->lastError());
    EXPECT_TRUE(controller->isBusy());
    EXPECT_EQ(cleared.count(), 1);
}

// Repeated requests of one kind must share a delegate, while different kinds must not.
TEST_F(NetworkExtensionControllerTest, OneDelegatePerKindKeptForTheControllersLife)
{
    controller->activate();
    controller->activate();
    controller->deactivate();
    // Settled before the next refresh, so that each one reaches its own properties request.
    controller->refresh();
    settle();
    controller->refresh();
    settle();
    // The order is activation twice, deactivation, then properties twice, which gives the five
    // indexes compared below.
    const auto& r = extensions.requests();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].delegate, r[1].delegate);
    EXPECT_NE(r[0].delegate, r[2].delegate);
    EXPECT_NE(r[2].delegate, r[3].delegate);
    EXPECT_EQ(r[3].delegate, r[4].delegate);
    // The recorder holds the general delegate type, so the cast is needed to ask for the kind.
    EXPECT_EQ(std::static_pointer_cast<RequestDelegate>(r[2].delegate)->kind(), Kind::deactivation);
}

TEST_F(NetworkExtensionControllerTest, AnswersForAGoneControllerDoNothing)
{
    auto& first = request(Kind::activation);
    // A second owner keeps the delegate alive after the controller is gone, as a system that still
    // holds it would.
    auto kept = extensions.last().delegate;
    first.requestDidFinish(SystemExtensionRequestResult::completed); // task queued, owner then goes
    controller.reset();
    // Runs the task queued by the finished answer, which must find its owner gone and not start a
    // refresh.
    settle();
    kept->requestNeedsUserApproval();
    kept->requestDidFail(systemError(3));
    // An enabled copy in an older version would lead a living controller to ask for a replacement,
    // so the unchanged request count below means something.
    kept->requestFoundProperties({copy(true, false, "0.9", "1")});
    settle();
    EXPECT_EQ(extensions.requests().size(), 1u);
    EXPECT_EQ(preferences.loadAllCalls, 0);
}

TEST_F(NetworkExtensionControllerTest, ReplacementRule)
{
    struct Case {
        const char* name;
        const char* includedInfo;
        std::vector<SystemExtensionProperties> found;
        Installation installation;
        bool replaces;
    };
    const char* included = R"({"CFBundleShortVersionString":"1.2","CFBundleVersion":"34"})";
    // The first enabled copy is the one compared. A bundle without a build never replaces, while
    // one without a short version counts as different. An awaiting copy decides the installation
    // shown, yet an outdated enabled copy beside it is still replaced. In the last row the first
    // copy matches, so the older second one is ignored.
    const Case cases[] = {
        {"equal versions", included, {copy(true, false)}, Installation::installed, false},
        {"other build", included, {copy(true, false, "1.2", "33")}, Installation::installed, true},
        {"other short version", included, {copy(true, false, "1.1", "34")}, Installation::installed, true},
        {"no build in the bundle", R"({"CFBundleShortVersionString":"1.2"})", {copy(true, false, "1.0", "1")},
         Installation::installed, false},
        {"no short version in the bundle", R"({"CFBundleVersion":"34"})", {copy(true, false)}, Installation::installed,
         true},
        {"installed copy not enabled", included, {copy(false, false, "1.0", "1")}, Installation::notInstalled, false},
        {"one enabled, one awaiting", included, {copy(false, true, "1.2", "34"), copy(true, false, "1.0", "1")},
         Installation::awaitingApproval, true},
        {"version of the first enabled copy", included, {copy(true, false, "1.2", "34"), copy(true, false, "1.0", "1")},
         Installation::installed, false},
    };
    for (const auto& c : cases) {
        SetUp();
        // Written after the controller was made, so the bundled version has to be read when it is
        // compared and not at construction.
        writeIncluded(c.includedInfo);
        extensions.clear();
        SCOPED_TRACE(c.name);
        answerProperties(c.found);
        EXPECT_EQ(controller->installation(), c.installation);
        EXPECT_EQ(extensions.count(Kind::activation), c.replaces ? 1 : 0);
        // The replacement is an ordinary activation that has not been answered yet, so the
        // controller is busy exactly when one was sent.
        EXPECT_EQ(controller->isBusy(), c.replaces);
        // Never twice in a run, whatever came of the first.
        answerProperties(c.found);
        // The second answer still shows the outdated copy, yet the count stays at one for this
        // controller.
        EXPECT_EQ(extensions.count(Kind::activation), c.replaces ? 1 : 0);
    }
}

TEST_F(NetworkExtensionControllerTest, OpenApprovalSettingsTriesTheSecondLinkOnlyWhenTheFirstFails)
{
    const QString first = NetworkExtensionController::kNetworkExtensionSettingsLink;
    const QString second = NetworkExtensionController::kLoginItemsSettingsLink;
    EXPECT_EQ(first, "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
                     "com.apple.system_extension.network_extension.extension-point");
    // No link is set to open yet, so the first attempt fails and the second follows. The fake
    // records attempts, including failed ones.
    controller->openApprovalSettings();
    EXPECT_EQ(links.opened, QStringList({first, second}));
    links.opened.clear();
    // Now the first link opens, and the second must not be tried.
    links.opens = {first};
    controller->openApprovalSettings();
    EXPECT_EQ(links.opened, QStringList({first}));
}

TEST_F(NetworkExtensionControllerTest, ConnectWithoutHeldConfigurationMakesSavesAndStartsOne)
{
    QSignalSpy busy(controller.get(), &NetworkExtensionController::isBusyChanged);
    bool done = false;
    controller->connect(18123, [&] { done = true; });
    // Busy from the call itself, before the configuration has been saved.
    EXPECT_TRUE(controller->isBusy());
    settle();
    // The callback has run although the tunnel is not connected yet: it marks the end of the start
    // attempt and not of the connection.
    EXPECT_TRUE(done);
    ASSERT_EQ(preferences.made().size(), 1u);
    auto manager = preferences.made()[0];
    EXPECT_EQ(controller->manager(), manager);
    ASSERT_TRUE(manager->savedProtocol());
    EXPECT_EQ(*manager->savedProtocol(),
              (TunnelProviderProtocol{kExtensionID, "Ovelix", nlohmann::json{{"enginePort", 18123}}}));
    // Checked apart from the comparison above, because JSON values compare equal across number
    // types: 18123 and 18123.0 would both pass there.
    EXPECT_TRUE(manager->savedProtocol()->providerConfiguration["enginePort"].is_number_integer());
    EXPECT_EQ(manager->localizedDescription(), "Ovelix");
    EXPECT_TRUE(manager->isEnabled());
    EXPECT_EQ(manager->starts, 1);
    // Started: busy until the tunnel settles.
    EXPECT_TRUE(controller->isBusy());
    EXPECT_FALSE(controller->isConnected());
    manager->setStatus(TunnelStatus::connected);
    settle();
    EXPECT_TRUE(controller->isConnected());
    EXPECT_FALSE(controller->isBusy());
    // Two changes in all: on with the connect call, off when the tunnel reports connected. The
    // steps between them must not make it flicker.
    EXPECT_EQ(busy.count(), 2);
}

TEST_F(NetworkExtensionControllerTest, ConnectRewritesTheHeldConfigurationWithTheNewPort)
{
    auto held = savedManager();
    // The refresh finds this manager by its extension identifier and holds it, so the connect
    // below has something to reuse.
    preferences.loadAllResult = std::vector{held};
    controller->refresh();
    settle();
    ASSERT_EQ(controller->manager(), held);
    held->loadError = std::nullopt;
    // A configuration found by refresh is saved already.
    held->saveToPreferences([](auto) {});
    settle();
    // Discards the preparatory save, so the count below is that of connect alone.
    held->saves = 0;

    controller->connect(20555);
    settle();
    // The held configuration is written again with the new port, and no second one is made beside
    // it.
    EXPECT_TRUE(preferences.made().empty());
    EXPECT_EQ(held->saves, 1);
    EXPECT_EQ(held->savedProtocol()->providerConfiguration, (nlohmann::json{{"enginePort", 20555}}));
    EXPECT_EQ(controller->manager(), held);
}

TEST_F(NetworkExtensionControllerTest, ConnectFailures)
{
    enum class Step { save, load, start };
    // Six rounds: each of the three steps fails once with a held configuration and once with a new
    // one.
    for (Step step : {Step::save, Step::load, Step::start}) {
        for (bool holding : {false, true}) {
            SetUp();
            SCOPED_TRACE(testing::Message() << "step " << int(step) << " holding " << holding);
            std::shared_ptr<FakeTransparentProxyManager> held;
            if (holding) {
                held = savedManager();
                preferences.loadAllResult = std::vector{held};
                controller->refresh();
                settle();
                held->saveToPreferences([](auto) {});
                settle();
            }
            // The configuration that connect writes is the held one or a new one.
            auto arm = [&](FakeTransparentProxyManager& m) {
                // The text carries the step's number, so a failing load gives "step 1 failed", and
                // the check below shows which step the error came from.
                const QString message = QStringLiteral("step %1 failed").arg(int(step));
                (step == Step::save ? m.saveError : step == Step::load ? m.loadError : m.startError) = message;
            };
            // A held manager exists already, so its failure is set before connecting. Otherwise
            // the list left in the fake by an earlier round is removed.
            if (held)
                arm(*held);
            else
                preferences.loadAllResult = std::nullopt;
            controller->connect(18123);
            // The new manager exists as soon as connect() returns, but its save completes only
            // during settle(), so setting the failure here is still in time.
            if (!held)
                arm(*preferences.made().back());
            settle();
            ASSERT_TRUE(controller->lastError());
            EXPECT_EQ(*controller->lastError(), QStringLiteral("step %1 failed").arg(int(step)));
            EXPECT_FALSE(controller->isBusy());
            EXPECT_FALSE(controller->isConnected());
            // A held configuration survives any failure. A new one is kept only if saving and
            // loading both worked, so only a failed start leaves it in place.
            if (held) {
                EXPECT_EQ(controller->manager(), held);
            } else if (step == Step::start) {
                EXPECT_EQ(controller->manager(), preferences.made().back());
            } else {
                EXPECT_FALSE(controller->manager());
            }
        }
    }
}

TEST_F(NetworkExtensionControllerTest, RefreshFindsTheFirstConfigurationOfThisExtension)
{
    // One configuration of another extension and one with no protocol at all come first in the
    // list, and the search has to pass over both.
    auto other = std::make_shared<FakeTransparentProxyManager>(preferences);
    other->setProtocolConfiguration(TunnelProviderProtocol{"org.example.Other", "x", {}});
    auto bare = std::make_shared<FakeTransparentProxyManager>(preferences);
    auto first = savedManager();
    auto second = savedManager();
    // Only the first match is connected, so isConnected() also shows which of the two was taken
    // and that a refresh reads the status.
    first->setStatus(TunnelStatus::connected);
    preferences.loadAllResult = std::vector{other, bare, first, second};
    bool done = false;
    controller->refresh([&] { done = true; });
    settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(controller->manager(), first);
    EXPECT_TRUE(controller->isConnected());
    // Looking through four configurations still leads to a single question about the extension.
    EXPECT_EQ(extensions.count(Kind::properties), 1);
}

TEST_F(NetworkExtensionControllerTest, RefreshThatFindsNothingDropsTheConfigurationAndStillAsks)
{
    auto held = savedManager();
    held->setStatus(TunnelStatus::connected);
    preferences.loadAllResult = std::vector{held};
    controller->refresh();
    settle();
    ASSERT_TRUE(controller->isConnected());

    // The first round finds an empty list and the second a load error. Both must end in the same
    // state.
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        preferences.loadAllResult = std::vector<std::shared_ptr<FakeTransparentProxyManager>>{};
        if (failing) {
            // The list still offers the held configuration, so dropping it shows that the error
            // takes precedence over the result.
            preferences.loadAllResult = std::vector{held};
            preferences.loadAllError = QStringLiteral("no preferences");
        }
        const int asked = extensions.count(Kind::properties);
        controller->refresh();
        settle();
        EXPECT_FALSE(controller->manager());
        EXPECT_FALSE(controller->isConnected());
        // A failed load is not shown as an error to the user, unlike a failed connect.
        EXPECT_FALSE(controller->lastError());
        // The question about the extension follows even when the preferences gave nothing.
        EXPECT_EQ(extensions.count(Kind::properties), asked + 1);
        // Puts the configuration back and refreshes, so the second round also starts with a
        // connected one to lose.
        preferences.loadAllResult = std::vector{held};
        preferences.loadAllError = std::nullopt;
        controller->refresh();
        settle();
    }
}

TEST_F(NetworkExtensionControllerTest, StatusRule)
{
    struct Case {
        TunnelStatus status;
        bool connected;
        bool busyAfterward; // starting busy
    };
    // Only connected and disconnected are final and end the busy state. The other four leave it as
    // it was, and none of them counts as connected.
    const Case cases[] = {
        {TunnelStatus::connected, true, false},     {TunnelStatus::disconnected, false, false},
        {TunnelStatus::connecting, false, true},    {TunnelStatus::reasserting, false, true},
        {TunnelStatus::disconnecting, false, true}, {TunnelStatus::invalid, false, true},
    };
    for (const auto& c : cases) {
        SetUp();
        SCOPED_TRACE(int(c.status));
        // Connecting leaves the controller busy and holding a new manager, which is the starting
        // point for each row.
        controller->connect(18123);
        settle();
        auto manager = preferences.made().back();
        ASSERT_TRUE(controller->isBusy());
        manager->setStatus(c.status);
        EXPECT_TRUE(controller->isBusy()); // a task on the main thread, not at once
        settle();
        EXPECT_EQ(controller->isConnected(), c.connected);
        EXPECT_EQ(controller->isBusy(), c.busyAfterward);
    }
}

TEST_F(NetworkExtensionControllerTest, StatusNotificationsOfOtherConfigurationsChangeNothing)
{
    controller->connect(18123);
    settle();
    auto manager = preferences.made().back();
    manager->setStatus(TunnelStatus::connected);
    settle();
    QSignalSpy connected(controller.get(), &NetworkExtensionController::isConnectedChanged);
    QSignalSpy busy(controller.get(), &NetworkExtensionController::isBusyChanged);
    // Sends a status notification while the held manager stays connected. Reading the status again
    // gives the same values, so no signal may follow.
    preferences.postStatusChange();
    settle();
    EXPECT_EQ(connected.count(), 0);
    EXPECT_EQ(busy.count(), 0);
    // Without a configuration the tunnel is not connected, whatever others do.
    controller.reset();
    // This controller has never refreshed or connected, so it holds no configuration, although the
    // preferences still contain a connected one.
    NetworkExtensionController fresh(*bundle, extensions, preferences, links);
    preferences.postStatusChange();
    settle();
    EXPECT_FALSE(fresh.isConnected());
}

TEST_F(NetworkExtensionControllerTest, DeactivateStopsTheHeldTunnelOnly)
{
    controller->deactivate();
    // With no tunnel held there is nothing to stop, and the system request goes out all the same.
    EXPECT_EQ(extensions.requests().size(), 1u);
    EXPECT_EQ(extensions.last().kind, Kind::deactivation);

    controller->connect(18123);
    settle();
    auto manager = preferences.made().back();
    manager->setStatus(TunnelStatus::connected);
    settle();
    controller->deactivate();
    // The tunnel is stopped within the call, and the deactivation request follows without waiting
    // for it to disconnect.
    EXPECT_EQ(manager->stops, 1);
    EXPECT_EQ(extensions.last().kind, Kind::deactivation);
    // The configuration stays saved.
    EXPECT_EQ(preferences.saved().size(), 1u);
}

TEST_F(NetworkExtensionControllerTest, ApprovalPathThenFinishedActivation)
{
    // The reference is kept across the whole test, because the activation stays open while the
    // user decides and a properties request is answered in between.
    auto& delegate = request(Kind::activation);
    delegate.requestNeedsUserApproval();
    settle();
    EXPECT_EQ(controller->installation(), Installation::awaitingApproval);
    // Waiting for the user does not count as busy, although the activation has not finished.
    EXPECT_FALSE(controller->isBusy());
    // An awaiting copy confirms the state and is not enabled, so it sets off no replacement.
    answerProperties({copy(false, true)});
    EXPECT_EQ(controller->installation(), Installation::awaitingApproval);
    // The user approves; the pending activation finishes.
    delegate.requestDidFinish(SystemExtensionRequestResult::completed);
    settle();
    EXPECT_EQ(controller->installation(), Installation::installed);
    // Finishing leads to a refresh whose properties request is still unanswered here, so installed
    // comes from the activation itself.
    EXPECT_EQ(extensions.last().kind, Kind::properties);
}

} // namespace
