#pragma once

#include <QString>

#include <optional>

namespace ovelix {

// Whether the application opens when the user logs in. Main thread only.
class LoginItemService {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    virtual ~LoginItemService() = default;

    virtual Status status() const = 0;
    // None on success; otherwise a description of the failure for the user.
    virtual std::optional<QString> registerItem() = 0;
    virtual std::optional<QString> unregisterItem() = 0;
};

} // namespace ovelix
