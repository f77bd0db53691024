#pragma once

// The one way the daemon and its tests include Asio. Asio decides how it
// allocates from macros that depend on which standard headers came first, so
// two files could pick different allocation functions and free with the wrong
// one. Fixing the choice here (and as a compile definition of the platform
// library) makes every file agree, whatever it includes before.
#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE 1
#endif
#ifndef ASIO_DISABLE_STD_ALIGNED_ALLOC
#define ASIO_DISABLE_STD_ALIGNED_ALLOC 1
#endif
#include <asio.hpp>
