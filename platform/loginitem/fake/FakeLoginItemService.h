#pragma once

#include "platform/loginitem/Interface.h"

#include <vector>

namespace ovelix {

// A login item whose status and failures the test scripts. A successful
// register or unregister moves the status as the real service would.
class FakeLoginItemService final : public LoginItemService {
public:
    Status current = Status::notRegistered;
    std::optional<QString> failure; // returned by the next calls while set
    std::vector<bool> calls;        // true: register, false: unregister

    Status status() const override { return current; }
    std::optional<QString> registerItem() override
    {
        calls.push_back(true);
        if (failure)
            return failure;
        current = Status::enabled;
        return std::nullopt;
    }
    std::optional<QString> unregisterItem() override
    {
        calls.push_back(false);
        if (failure)
            return failure;
        current = Status::notRegistered;
        return std::nullopt;
    }
};

} // namespace ovelix
