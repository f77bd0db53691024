// Standard headers first, Asio after: the opposite order of AsioIncludedFirst.cpp.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include <asio.hpp>

namespace ovelix::test {

bool asioUsesStdAlignedAllocWhenIncludedFirst();

// Memory Asio allocates in one file may be freed in another: both must use the
// same pair of functions, whichever order their headers came in.
TEST(AsioConfiguration, AllocationChoiceDoesNotDependOnIncludeOrder)
{
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
    const bool includedAfterStandardHeaders = true;
#else
    const bool includedAfterStandardHeaders = false;
#endif
    EXPECT_EQ(includedAfterStandardHeaders, asioUsesStdAlignedAllocWhenIncludedFirst());
}

} // namespace ovelix::test
