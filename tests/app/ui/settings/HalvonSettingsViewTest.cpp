/*
 * Checks the general settings page: launch at login, updates, proxy and version details, and
 * export and import of backups. Login service, file panels and updater framework are fakes, so a
 * test sets their state or answers their requests and then reads the page, the model's alert or
 * the files in the temporary directory. Updates are set up only if the configured flag is set
 * before the model's parts are adjusted. Import decodes in the background, so its outcome has to
 * be waited for, while files that cannot be read are refused at once.
 */
#include "app/ui/settings/HalvonSettingsView.h"

#include "app/ui/settings/HalvonBackupFile.h"
#include "platform/filepanels/fake/FakeFilePanels.h"
#include "platform/loginitem/fake/FakeLoginItemService.h"
#include "platform/updater/fake/FakeUpdaterFramework.h"
#include "tests/app/ui/settings/SettingsPageFixture.h"
#include "tests/support/QtTestApp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

#include <fstream>
#include <map>

using namespace ovelix;
using namespace std::chrono_literals;
using Status = LoginItemService::Status;

namespace {

using Info = std::map<std::string, nlohmann::json, std::less<>>;

struct HalvonSettingsViewTest : test::SettingsPageFixture {
    std::shared_ptr<FakeLoginItemService> login = std::make_shared<FakeLoginItemService>();
    std::shared_ptr<FakeFilePanels> panels = std::make_shared<FakeFilePanels>();
    std::unique_ptr<HalvonSettingsView> page;
    // Not owned: it points to the updater handed over in adjustParts(), and stays null in tests
    // without update configuration.
    FakeUpdaterFramework* framework = nullptr;
    bool configured = false;

    // Leaves the parts as they are unless updates are configured. Otherwise it supplies the feed
    // details and a fake updater in place of real ones.
    void adjustParts(HalvonModel::Parts& parts) override
    {
        if (!configured)
            return;
        Info info{{"SUFeedURL", "https://updates.example.com/appcast.json"},
                  {"SUPublicEDKey", "pfIShU4dEXqPd5ObYNfDBiQWcXozk7estwzTnF9BamQ="},
                  {"CFBundleShortVersionString", "1.2"},
                  {"CFBundleVersion", "34"}};
        // Captures the map by value, because the function is called after this method has
        // returned.
        parts.updateInfo = [info](std::string_view key) -> std::optional<nlohmann::json> {
            // Looks up a string_view directly, which the map allows because its comparator is
            // std::less<>. A missing key gives no value instead of an inserted one.
            const auto it = info.find(key);
            return it == info.end() ? std::nullopt : std::optional<nlohmann::json>(it->second);
        };
        auto updater = std::make_unique<FakeUpdaterFramework>();
        // The raw pointer has to be taken before the move, which leaves the unique_ptr empty.
        framework = updater.get();
        parts.updater = std::move(updater);
    }

    // May be called again to rebuild the page. The services are shared pointers, so the new page
    // uses the same fakes and sees what the test changed in them. The old page is destroyed once
    // the new one exists.
    void open(std::optional<nlohmann::json> version = nlohmann::json("2.5"))
    {
        page = std::make_unique<HalvonSettingsView>(*model,
                                                    HalvonSettingsView::Services{login, panels, std::move(version)});
        page->resize(700, 1800);
        page->show();
    }
    QCheckBox* box(const char* name) { return find<QCheckBox>(page.get(), QString::fromLatin1(name)); }
    QString writeFile(const std::string& name, const std::string& bytes)
    {
        test::TempDir::write(dir.path() / name, bytes);
        return QString::fromStdString((dir.path() / name).string());
    }
};

// Sets the flag in the constructor, so it is already true when adjustParts() is called. Setting it
// in a test body would be too late, as the model exists by then.
struct ConfiguredUpdatesTest : HalvonSettingsViewTest {
    ConfiguredUpdatesTest() { configured = true; }
    // Runs the events posted by a call to the updater delegate. It belongs between that call and
    // settle(), or the page would be read before the model knows of the report.
    void deliver() { QCoreApplication::sendPostedEvents(); }
};

} // namespace

