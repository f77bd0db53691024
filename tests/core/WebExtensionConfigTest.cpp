/*
 * Checks how the web extension's configuration is built from the settings and a revision number,
 * how two configurations compare, and that decoding accepts complete documents only. Building
 * copies the user's choices and adds the tracking parameter list, which does not depend on them.
 */
#include "core/WebExtensionConfig.h"

#include "core/TrackingParameters.h"

#include <gtest/gtest.h>

using ovelix::AppSettings;
using ovelix::WebExtensionConfig;

TEST(WebExtensionConfig, IsMadeFromTheSettingsWithTheFullParameterList)
{
    const WebExtensionConfig defaults(AppSettings::defaults(), 3);
    EXPECT_TRUE(defaults.enabled);
    EXPECT_TRUE(defaults.allowlist.empty());
    EXPECT_EQ(defaults.trackingParameters, ovelix::TrackingParameters::all());
    EXPECT_EQ(defaults.revision, 3);

    AppSettings settings = AppSettings::defaults();
    settings.protectionEnabled = false;
    settings.allowlist = {"b.com", "a.com"};
    settings.youtubeAdBlocking = false;
    settings.youtubeHideShorts = true;
    settings.stripTrackingParameters = false;
    settings.sendGlobalPrivacyControl = false;
    settings.hideReferrer = true;
    settings.stripTrackingParameters = false;
    const WebExtensionConfig config(settings, 9);
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.allowlist, settings.allowlist);
    EXPECT_FALSE(config.youtubeAdBlocking);
    EXPECT_TRUE(config.youtubeHideShorts);
    EXPECT_FALSE(config.stripTrackingParameters);
    EXPECT_FALSE(config.sendGlobalPrivacyControl);
    EXPECT_TRUE(config.hideReferrer);
    // The list stays full although stripping is off; the flag alone carries the choice.
    EXPECT_EQ(config.trackingParameters, ovelix::TrackingParameters::all());
}

TEST(WebExtensionConfig, EqualityCoversEveryFieldAndListOrder)
{
    AppSettings settings = AppSettings::defaults();
    settings.allowlist = {"a.com", "b.com"};
    const WebExtensionConfig base(settings, 1);
    EXPECT_EQ(base, WebExtensionConfig(settings, 1));
    EXPECT_NE(base, WebExtensionConfig(settings, 2));
    // The swap keeps the same two sites, so only a comparison that looks at their order can tell
    // the two apart.
    WebExtensionConfig reordered = base;
    std::swap(reordered.allowlist[0], reordered.allowlist[1]);
    EXPECT_NE(base, reordered);
    WebExtensionConfig fewer = base;
    fewer.trackingParameters.pop_back();
    EXPECT_NE(base, fewer);
}

TEST(WebExtensionConfig, ReadsOnlyCompleteDocuments)
{
    const WebExtensionConfig config(AppSettings::defaults(), 5);
    const ovelix::Json json = config.encode();
    EXPECT_EQ(WebExtensionConfig::decode(json), config);
    // Pins the number of keys the loop goes through; a field added to encode changes it.
    EXPECT_EQ(json.size(), 9u);
    for (const auto& [key, _] : json.items()) {
        // Works on a copy, because erasing from json itself would disturb the iteration over it.
        ovelix::Json missing = json;
        missing.erase(key);
        EXPECT_FALSE(WebExtensionConfig::decode(missing)) << key;
        // A null counts as a missing value here, with no default put in its place.
        ovelix::Json null = json;
        null[key] = nullptr;
        EXPECT_FALSE(WebExtensionConfig::decode(null)) << key;
    }
    ovelix::Json wrong = json;
    // A number written as a string is refused, not converted.
    wrong["revision"] = "5";
    EXPECT_FALSE(WebExtensionConfig::decode(wrong));
}
