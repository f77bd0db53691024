/*
 * Tests a registry of system extensions: activation copies an extension from the bundle's Contents
 * folder and records it, deactivation takes it away, and a properties request reports what is
 * recorded. Answers go to a delegate from posted events and not inside submitRequest, so a test
 * submits, delivers the events and then reads the delegate's log. When approval is required, an
 * activation stays open over several such rounds until it is approved or its extension is removed.
 */
#include "platform/systemextensions/linux/ExtensionRegistry.h"

#include "tests/support/TempDir.h"
#include "tests/support/QtTestApp.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace ovelix;
using test::TempDir;
using Kind = SystemExtensionRequest::Kind;

namespace {

constexpr const char* kID = "com.ovelix.halvon.Proxy";

// Writes down every answer in order.
class RecordingDelegate final : public SystemExtensionRequestDelegate {
public:
    // The only callback here that returns something to the registry: the preset action decides
    // whether the update goes ahead. The log holds the build numbers, not the short versions.
    SystemExtensionReplacementAction actionForReplacingExtension(const SystemExtensionProperties& existing,
                                                                 const SystemExtensionProperties& replacement) override
    {
        events.push_back("replace " + existing.bundleVersion + "->" + replacement.bundleVersion);
        return action;
    }
    void requestNeedsUserApproval() override { events.push_back("approval"); }
    void requestDidFinish(SystemExtensionRequestResult) override { events.push_back("finished"); }
    void requestDidFail(const SystemExtensionError& error) override
    {
        events.push_back("failed " + std::to_string(error.code));
        // Kept beside the log, which holds only the code, so that the domain and the description
        // can be checked as well.
        lastError = error;
    }
    void requestFoundProperties(const std::vector<SystemExtensionProperties>& properties) override
    {
        events.push_back("found " + std::to_string(properties.size()));
        found = properties;
    }

    SystemExtensionReplacementAction action = SystemExtensionReplacementAction::replace;
    std::vector<std::string> events;
    SystemExtensionError lastError;
    std::vector<SystemExtensionProperties> found;
};

class ExtensionRegistryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ovelix::test::qtApp();
    }

    void SetUp() override { include("1.2", "34"); }

    std::filesystem::path included() const
    {
        return dir / "Contents/Library/SystemExtensions/com.ovelix.halvon.Proxy.systemextension";
    }

    // Overwrites the files in place, so a later call offers an update. The build number goes into
    // Info.json and into the program's text, which lets a test see from the installed copy which
    // build it came from.
    void include(const std::string& shortVersion, const std::string& build)
    {
        TempDir::write(included() / "Info.json",
                       R"({"CFBundleIdentifier":"com.ovelix.halvon.Proxy","CFBundleExecutable":"OvelixHalvonProxy",)"
                       R"("CFBundleShortVersionString":")"
                           + shortVersion + R"(","CFBundleVersion":")" + build + R"("})");
        TempDir::write(included() / "OvelixHalvonProxy", "#!/bin/sh\necho " + build + "\n");
        ::chmod((included() / "OvelixHalvonProxy").c_str(), 0755);
    }

    // Submits a request and runs the event loop until it has been worked.
    std::vector<std::string> run(Kind kind, const std::string& id = kID)
    {
        // A new delegate for each request keeps the logs apart. A test that still needs an earlier
        // one must hold its own pointer before the next run.
        delegate = std::make_shared<RecordingDelegate>();
        registry.submitRequest({kind, id, delegate});
        EXPECT_TRUE(delegate->events.empty()) << "answered inside submit";
        // Delivers what has been posted without waiting for timers or new events, so the answer
        // has to be complete after this one call.
        QCoreApplication::sendPostedEvents();
        return delegate->events;
    }

    // Declared before the registry, whose paths are built from it. Members are destroyed in
    // reverse, so the registry goes while its folder still exists.
    TempDir dir;
    ExtensionRegistry registry{dir / "registry", dir / "Contents"};
    std::shared_ptr<RecordingDelegate> delegate;
};

TEST_F(ExtensionRegistryTest, ActivationCopiesAndRecordsDeactivationRemoves)
{
    EXPECT_EQ(run(Kind::properties), std::vector<std::string>{"found 0"});
    EXPECT_EQ(run(Kind::activation), std::vector<std::string>{"finished"});
    const auto program = *registry.installedCopy(kID) / "OvelixHalvonProxy";
    EXPECT_EQ(TempDir::read(program), "#!/bin/sh\necho 34\n");
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << "the copied program must stay executable";

    EXPECT_EQ(run(Kind::properties), std::vector<std::string>{"found 1"});
    // Refers into the current delegate, which the next run replaces, so it must not be used after
    // that.
    const auto& p = delegate->found.at(0);
    EXPECT_TRUE(p.isEnabled);
    EXPECT_FALSE(p.isAwaitingUserApproval);
    EXPECT_EQ(p.bundleShortVersion, "1.2");
    EXPECT_EQ(p.bundleVersion, "34");

    EXPECT_EQ(run(Kind::deactivation), std::vector<std::string>{"finished"});
    EXPECT_FALSE(std::filesystem::exists(*registry.installedCopy(kID)));
    EXPECT_EQ(run(Kind::properties), std::vector<std::string>{"found 0"});
    // Removing what is not there is no failure.
    EXPECT_EQ(run(Kind::deactivation), std::vector<std::string>{"finished"});
}