TEST_F(HalvonSettingsViewTest, LoginItemSwitchFollowsTheServiceAndShowsItsFailure)
{
    login->current = Status::enabled;
    open();
    EXPECT_TRUE(box("launchAtLogin")->isChecked());
    // Waiting for the user's approval does not count as on. The page is opened again so that it
    // reads the new status.
    login->current = Status::requiresApproval;
    open();
    EXPECT_FALSE(box("launchAtLogin")->isChecked());

    login->current = Status::notRegistered;
    login->failure = QStringLiteral("The autostart folder is read-only.");
    box("launchAtLogin")->click();
    EXPECT_EQ(model->alert(), QStringLiteral("The autostart folder is read-only."));
    EXPECT_FALSE(box("launchAtLogin")->isChecked());
    // The switch went back, which asked for the opposite once more.
    EXPECT_EQ(login->calls, (std::vector<bool>{true, false}));

    login->failure.reset();
    // The alert from the failed attempt is cleared by hand, so that the check at the end can show
    // that success raises none.
    model->setAlert(std::nullopt);
    box("launchAtLogin")->click();
    EXPECT_EQ(login->current, Status::enabled);
    EXPECT_EQ(model->alert(), std::nullopt);
}

TEST_F(HalvonSettingsViewTest, WithoutAFeedOnlyTheExplanationShows)
{
    open();
    EXPECT_TRUE(shown(page.get(), QStringLiteral("notConfigured")));
    EXPECT_FALSE(shown(page.get(), QStringLiteral("updateRows")));
    // Searched within the updates section, so that a footer elsewhere on the page cannot be picked
    // up.
    auto* footer = find<QWidget>(page.get(), QStringLiteral("updatesSection"))->findChild<QLabel*>(QStringLiteral("footer"));
    EXPECT_FALSE(footer->isVisible());
}

TEST_F(ConfiguredUpdatesTest, UpdateRowPrefersTheDownloadedVersion)
{
    open();
    EXPECT_TRUE(shown(page.get(), QStringLiteral("updateRows")));
    // Joined from the two bundle version keys in adjustParts(), not from the version "2.5" passed
    // to open().
    EXPECT_EQ(text(page.get(), QStringLiteral("installedVersion")), QStringLiteral("1.2 (34)"));
    EXPECT_EQ(text(page.get(), QStringLiteral("updateTitle")), QStringLiteral("Updates"));
    EXPECT_FALSE(shown(page.get(), QStringLiteral("updateSubtitle")));
    EXPECT_EQ(find<QPushButton>(page.get(), QStringLiteral("updateButton"))->text(), QStringLiteral("Check Now"));

    framework->updaterDelegate()->updaterDidNotFindUpdate();
    deliver();
    settle();
    EXPECT_EQ(text(page.get(), QStringLiteral("updateTitle")), QStringLiteral("Ovelix is up to date"));
    // The rest of the text depends on the time of the check, so only its start is compared.
    EXPECT_TRUE(text(page.get(), QStringLiteral("updateSubtitle")).startsWith(QStringLiteral("Last checked ")));

    framework->updaterDelegate()->didFindValidUpdate(UpdateItem{QStringLiteral("1.3")});
    deliver();
    settle();
    EXPECT_EQ(text(page.get(), QStringLiteral("updateTitle")), QStringLiteral("Ovelix 1.3 is available"));
    EXPECT_EQ(find<QPushButton>(page.get(), QStringLiteral("updateButton"))->text(),
              QStringLiteral("Download and Install…"));

    // Version 1.3 is still known as available at this point. The downloaded 1.4 has to take over
    // title, subtitle and button.
    framework->updaterDelegate()->willInstallUpdateOnQuit(UpdateItem{QStringLiteral("1.4")}, [] {});
    deliver();
    settle();
    EXPECT_EQ(text(page.get(), QStringLiteral("updateTitle")), QStringLiteral("Ovelix 1.4 is downloaded and ready"));
    EXPECT_EQ(text(page.get(), QStringLiteral("updateSubtitle")),
              QStringLiteral("Ovelix restarts in a few seconds and protection carries on."));
    EXPECT_EQ(find<QPushButton>(page.get(), QStringLiteral("updateButton"))->text(), QStringLiteral("Restart to Update"));
}

TEST_F(ConfiguredUpdatesTest, DownloadSwitchNeedsAutomaticChecks)
{
    open();
    // Both are switched on through the model first, so the test does not rely on their defaults.
    model->updates().setChecksAutomatically(true);
    model->updates().setDownloadsAutomatically(true);
    settle();
    EXPECT_TRUE(box("downloadsAutomatically")->isEnabled());
    box("checksAutomatically")->click();
    settle();
    EXPECT_FALSE(model->updates().checksAutomatically());
    EXPECT_FALSE(box("downloadsAutomatically")->isEnabled());
    // Greyed but still checked: the download choice is kept while checks are off, and it applies
    // again once they are back on.
    EXPECT_TRUE(box("downloadsAutomatically")->isChecked());
    box("checksAutomatically")->click();
    settle();
    EXPECT_TRUE(box("downloadsAutomatically")->isEnabled());
    EXPECT_TRUE(model->updates().downloadsAutomatically());
}

