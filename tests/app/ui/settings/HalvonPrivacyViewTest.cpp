/*
 * Checks that the privacy page writes its switches and the cookie lifetime to the right settings,
 * and when those changes are saved and sent to the engine. Saving happens on each change, while
 * the push to the engine waits until the changes have stopped, which is tested with the fixture's
 * manual clock.
 */
#include "app/ui/settings/HalvonPrivacyView.h"

#include "tests/app/ui/settings/SettingsPageFixture.h"

#include <QCheckBox>
#include <QComboBox>

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

struct HalvonPrivacyViewTest : test::SettingsPageFixture {
    std::unique_ptr<HalvonPrivacyView> page;
    void open()
    {
        page = std::make_unique<HalvonPrivacyView>(*model);
        page->show();
    }
    QCheckBox* box(const char* name) { return find<QCheckBox>(page.get(), QString::fromLatin1(name)); }
};

} // namespace

TEST_F(HalvonPrivacyViewTest, EachSwitchWritesItsOwnField)
{
    open();
    // Pairs a switch's object name with a function that reads its setting. The function reads the
    // model anew on each call, so it gives the value both before and after the click.
    struct Case {
        const char* name;
        std::function<bool()> value;
    };
    const Case cases[] = {
        {"stripTrackingParameters", [&] { return model->settings().stripTrackingParameters; }},
        {"sendGlobalPrivacyControl", [&] { return model->settings().sendGlobalPrivacyControl; }},
        {"hideReferrer", [&] { return model->settings().hideReferrer; }},
        {"blockThirdPartyCookies", [&] { return model->settings().blockThirdPartyCookies; }},
        {"removeClientData", [&] { return model->halvon().removeClientData; }},
        {"blockWebRTC", [&] { return model->halvon().blockWebRTC; }},
        {"blockGeolocation", [&] { return model->halvon().blockGeolocation; }},
        {"blockNotifications", [&] { return model->halvon().blockNotifications; }},
    };
    for (const Case& c : cases) {
        QCheckBox* b = box(c.name);
        // Stops the test on a wrong name, before the pointer is used.
        ASSERT_NE(b, nullptr);
        const bool before = c.value();
        EXPECT_EQ(b->isChecked(), before) << c.name;
        b->click();
        EXPECT_EQ(c.value(), !before) << c.name;
    }
    EXPECT_EQ(box("blockWebRTC")->text(), QStringLiteral("Block WebRTC"));
}

TEST_F(HalvonPrivacyViewTest, QuickFlipsSaveEachTimeAndPushOnceAfterTheLast)
{
    open();
    engine->phaseValue = HalvonModelStatus::EnginePhase::running;
    // Calls made so far are the baseline, since opening may already have caused some.
    const std::size_t pushes = engine->calls.size();
    box("hideReferrer")->click();
    time.advance(200ms);
    box("hideReferrer")->click();
    time.advance(200ms);
    box("hideReferrer")->click();
    // Three clicks starting from off end at on, and this is saved before any push is due.
    EXPECT_NE(savedSettings().find("\"hideReferrer\":true"), std::string::npos);
    // The clicks fall at 0, 200 and 400 ms, and each restarts the wait of 500 ms. Nothing may be
    // sent at 899 ms, and exactly one call follows at 900 ms.
    time.advance(499ms);
    EXPECT_EQ(engine->calls.size(), pushes);
    time.advance(1ms);
    EXPECT_EQ(engine->calls.size(), pushes + 1);
    EXPECT_EQ(engine->calls.back()->path, QStringLiteral("/config"));
}

TEST_F(HalvonPrivacyViewTest, CookieLifetimePicker)
{
    open();
    auto* picker = find<QComboBox>(page.get(), QStringLiteral("firstPartyCookieMinutes"));
    ASSERT_EQ(picker->count(), 4);
    EXPECT_EQ(picker->itemText(0), QStringLiteral("Don't limit"));
    EXPECT_EQ(picker->currentIndex(), 0);
    // Emitting activated() stands for a user's pick, but it does not move the current index
    // itself. Choice 2 is 10080 minutes, which is 7 days of 1440 minutes.
    picker->activated(2);
    EXPECT_EQ(model->halvon().firstPartyCookieMinutes, 10080);
    picker->activated(0);
    EXPECT_EQ(model->halvon().firstPartyCookieMinutes, 0);

    // Picking what is selected saves nothing.
    std::filesystem::remove(dir.path() / "halvon.json");
    picker->activated(0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "halvon.json"));

    // A value outside the choices selects none and is not rewritten.
    HalvonSettings h = model->halvon();
    h.firstPartyCookieMinutes = 90;
    model->setHalvon(h);
    settle();
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(model->halvon().firstPartyCookieMinutes, 90);
    // 43200 minutes are 30 days, the last of the four choices.
    EXPECT_EQ(HalvonPrivacyView::cookieChoiceIndex(43200), 3);
}
