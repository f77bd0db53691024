/*
 * Checks that the level picker mirrors the model's protection level and writes a choice back to
 * it. Cards are found by object name and clicked, and the model's settings, the cards and the
 * settings file are then compared. The badge and strength bars are tested apart, through static
 * functions that need neither a widget nor a model.
 */
#include "app/ui/dashboard/HalvonLevelPicker.h"

#include "app/ui/common/LevelCard.h"
#include "tests/app/ui/UiFixture.h"

#include <QLabel>

using namespace ovelix;

namespace {

// The picker refers to the base fixture's model and, as a member of the derived class, is
// destroyed before it.
struct LevelPicker : test::UiFixture {
    std::unique_ptr<HalvonLevelPicker> picker;
    void SetUp() override
    {
        UiFixture::SetUp();
        picker = std::make_unique<HalvonLevelPicker>(*model);
        picker->show();
        settle();
    }
    LevelCard* card(ProtectionLevel level) const
    {
        // fromUtf8() gets only a pointer and reads up to a zero byte, so the text behind
        // rawValue() must end with one.
        return find<LevelCard>(picker.get(), "level." + QString::fromUtf8(rawValue(level).data()));
    }
};

TEST_F(LevelPicker, FourPresetCardsAndTheNote)
{
    for (ProtectionLevel level : protectionPresets())
        EXPECT_EQ(card(level)->selected(), level == model->settings().level);
    EXPECT_EQ(picker->findChildren<LevelCard*>().size(), 4);
    EXPECT_EQ(find<QLabel>(picker.get(), "note")->text(),
              "Higher levels block more but are more likely to hide something you wanted. Add a site to the "
              "Allowlist to leave it alone.");
}

TEST_F(LevelPicker, CustomSelectsNoCardAndAChoiceAppliesThePreset)
{
    model->editSettings([](AppSettings& s) {
        s.level = ProtectionLevel::custom;
        s.enabledLists = {"easylist"};
    });
    settle();
    for (ProtectionLevel level : protectionPresets())
        EXPECT_FALSE(card(level)->selected());
    card(ProtectionLevel::strict)->click();
    settle();
    EXPECT_EQ(model->settings().level, ProtectionLevel::strict);
    AppSettings expected;
    // The expected lists come from the preset itself, with the language the fixture gives the
    // model, so a change to a preset's contents needs no change here.
    expected.applyLevel(ProtectionLevel::strict, {"en-US"});
    EXPECT_EQ(model->settings().enabledLists, expected.enabledLists);
    EXPECT_TRUE(card(ProtectionLevel::strict)->selected());
    EXPECT_FALSE(card(ProtectionLevel::standard)->selected());
}

TEST_F(LevelPicker, ChoosingTheCurrentLevelAgainWritesNothing)
{
    // The first click makes enhanced the current level. last_write_time() throws without a file,
    // so settings.json must exist once the click returns.
    card(ProtectionLevel::enhanced)->click();
    const auto written = std::filesystem::last_write_time(dir.path() / "settings.json");
    const AppSettings before = model->settings();
    card(ProtectionLevel::enhanced)->click();
    EXPECT_EQ(model->settings(), before);
    EXPECT_EQ(std::filesystem::last_write_time(dir.path() / "settings.json"), written);
}

TEST(LevelCard, BadgeAndStrengthBars)
{
    for (ProtectionLevel level : kAllProtectionLevels)
        EXPECT_EQ(LevelCard::showsBadge(level), level == ProtectionLevel::standard);
    const struct {
        ProtectionLevel level;
        int filled;
    } rows[] = {{ProtectionLevel::standard, 1}, {ProtectionLevel::enhanced, 2}, {ProtectionLevel::strict, 3},
                {ProtectionLevel::lockdown, 4}, {ProtectionLevel::custom, 0}};
    // Bars count from 1 and fill from the low end: enhanced fills 1 and 2 but not 3 and 4, and
    // custom fills none.
    for (const auto& row : rows)
        for (int i = 1; i <= 4; ++i)
            EXPECT_EQ(LevelCard::barFilled(row.level, i), i <= row.filled);
}

} // namespace