TEST_F(HalvonSettingsViewTest, RelativeTimesAreNamed)
{
    // Locale and current time are both fixed, so the wording does not depend on the machine or the
    // day.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    EXPECT_EQ(HalvonSettingsView::relativeTime(now - 5min, now, english), QStringLiteral("5 minutes ago"));
    // 26 hours make one full day, which is named "yesterday" instead of being counted in hours or
    // days.
    EXPECT_EQ(HalvonSettingsView::relativeTime(now - 26h, now, english), QStringLiteral("yesterday"));
    EXPECT_EQ(HalvonSettingsView::relativeTime(now - 3h, now, english), QStringLiteral("3 hours ago"));
}

TEST_F(HalvonSettingsViewTest, IntervalProxyAndVersions)
{
    open();
    auto* interval = find<QComboBox>(page.get(), QStringLiteral("autoUpdateHours"));
    EXPECT_EQ(interval->currentText(), QStringLiteral("Daily"));
    // Entry 4 is 168 hours, or 7 days. The signal is emitted directly, as if the user had picked
    // the entry.
    interval->activated(4);
    EXPECT_EQ(model->settings().autoUpdateHours, 168);
    AppSettings s = model->settings();
    // 30 hours is not among the choices, so the picker must show no selection instead of a near
    // one.
    s.autoUpdateHours = 30;
    model->setSettings(s);
    settle();
    EXPECT_EQ(interval->currentIndex(), -1);

    EXPECT_EQ(text(page.get(), QStringLiteral("proxyAddress")), QStringLiteral("127.0.0.1:18123"));
    EXPECT_EQ(text(page.get(), QStringLiteral("pacURL")), QStringLiteral("http://127.0.0.1:18123/proxy.pac"));
    HalvonSettings h = model->halvon();
    h.proxyPort = 9090;
    model->setHalvon(h);
    EngineState state;
    state.proxyPort = 18123; // the page shows the setting, not the engine's port
    state.version = QStringLiteral("0.9.1");
    // Read before the engine state is delivered, so the page still has no engine version to show.
    EXPECT_EQ(text(page.get(), QStringLiteral("engineVersion")), QStringLiteral("not running"));
    engineState(state);
    settle();
    EXPECT_EQ(text(page.get(), QStringLiteral("proxyAddress")), QStringLiteral("127.0.0.1:9090"));
    EXPECT_EQ(text(page.get(), QStringLiteral("engineVersion")), QStringLiteral("0.9.1"));
    EXPECT_EQ(text(page.get(), QStringLiteral("version")), QStringLiteral("2.5"));

    // A version that is missing or is not a JSON string, such as the number 2.5, is shown as a
    // dash.
    EXPECT_EQ(HalvonSettingsView::versionText(std::nullopt), QStringLiteral("–"));
    EXPECT_EQ(HalvonSettingsView::versionText(nlohmann::json(2.5)), QStringLiteral("–"));
    EXPECT_EQ(HalvonSettingsView::versionText(nlohmann::json("")), QString());
}

TEST_F(HalvonSettingsViewTest, ExportWritesTheModelsBackupWhereTheUserChose)
{
    open();
    // The click merely leaves a request with the fake panel. Nothing is written until the test
    // calls answer() with a path.
    find<QPushButton>(page.get(), QStringLiteral("exportSettings"))->click();
    ASSERT_EQ(panels->requests.size(), 1u);
    EXPECT_TRUE(panels->requests[0].save);
    EXPECT_EQ(panels->requests[0].fileName, QStringLiteral("Ovelix Settings.json"));
    EXPECT_EQ(panels->requests[0].filter, QStringLiteral("JSON (*.json)"));
    const QString path = QString::fromStdString((dir.path() / "out.json").string());
    panels->answer(path);
    // Compared with a fresh export, byte for byte, so the same settings have to encode to the same
    // bytes.
    EXPECT_EQ(QByteArray::fromStdString(test::TempDir::read(dir.path() / "out.json")), *model->exportBackup());
    EXPECT_EQ(model->alert(), std::nullopt);

    // A place that cannot be written is said so.
    find<QPushButton>(page.get(), QStringLiteral("exportSettings"))->click();
    // The parent folders do not exist, so the file cannot be created and the failure has to reach
    // the alert.
    panels->answer(QString::fromStdString((dir.path() / "missing" / "folder" / "x.json").string()));
    EXPECT_EQ(model->alert(), QStringLiteral("The settings could not be saved."));
}

