#pragma once

#include <chrono>

namespace ovelix {

// Every "now" in the application goes through a Clock so that tests can run
// on virtual time (tests/support/VirtualTime.h).
class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::system_clock::now(); }

    static SystemClock& shared()
    {
        static SystemClock clock;
        return clock;
    }
};

} // namespace ovelix
