#pragma once

#include "core/WebExtensionSignal.h"

#include <string>
#include <vector>

namespace ovelix {

// Records the names it is asked to post, oldest first.
class RecordingSignalPoster final : public WebExtensionSignal::Poster {
public:
    void post(const std::string& name) override { m_posted.push_back(name); }
    const std::vector<std::string>& posted() const { return m_posted; }

private:
    std::vector<std::string> m_posted;
};

} // namespace ovelix