TEST_F(HalvonSettingsViewTest, ImportAcceptsOnlyBackupsAndKeepsThisMachinesCapture)
{
    open();
    const std::string before = savedSettings();
    struct Case {
        const char* name;
        std::string bytes;
    };
    // A backup needs both top-level keys, so either one alone is refused. The case with invalid
    // UTF-8 has both and fails on its bytes alone.
    const Case bad[] = {
        {"not json", "hello"},
        {"settings only", R"({"settings":{}})"},
        {"halvon only", R"({"halvon":{}})"},
        {"not utf-8", "{\"settings\":{\"userRules\":\"\xff\xfe\"},\"halvon\":{}}"},
        {"empty", ""},
    };
    for (const Case& c : bad) {
        // Without this, the wait below would end at once on the alert left by the previous case.
        model->setAlert(std::nullopt);
        page->importFile(writeFile("bad.json", c.bytes));
        test::waitFor([&] { return model->alert().has_value(); });
        EXPECT_EQ(model->alert(), QStringLiteral("That file is not an Ovelix settings backup.")) << c.name;
    }
    model->setAlert(std::nullopt);
    // There is no wait here or for the folder below: a path that cannot be read is refused before
    // importFile() returns.
    page->importFile(QString::fromStdString((dir.path() / "nothing-here.json").string()));
    EXPECT_EQ(model->alert(), QStringLiteral("That file is not an Ovelix settings backup."));
    model->setAlert(std::nullopt);
    page->importFile(QString::fromStdString(dir.path().string())); // a folder
    EXPECT_EQ(model->alert(), QStringLiteral("That file is not an Ovelix settings backup."));
    // None of the refused files may have changed the saved settings.
    EXPECT_EQ(savedSettings(), before);

    // Far larger than any backup: refused without reading it whole.
    {
        const auto big = dir.path() / "big.json";
        std::ofstream out(big, std::ios::binary);
        // Seeking past the end and writing one byte gives a file of kMaxSize + 11 bytes without
        // producing its content. The enclosing block closes the stream, so the size is final
        // before the import.
        out.seekp(HalvonBackupFile::kMaxSize + 10);
        out.put('}');
    }
    model->setAlert(std::nullopt);
    page->importFile(QString::fromStdString((dir.path() / "big.json").string()));
    EXPECT_EQ(model->alert(), QStringLiteral("That file is not an Ovelix settings backup."));

    // Cancelling says nothing.
    model->setAlert(std::nullopt);
    find<QPushButton>(page.get(), QStringLiteral("importSettings"))->click();
    ASSERT_FALSE(panels->requests.back().save);
    EXPECT_EQ(panels->requests.back().filter, QStringLiteral("JSON (*.json)"));
    panels->answer(std::nullopt);
    EXPECT_EQ(model->alert(), std::nullopt);

    // A real backup from another machine.
    AppSettings other;
    other.allowlist = {"imported.example"};
    HalvonSettings otherHalvon;
    otherHalvon.proxyPort = 9999;
    otherHalvon.useNetworkExtension = true;
    otherHalvon.safeSearch = true;
    const auto bytes = HalvonModelBackup{other, otherHalvon}.encode();
    ASSERT_TRUE(bytes);
    find<QPushButton>(page.get(), QStringLiteral("importSettings"))->click();
    panels->answer(writeFile("good.json", *bytes));
    // Decoded in the background, applied back on the main thread.
    EXPECT_NE(model->settings().allowlist, std::vector<std::string>{"imported.example"});
    // Safe search was off before, so its turning on marks the moment when the import has been
    // applied.
    ASSERT_TRUE(test::waitFor([&] { return model->halvon().safeSearch; }));
    EXPECT_EQ(model->alert(), std::nullopt);
    EXPECT_EQ(model->settings().allowlist, std::vector<std::string>{"imported.example"});
    EXPECT_TRUE(model->halvon().safeSearch);
    // The port stays at 18123 although the backup says 9999, and the network extension stays off
    // although the backup has it on.
    EXPECT_EQ(model->halvon().proxyPort, 18123);
    EXPECT_FALSE(model->halvon().useNetworkExtension);
}
