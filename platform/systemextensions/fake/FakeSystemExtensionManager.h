#pragma once

#include "platform/systemextensions/Interface.h"

#include <vector>

namespace ovelix {

// Keeps every submitted request; the test answers them through their
// delegates, in any order and as often as it likes.
class FakeSystemExtensionManager final : public SystemExtensionManager {
public:
    void submitRequest(SystemExtensionRequest request) override;

    const std::vector<SystemExtensionRequest>& requests() const { return m_requests; }
    const SystemExtensionRequest& last() const { return m_requests.back(); }
    int count(SystemExtensionRequest::Kind kind) const;
    void clear() { m_requests.clear(); }

private:
    std::vector<SystemExtensionRequest> m_requests;
};

} // namespace ovelix