TEST_F(ExtensionRegistryTest, ApprovalKeepsTheActivationPendingUntilApproved)
{
    registry.setRequiresApproval(true);
    // Nothing is waiting yet, so there is nothing to approve.
    EXPECT_FALSE(registry.approve(kID));
    EXPECT_EQ(run(Kind::activation), std::vector<std::string>{"approval"});
    // The next run replaces the member, while the open activation still answers to this delegate.
    auto pending = delegate;
    // An extension that awaits approval is already listed, though not as enabled.
    EXPECT_EQ(run(Kind::properties), std::vector<std::string>{"found 1"});
    EXPECT_FALSE(delegate->found[0].isEnabled);
    EXPECT_TRUE(delegate->found[0].isAwaitingUserApproval);

    EXPECT_TRUE(registry.approve(kID));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(pending->events, (std::vector<std::string>{"approval", "finished"}));
    // The first approval used up the waiting request, so a second one is refused.
    EXPECT_FALSE(registry.approve(kID));
    run(Kind::properties);
    EXPECT_TRUE(delegate->found[0].isEnabled);
    EXPECT_FALSE(delegate->found[0].isAwaitingUserApproval);

    // An update of an approved extension needs no new approval.
    include("1.3", "35");
    EXPECT_EQ(run(Kind::activation), (std::vector<std::string>{"replace 34->35", "finished"}));
}

TEST_F(ExtensionRegistryTest, RemovingAnExtensionThatAwaitsApprovalFailsItsActivation)
{
    registry.setRequiresApproval(true);
    run(Kind::activation);
    auto pending = delegate;
    EXPECT_EQ(run(Kind::deactivation), std::vector<std::string>{"finished"});
    // The open activation must still get an answer when its extension goes away. It gets the same
    // code 11 as an update that the delegate cancels.
    EXPECT_EQ(pending->events, (std::vector<std::string>{"approval", "failed 11"}));
}

TEST_F(ExtensionRegistryTest, ReplacementAsksOnlyWhenTheVersionDiffers)
{
    run(Kind::activation);
    // Version and build are unchanged, so the delegate is not asked about a replacement.
    EXPECT_EQ(run(Kind::activation), std::vector<std::string>{"finished"});

    // Only the build changes, from 34 to 35. That alone counts as a different version.
    include("1.2", "35");
    // Submitted by hand because run() would make its own delegate, which answers with replace.
    delegate = std::make_shared<RecordingDelegate>();
    delegate->action = SystemExtensionReplacementAction::cancel;
    registry.submitRequest({Kind::activation, kID, delegate});
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"replace 34->35", "failed 11"}));
    // A cancelled update leaves the installed copy as it was.
    EXPECT_EQ(TempDir::read(*registry.installedCopy(kID) / "OvelixHalvonProxy"), "#!/bin/sh\necho 34\n");

    // The refusal is not remembered: the same update is offered again, and this delegate accepts
    // it.
    EXPECT_EQ(run(Kind::activation), (std::vector<std::string>{"replace 34->35", "finished"}));
    EXPECT_EQ(TempDir::read(*registry.installedCopy(kID) / "OvelixHalvonProxy"), "#!/bin/sh\necho 35\n");
    run(Kind::properties);
    EXPECT_EQ(delegate->found.at(0).bundleVersion, "35");
}

TEST_F(ExtensionRegistryTest, Failures)
{
    struct Case {
        const char* name;
        // Sets up the one thing that is wrong in this case.
        std::function<void()> arrange;
        std::string id;
        int code;
    };
    const Case cases[] = {
        {"not in the bundle", [this] { std::filesystem::remove_all(included()); }, kID,
         SystemExtensionErrorCode::extensionNotFound},
        {"another extension under this name",
         [this] { TempDir::write(included() / "Info.json", R"({"CFBundleIdentifier":"org.example.Other"})"); }, kID,
         SystemExtensionErrorCode::validationFailed},
        {"identifier that leaves the folder", [] {}, "../escape", SystemExtensionErrorCode::extensionMissingIdentifier},
        {"empty identifier", [] {}, "", SystemExtensionErrorCode::extensionMissingIdentifier},
        {"registry cannot be written", [this] { TempDir::write(dir / "registry", "a file, not a folder"); }, kID,
         SystemExtensionErrorCode::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: the registry is cleared first, even where the case before left a
        // plain file under that name, then a good bundle is put back, and only then does the case
        // break something.
        std::filesystem::remove_all(dir / "registry");
        include("1.2", "34");
        c.arrange();
        EXPECT_EQ(run(Kind::activation, c.id), std::vector<std::string>{"failed " + std::to_string(c.code)});
        EXPECT_EQ(delegate->lastError.domain, kSystemExtensionErrorDomain);
        EXPECT_FALSE(delegate->lastError.localizedDescription.isEmpty());
    }
    // One level above the registry folder, where the identifier "../escape" would have led if it
    // had been used in a path.
    EXPECT_FALSE(std::filesystem::exists(dir / "escape.systemextension"));
}

TEST_F(ExtensionRegistryTest, DamagedRecordReadsAsNotInstalled)
{
    run(Kind::activation);
    // This is valid JSON, but "enabled" is a string and the other fields are gone, so it must not
    // count as an installation even though the copied program is still in place.
    TempDir::write(dir / "registry" / (std::string(kID) + ".json"), R"({"enabled":"yes"})");
    EXPECT_EQ(run(Kind::properties), std::vector<std::string>{"found 0"});
    // Activating again mends it.
    EXPECT_EQ(run(Kind::activation), std::vector<std::string>{"finished"});
    run(Kind::properties);
    EXPECT_TRUE(delegate->found.at(0).isEnabled);
}

} // namespace
