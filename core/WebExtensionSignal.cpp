/*
 * Builds the notification name from the prefix and hands it to the caller's poster.
 */
#include "core/WebExtensionSignal.h"

namespace ovelix {

std::string WebExtensionSignal::name(const std::string& prefix)
{
    return prefix + ".webextension-status";
}

void WebExtensionSignal::post(Poster& poster, const std::string& prefix)
{
    poster.post(name(prefix));
}

} // namespace ovelix
