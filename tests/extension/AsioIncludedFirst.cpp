// Includes Asio before any standard header, the way a platform file may.
#include <asio.hpp>

namespace ovelix::test {

bool asioUsesStdAlignedAllocWhenIncludedFirst()
{
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    return true;
#else
    return false;
#endif
}

} // namespace ovelix::test
