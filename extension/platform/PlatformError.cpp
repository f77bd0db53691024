#include "extension/platform/PlatformError.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ovelix {

namespace {

// Pairs of (our number, host errno) for every error a socket or a flow can
// plausibly report; values that differ between the two numberings.
constexpr std::array<std::pair<int, int>, 16> kCodes{{
    {35, EAGAIN},        {36, EINPROGRESS},  {37, EALREADY},     {38, ENOTSOCK},
    {48, EADDRINUSE},    {49, EADDRNOTAVAIL}, {50, ENETDOWN},    {51, ENETUNREACH},
    {53, ECONNABORTED},  {54, ECONNRESET},   {55, ENOBUFS},      {56, EISCONN},
    {57, ENOTCONN},      {60, ETIMEDOUT},    {61, ECONNREFUSED}, {65, EHOSTUNREACH},
}};

} // namespace

int PlatformError::toErrno(int code)
{
    if (code == kOperationCanceled)
        return ECANCELED;
    for (const auto& [ours, host] : kCodes)
        if (ours == code)
            return host;
    return code; // 1-34 are the same on both systems
}

int PlatformError::fromErrnoCode(int hostErrno)
{
    if (hostErrno == ECANCELED)
        return kOperationCanceled;
    for (const auto& [ours, host] : kCodes)
        if (host == hostErrno)
            return ours;
    return hostErrno;
}

PlatformError PlatformError::posix(int code)
{
    return {kPosixDomain, code, std::strerror(toErrno(code))};
}

PlatformError PlatformError::fromErrno(int hostErrno)
{
    return {kPosixDomain, fromErrnoCode(hostErrno), std::strerror(hostErrno)};
}

} // namespace ovelix
