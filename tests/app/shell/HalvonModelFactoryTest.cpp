#include "app/shell/HalvonModelFactory.h"

#include "core/SettingsSync.h"
#include "platform/keyvaluestore/linux/FolderKeyValueStore.h"
#include "platform/updater/fake/FakeUpdaterFramework.h"
#include "tests/app/shell/FakeEngineControl.h"
#include "tests/app/shell/FakeModelParts.h"
#include "tests/support/VirtualTime.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

#include <QByteArray>
#include <QFile>

#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace ovelix;

namespace {

// Points the user's folders at a temporary one for the test's length, so the
// real user's files are never read or written.
class UserFolders {
public:
    explicit UserFolders(const std::filesystem::path& root)
    {
        const std::map<const char*, std::filesystem::path> folders{
            {"HOME", root / "home"}, {"XDG_DATA_HOME", root / "data"},
            {"XDG_CONFIG_HOME", root / "config"}, {"XDG_CACHE_HOME", root / "cache"}};
        for (const auto& [name, path] : folders) {
            if (qEnvironmentVariableIsSet(name))
                m_saved[name] = qgetenv(name);
            else
                m_saved[name] = std::nullopt;
            qputenv(name, QByteArray::fromStdString(path.string()));
        }
    }
    ~UserFolders()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }

private:
    std::map<const char*, std::optional<QByteArray>> m_saved;
};

bool fileContains(const std::filesystem::path& path, const QByteArray& text)
{
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
}

// The production model over the user's folders: its application folder, the
// edition's settings, the user defaults and the sync folder all land where the
// user's folders say, nothing lands anywhere else, and it goes away cleanly.
// Nothing is started, so no system setting is touched.
TEST(HalvonModelFactory, BuildsTheModelOverTheUsersFolders)
{
    test::qtApp();
    test::TempDir root;
    UserFolders folders(root.path());
    const std::filesystem::path app = root.path() / "data" / "Ovelix Halvon";

    auto model = HalvonModelFactory::forThisMachine();
    EXPECT_EQ(HalvonModelFactory::applicationDirectory(), app);
    EXPECT_EQ(model->directory(), app);
    EXPECT_TRUE(std::filesystem::is_directory(app));
    EXPECT_FALSE(model->updates().isConfigured()) << "a test program carries no update feed";
    EXPECT_FALSE(model->syncEnabled());

    model->editHalvon([](HalvonSettings& h) { h.httpsFiltering = !h.httpsFiltering; });
    model->editSettings([](AppSettings& s) { s.hideReferrer = !s.hideReferrer; });
    // Written on the model's own thread; a wait bounded only against a hang.
    EXPECT_TRUE(test::waitFor(
        [&] {
            return std::filesystem::is_regular_file(app / "halvon.json")
                && std::filesystem::is_regular_file(app / "settings.json");
        },
        60000));

    // Switching sync on records it in the user defaults and uploads the
    // settings into the sync folder inside the application folder.
    model->setSyncEnabled(true);
    EXPECT_TRUE(model->syncEnabled());
    EXPECT_TRUE(fileContains(root.path() / "config" / "ovelix-halvon" / "com.ovelix.halvon.conf",
                             SettingsSync::kEnabledKey));
    const QString syncFile = FolderKeyValueStore::fileNameForKey(SettingsSync::kSettingsKey);
    // Written on the sync's own thread; a wait bounded only against a hang.
    EXPECT_TRUE(test::waitFor([&] { return std::filesystem::is_regular_file(app / "Sync" / syncFile.toStdString()); },
                              60000));

    model.reset();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        if (!entry.is_regular_file())
            continue;
        const auto relative = entry.path().lexically_relative(root.path());
        const auto top = *relative.begin();
        EXPECT_TRUE(top == "data" || top == "config") << "written outside the data and config folders: " << relative;
    }
}

// The model runs its update controller on the updater it was given when the
// information names a feed and key; without an updater it stays inert even
// then, and still shows the version.
TEST(HalvonModelUpdates, RunsTheGivenUpdaterOnlyWhenThereIsOne)
{
    test::TempDir dir;
    test::VirtualTime time;
    const UpdateController::InfoLookup info = [](std::string_view key) -> std::optional<nlohmann::json> {
        if (key == UpdateController::kFeedURLKey)
            return "https://updates.example/appcast.xml";
        if (key == UpdateController::kPublicKeyKey)
            return "key";
        if (key == "CFBundleShortVersionString")
            return "1.2";
        if (key == "CFBundleVersion")
            return "34";
        return std::nullopt;
    };
    for (const bool withUpdater : {true, false}) {
        SCOPED_TRACE(withUpdater ? "with an updater" : "without one");
        auto framework = std::make_unique<FakeUpdaterFramework>();
        FakeUpdaterFramework* updater = framework.get();
        HalvonModel::Parts parts{std::make_unique<test::FakeEngineControl>(), std::make_unique<test::FakeCapture>(),
                                 std::make_unique<test::FakeExtension>(),     std::make_unique<test::FakeSync>(),
                                 std::make_unique<test::FakeWiFi>(),           &time,
                                 &time,                                        dir.path(),
                                 {"en-US"},                                    QTimeZone("UTC"),
                                 info,                                         nullptr};
        if (withUpdater)
            parts.updater = std::move(framework);
        HalvonModel model(std::move(parts));
        EXPECT_EQ(model.updates().isConfigured(), withUpdater);
        EXPECT_EQ(model.updates().currentVersion(), "1.2 (34)");
        EXPECT_EQ(model.updates().controller() != nullptr, withUpdater);
        if (withUpdater) {
            EXPECT_EQ(updater->controllersCreated(), 1);
        }
    }
}

} // namespace
