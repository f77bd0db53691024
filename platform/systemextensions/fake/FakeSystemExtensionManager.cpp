#include "platform/systemextensions/fake/FakeSystemExtensionManager.h"

#include <algorithm>

namespace ovelix {

void FakeSystemExtensionManager::submitRequest(SystemExtensionRequest request)
{
    m_requests.push_back(std::move(request));
}

int FakeSystemExtensionManager::count(SystemExtensionRequest::Kind kind) const
{
    return int(std::count_if(m_requests.begin(), m_requests.end(),
                             [kind](const SystemExtensionRequest& r) { return r.kind == kind; }));
}

} // namespace ovelix
