#pragma once

#include <chrono>

namespace ovelix::test {

// How long a test waits for something that must happen: a reply, a process
// starting or ending, a file's change being seen. Only a hang reaches it. A
// shared machine running several suites at once, or the sanitized build, is
// slow, never this slow, so no result may depend on the wait running out.
// What must NOT happen is shown on a virtual clock or by an ordering of
// events, never by waiting a while.
inline constexpr std::chrono::milliseconds kHangLimit{60000};
inline constexpr int kHangLimitMs = int(kHangLimit.count());

} // namespace ovelix::test
