#include "extension/platform/linux/UnavailableFlowSource.h"

namespace ovelix {

void UnavailableFlowSource::apply(const TransparentProxyNetworkSettings&, FlowSink&, ApplyCompletion completion)
{
    if (completion)
        completion(PlatformError::other(kDomain, kUnavailable, kDescription));
}

} // namespace ovelix
