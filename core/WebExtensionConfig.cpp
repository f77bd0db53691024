/*
 * Takes the part of the application settings that the extension needs, adds the built-in parameter
 * list and a revision, and converts the result to and from JSON. A new field has to be added to
 * the constructor, the comparison, decode and encode alike, since each of them names the fields by
 * hand.
 */
#include "core/WebExtensionConfig.h"

#include "core/Text.h"
#include "core/TrackingParameters.h"

#include <algorithm>

namespace ovelix {

namespace {

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    // The form of std::equal with both end iterators also compares the lengths, so lists of
    // different length are unequal and neither is read past its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return text::nfcEquals(x, y); });
}

} // namespace

// The parameter list is copied in whatever the value of `stripTrackingParameters`, so the flag
// alone tells whether stripping is wanted. In `revision(revision)` the inner name is the argument,
// not the member.
WebExtensionConfig::WebExtensionConfig(const AppSettings& settings, std::int64_t revision)
    : enabled(settings.protectionEnabled)
    , allowlist(settings.allowlist)
    , youtubeAdBlocking(settings.youtubeAdBlocking)
    , youtubeHideShorts(settings.youtubeHideShorts)
    , stripTrackingParameters(settings.stripTrackingParameters)
    , sendGlobalPrivacyControl(settings.sendGlobalPrivacyControl)
    , hideReferrer(settings.hideReferrer)
    , trackingParameters(TrackingParameters::all())
    , revision(revision)
{
}

// The revision takes part: two configurations built from the same settings with revisions 4 and 5
// are not equal.
bool WebExtensionConfig::operator==(const WebExtensionConfig& other) const
{
    return enabled == other.enabled && sameTexts(allowlist, other.allowlist)
        && youtubeAdBlocking == other.youtubeAdBlocking && youtubeHideShorts == other.youtubeHideShorts
        && stripTrackingParameters == other.stripTrackingParameters
        && sendGlobalPrivacyControl == other.sendGlobalPrivacyControl && hideReferrer == other.hideReferrer
        && sameTexts(trackingParameters, other.trackingParameters) && revision == other.revision;
}

std::optional<WebExtensionConfig> WebExtensionConfig::decode(const Json& json)
{
    if (!json.is_object())
        return std::nullopt;
    // Starts with the in-class defaults, but is dropped when the reader fails, so a default does
    // not stand in for a value that could not be read.
    WebExtensionConfig config;
    JsonRecordReader reader(json, JsonRecordReader::Mode::Strict);
    reader.field("enabled", config.enabled)
        .field("allowlist", config.allowlist)
        .field("youtubeAdBlocking", config.youtubeAdBlocking)
        .field("youtubeHideShorts", config.youtubeHideShorts)
        .field("stripTrackingParameters", config.stripTrackingParameters)
        .field("sendGlobalPrivacyControl", config.sendGlobalPrivacyControl)
        .field("hideReferrer", config.hideReferrer)
        .field("trackingParameters", config.trackingParameters)
        .field("revision", config.revision);
    if (!reader)
        return std::nullopt;
    return config;
}

Json WebExtensionConfig::encode() const
{
    Json json = Json::object();
    json["enabled"] = enabled;
    json["allowlist"] = allowlist;
    json["youtubeAdBlocking"] = youtubeAdBlocking;
    json["youtubeHideShorts"] = youtubeHideShorts;
    json["stripTrackingParameters"] = stripTrackingParameters;
    json["sendGlobalPrivacyControl"] = sendGlobalPrivacyControl;
    json["hideReferrer"] = hideReferrer;
    json["trackingParameters"] = trackingParameters;
    json["revision"] = revision;
    return json;
}

} // namespace ovelix
