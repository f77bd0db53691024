/*
 * Searches the bytes a client has sent so far for a host name, taking a first byte of 0x16 as TLS
 * and anything else as HTTP. Nothing is kept between calls: the caller passes the whole prefix
 * again each time, and parsing restarts at its first byte. While needed bytes are missing the
 * answer is needMore, and bytes that break the format give none. Both paths end in found(), which
 * lets a name through only if isPlainHostName() accepts it.
 */
#include "extension/platform/linux/HostSniffer.h"

#include <algorithm>

namespace ovelix {

namespace {

constexpr unsigned char kHandshakeRecord = 0x16;
constexpr unsigned char kClientHello = 0x01;
constexpr std::uint16_t kServerNameExtension = 0x0000;
constexpr unsigned char kHostNameType = 0x00;

HostSniffer::Result needMore()
{
    return {HostSniffer::Outcome::needMore, {}};
}
HostSniffer::Result none()
{
    return {HostSniffer::Outcome::none, {}};
}
// A name that was located but is not plain ends as none rather than needMore, since further bytes
// would not change it.
HostSniffer::Result found(std::string_view name)
{
    if (!HostSniffer::isPlainHostName(name))
        return none();
    return {HostSniffer::Outcome::found, std::string(name)};
}

// Reads big-endian numbers off the front of a byte view; every read reports
// whether the bytes were there.
class Reader {
public:
    explicit Reader(std::string_view bytes)
        : m_bytes(bytes)
    {
    }
    // On a short view it returns false and consumes nothing. The bytes 01 2c read with width 2
    // give 1, then 1 * 256 + 44 = 300.
    bool number(std::size_t width, std::size_t& value)
    {
        if (m_bytes.size() < width)
            return false;
        value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = (value << 8) | static_cast<unsigned char>(m_bytes[i]);
        m_bytes.remove_prefix(width);
        return true;
    }
    bool take(std::size_t length, std::string_view& out)
    {
        if (m_bytes.size() < length)
            return false;
        out = m_bytes.substr(0, length);
        m_bytes.remove_prefix(length);
        return true;
    }
    bool skip(std::size_t length)
    {
        std::string_view ignored;
        return take(length, ignored);
    }
    // A field preceded by its length in `width` bytes.
    bool vector(std::size_t width, std::string_view& out)
    {
        // If the length is present but the body is cut off, the length bytes are already consumed,
        // so a reader cannot be resumed after this fails. The callers here give up or start over
        // with a new reader.
        std::size_t length = 0;
        return number(width, length) && take(length, out);
    }
    bool empty() const { return m_bytes.empty(); }

private:
    std::string_view m_bytes;
};

// The server name in a complete ClientHello body (after its 4-byte header).
HostSniffer::Result serverNameIn(std::string_view hello)
{
    // Skips the 2-byte version and the 32-byte random, then steps over three fields whose only use
    // here is their length. The hello is complete at this point, so a field that does not fit is
    // malformed and gives none, not needMore.
    Reader reader(hello);
    std::string_view sessionId, suites, compression, extensions;
    if (!reader.skip(2 + 32) || !reader.vector(1, sessionId) || !reader.vector(2, suites)
        || !reader.vector(1, compression))
        return none();
    if (reader.empty())
        return none(); // a hello without extensions names no server
    if (!reader.vector(2, extensions))
        return none();
    Reader list(extensions);
    while (!list.empty()) {
        std::size_t type = 0;
        std::string_view data;
        if (!list.number(2, type) || !list.vector(2, data))
            return none();
        // `data` has already been taken off the list, so continuing moves to the next extension.
        if (type != kServerNameExtension)
            continue;
        Reader names(data);
        std::string_view entries;
        if (!names.vector(2, entries))
            return none();
        Reader entry(entries);
        while (!entry.empty()) {
            std::size_t nameType = 0;
            std::string_view name;
            if (!entry.number(1, nameType) || !entry.vector(2, name))
                return none();
            // The first entry of host name type decides, even if found() then rejects its name.
            // Entries of other types are stepped over by their length.
            if (nameType == kHostNameType)
                return found(name);
        }
        return none();
    }
    return none();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Folds only A to Z, so the result does not depend on the locale. The size test comes first
    // because std::equal reads as many bytes from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

HostSniffer::Result HostSniffer::inspect(std::string_view bytes)
{
    if (bytes.empty())
        return needMore();
    // The two forms cannot be confused: an HTTP method starts with a capital letter, and 0x16 is
    // not one.
    if (static_cast<unsigned char>(bytes[0]) == kHandshakeRecord)
        return tlsServerName(bytes);
    return httpHost(bytes);
}

HostSniffer::Result HostSniffer::tlsServerName(std::string_view bytes)
{
    // A ClientHello may be split over several handshake records: gather the
    // fragments until the whole message is there.
    std::string handshake;
    Reader records(bytes);
    for (;;) {
        std::size_t type = 0, major = 0, minor = 0;
        std::string_view fragment;
        if (!records.number(1, type))
            return needMore();
        if (type != kHandshakeRecord)
            return none();
        if (!records.number(1, major) || !records.number(1, minor))
            return needMore();
        if (major != 3)
            return none();
        // A record counts only once it is whole, so a partly received fragment is never appended.
        if (!records.vector(2, fragment))
            return needMore();
        handshake.append(fragment);
        if (handshake.size() >= 4) {
            if (static_cast<unsigned char>(handshake[0]) != kClientHello)
                return none();
            // The message length is a 24-bit big-endian number after the type byte. A header of 01
            // 00 02 00 announces 512 bytes, so 516 must be gathered before the hello is parsed.
            const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(handshake[1])) << 16)
                | (static_cast<std::size_t>(static_cast<unsigned char>(handshake[2])) << 8)
                | static_cast<unsigned char>(handshake[3]);
            if (length > kLimit)
                return none();
            // Bytes beyond the hello are cut off. The result holds its own copy of the name, so it
            // may outlive the local `handshake`.
            if (handshake.size() >= 4 + length)
                return serverNameIn(std::string_view(handshake).substr(4, length));
        }
        if (handshake.size() > kLimit)
            return none();
    }
}

HostSniffer::Result HostSniffer::httpHost(std::string_view bytes)
{
    // The request line begins with a method: capital letters, then a space.
    std::size_t method = 0;
    while (method < bytes.size() && bytes[method] >= 'A' && bytes[method] <= 'Z')
        ++method;
    // Only capitals so far: up to 31 of them may still be a method whose space has not arrived,
    // while 32 or more rule HTTP out.
    if (method == bytes.size())
        return method < 32 ? needMore() : none();
    if (method == 0 || bytes[method] != ' ')
        return none();

    // Without the blank line `headEnd` is npos, and substr() then takes everything received so far
    // as the head.
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    const std::string_view head = bytes.substr(0, headEnd);
    std::size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos) {
        lineStart += 2;
        const std::size_t lineEnd = head.find("\r\n", lineStart);
        // An unfinished line must not be judged: "Host: exam" could still become "Host:
        // example.org". Once the blank line is there, the last header has no line break left
        // inside `head` but is complete.
        if (lineEnd == std::string_view::npos && headEnd == std::string_view::npos)
            break; // this line may still grow
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon), "host")) {
            std::string_view value = trimBlanks(line.substr(colon + 1));
            if (value.starts_with('['))
                return none(); // an IPv6 literal: the address is all there is
            // "example.org:8080" is split at the last colon, "8080" passes as digits and
            // "example.org" remains. An empty port, as in "example.org:", passes too.
            if (const std::size_t portAt = value.rfind(':'); portAt != std::string_view::npos) {
                const std::string_view port = value.substr(portAt + 1);
                if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return none();
                value = value.substr(0, portAt);
            }
            return found(value);
        }
        lineStart = lineEnd;
    }
    // A finished head without a Host line, or kLimit bytes without one, ends the search.
    if (headEnd != std::string_view::npos || bytes.size() >= kLimit)
        return none();
    return needMore();
}

bool HostSniffer::isPlainHostName(std::string_view name)
{
    // 254 leaves room for a 253-byte name plus its trailing dot, which is removed before the exact
    // check below.
    if (name.empty() || name.size() > 254)
        return false;
    std::string_view body = name;
    if (body.ends_with('.'))
        body.remove_suffix(1);
    if (body.empty() || body.size() > 253)
        return false;
    bool onlyDigits = true;
    std::size_t label = 0;
    for (const char c : body) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '_')
            return false;
        onlyDigits = onlyDigits && digit;
        if (++label > 63)
            return false;
    }
    // A zero count here means the name still ends in a dot after one was removed, as with "a..".
    return label > 0 && !onlyDigits;
}

} // namespace ovelix
