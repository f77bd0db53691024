/*
 * Checks that the signal's name is the given prefix plus a fixed suffix and that post hands this
 * name to the poster.
 */
#include "core/WebExtensionSignal.h"
#include "platform/webextensionsignal/fake/RecordingSignalPoster.h"

#include <gtest/gtest.h>

using ovelix::RecordingSignalPoster;
using ovelix::WebExtensionSignal;

TEST(WebExtensionSignal, NameIsThePrefixFollowedByTheSuffixWithoutASeparator)
{
    EXPECT_EQ(WebExtensionSignal::name("p"), "p.webextension-status");
    EXPECT_EQ(WebExtensionSignal::name("group.com.ovelix"), "group.com.ovelix.webextension-status");
    // The dot belongs to the suffix, so an empty prefix still leaves it in front.
    EXPECT_EQ(WebExtensionSignal::name(""), ".webextension-status");
}

TEST(WebExtensionSignal, PostSendsTheNameOnce)
{
    RecordingSignalPoster poster;
    WebExtensionSignal::post(poster, "com.ovelix.halvon");
    // Comparing the whole list also catches a second post.
    EXPECT_EQ(poster.posted(), (std::vector<std::string>{"com.ovelix.halvon.webextension-status"}));
}
