#pragma once

#include <optional>
#include <string>

namespace ovelix {

// An error as the extension sees it. Codes in the POSIX domain use the
// extension's own numbering (connection reset 54, connection refused 61, ...),
// which is what its callers and flow sources agree on; the host system's
// errno values are mapped onto it here and nowhere else.
struct PlatformError {
    static constexpr const char* kPosixDomain = "posix";

    // The numbers of the extension's contract.
    static constexpr int kConnectionReset = 54;
    static constexpr int kConnectionRefused = 61;
    static constexpr int kOperationCanceled = 89;

    std::string domain;
    int code = 0;
    std::string description;

    // An error in the POSIX domain with the extension's numbering and the
    // system's own wording for it.
    static PlatformError posix(int code);
    // The same for a host-system errno value.
    static PlatformError fromErrno(int hostErrno);
    // An error of another domain, such as the flow source's.
    static PlatformError other(std::string domain, int code, std::string description)
    {
        return {std::move(domain), code, std::move(description)};
    }

    // errno value of the host system for a POSIX-domain code of ours.
    static int toErrno(int code);
    // Our POSIX-domain code for a host-system errno value.
    static int fromErrnoCode(int hostErrno);

    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

using OptionalError = std::optional<PlatformError>;

} // namespace ovelix
