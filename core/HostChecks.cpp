/*
 * Tests and cleans up the host names and addresses that come in as text. normalizedHost strips its
 * input down step by step and then lets hostHasInvalidCharacter judge what is left, while
 * isAbsoluteAddress changes nothing and only checks the form.
 */
#include "core/HostChecks.h"

#include "core/Text.h"

namespace ovelix {

namespace {

bool isAsciiLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

bool hostHasInvalidCharacter(std::string_view host)
{
    // Bytes of 0x80 and above belong to non-ASCII scalars, which pass.
    for (unsigned char c : host) {
        if (c >= 0x80 || isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_')
            continue;
        return true;
    }
    return false;
}

std::optional<std::string> normalizedHost(std::string_view input)
{
    std::string host = text::lowercased(text::trimWhitespaceAndNewlines(input));
    if (host.empty())
        return std::nullopt;
    if (const auto scheme = host.find("://"); scheme != std::string::npos)
        host = suffixFrom(host, scheme + 3);
    if (!host.empty()) {
        if (const auto cut = host.find_first_of("/?#"); cut != std::string::npos)
            host.erase(cut);
    }
    if (const auto colon = host.rfind(':'); colon != std::string::npos)
        host.erase(colon);
    if (host.rfind("www.", 0) == 0)
        host.erase(0, 4);
    if (host.empty() || host.find('.') == std::string::npos || hostHasInvalidCharacter(host)
        || text::graphemeCount(host) > 253)
        return std::nullopt;
    return host;
}

bool isAbsoluteAddress(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        return false;
    if (!isAsciiLetter(static_cast<unsigned char>(text[0])))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    // Read as unsigned, since bytes of 0x80 and above could otherwise be negative and count as
    // control characters.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace ovelix
