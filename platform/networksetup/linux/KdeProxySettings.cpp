/*
 * Edits one group of KDE's kioslaverc as text, so that the rest of the user's file comes through
 * unchanged. The editing functions take the contents and return new contents without touching the
 * disk: a change is text(), then withLine or withoutEmptyGroup, then write(). They share a line
 * model in which splitting and joining are exact inverses. write() replaces the file in one step,
 * and announce() is a separate call that tells running KDE programs to read their settings again.
 */
#include "platform/networksetup/linux/KdeProxySettings.h"

#include "platform/networksetup/linux/HelperProcess.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovelix {

namespace {

// Far above any real configuration file.
constexpr off_t kMaxSize = 1 << 20;

// "a\nb\n" gives "a", "b" and "", and joined() turns these back into the same bytes. The result
// has at least one element even for empty text, which withLine relies on when it calls back().
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
        lines.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    lines.push_back(text.substr(start)); // "" when the text ends with a line feed
    return lines;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            text += '\n';
        text += lines[i];
    }
    return text;
}

// Carriage returns count as space, so headers and keys are also found in files with CRLF line
// ends.
std::string trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool isHeader(const std::string& line)
{
    return trimmed(line).rfind('[', 0) == 0;
}

bool isBlank(const std::string& line)
{
    return trimmed(line).empty();
}

// [header, end) of the group, end being the next group's header.
std::optional<std::pair<size_t, size_t>> groupRange(const std::vector<std::string>& lines)
{
    const std::string header = "[" + KdeProxySettings::group + "]";
    // The first group of this name is the one used; a later repeat is left alone.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (trimmed(lines[i]) != header)
            continue;
        size_t end = i + 1;
        while (end < lines.size() && !isHeader(lines[end]))
            ++end;
        return std::make_pair(i, end);
    }
    return std::nullopt;
}

// The whole text before the equals sign must match, so a key with a bracketed suffix is a
// different key. Starting after the header keeps the header line itself out of the search.
std::optional<size_t> keyLine(const std::vector<std::string>& lines, std::pair<size_t, size_t> range,
                              const std::string& key)
{
    for (size_t i = range.first + 1; i < range.second; ++i) {
        const size_t equals = lines[i].find('=');
        if (equals != std::string::npos && trimmed(lines[i].substr(0, equals)) == key)
            return i;
    }
    return std::nullopt;
}

} // namespace

KdeProxySettings::KdeProxySettings(std::filesystem::path file)
    : m_file(std::move(file))
{
}

std::filesystem::path KdeProxySettings::defaultPath()
{
    // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks, and the
    // path falls back to .config in the home folder.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::filesystem::path(config) / "kioslaverc";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config" / "kioslaverc";
}

bool KdeProxySettings::exists() const
{
    // lstat looks at the entry itself, so a symbolic link does not count as an existing file, in
    // line with text() and write().
    struct stat st {};
    return ::lstat(m_file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing file gives an empty string, the same as an empty file, so a caller can build new
// contents from it. None means that something is there but could not be opened, is not a regular
// file or is over the size limit, and must not be taken for empty.
std::optional<std::string> KdeProxySettings::text() const
{
    // The user's own file: no link followed, regular files only, bounded.
    const int fd = ::open(m_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    struct stat st {};
    std::optional<std::string> result;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSize) {
        std::string bytes(size_t(st.st_size), '\0');
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        // Cuts off the zero bytes left over if the file turned out shorter than its reported size.
        bytes.resize(got);
        result = std::move(bytes);
    }
    ::close(fd);
    return result;
}

std::optional<KdeProxySettings::Value> KdeProxySettings::read() const
{
    const auto contents = text();
    if (!contents)
        return std::nullopt;
    auto valueOf = [&](const std::string& key) -> std::string {
        const auto found = line(*contents, key);
        // keyLine returns lines with an equals sign only, so find cannot miss here.
        return found ? trimmed(found->substr(found->find('=') + 1)) : std::string();
    };
    // Missing keys read as empty text, giving false and an empty address. Trimming comes before
    // unescaping, so spaces stored as \s at either end of the address survive.
    return Value{valueOf(typeKey) == "2", QString::fromStdString(unescape(valueOf(scriptKey)))};
}

// Readers see the old contents or the new, never a part: the text goes to a temporary file, which
// is then renamed over the real one. A link or other special file at the path is refused, because
// the rename would replace it.
bool KdeProxySettings::write(const std::string& contents) const
{
    struct stat st {};
    const bool existed = ::lstat(m_file.c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode))
        return false;
    std::error_code ec;
    std::filesystem::create_directories(m_file.parent_path(), ec);
    // In the same folder, since rename works only within one file system. mkstemp fills in the X
    // characters in place, so temp then holds the real name.
    std::string temp = (m_file.parent_path() / ("." + m_file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    (void)::fchmod(fd, existed ? (st.st_mode & 07777) : 0600);
    bool ok = ::write(fd, contents.data(), contents.size()) == ssize_t(contents.size());
    // The call comes before "&& ok" here and below, so the descriptor is closed even after a
    // failed write. Syncing before the rename keeps a crash from leaving the new name on unwritten
    // data.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), m_file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool KdeProxySettings::remove() const
{
    // A file that is already gone counts as removed.
    return ::unlink(m_file.c_str()) == 0 || errno == ENOENT;
}

// The outcome is ignored, and without dbus-send nothing happens. The call blocks until the helper
// ends or its time limit runs out.
void KdeProxySettings::announce()
{
    const QString program = HelperProcess::resolve("OVELIX_NETWORKSETUP_DBUS_SEND", QStringLiteral("dbus-send"));
    if (program.isEmpty())
        return;
    // What KDE's own proxy settings page sends after saving them.
    HelperProcess::run(program, {QStringLiteral("--session"), QStringLiteral("--type=signal"),
                                 QStringLiteral("/KIO/Scheduler"),
                                 QStringLiteral("org.kde.KIO.Scheduler.reparseSlaveConfiguration"),
                                 QStringLiteral("string:")});
}

// Returns the whole line as it stands, spacing included, so that withLine can later put it back
// exactly.
std::optional<std::string> KdeProxySettings::line(const std::string& contents, const std::string& key)
{
    const auto lines = linesOf(contents);
    const auto range = groupRange(lines);
    if (!range)
        return std::nullopt;
    const auto at = keyLine(lines, *range, key);
    return at ? std::optional<std::string>(lines[*at]) : std::nullopt;
}

bool KdeProxySettings::hasGroup(const std::string& contents)
{
    return groupRange(linesOf(contents)).has_value();
}

// Replaces, adds or, with no newLine, deletes the line of a key. newLine is a complete "key=value"
// line whose value is already escaped; key is used only to find the old one.
std::string KdeProxySettings::withLine(const std::string& contents, const std::string& key,
                                       const std::optional<std::string>& newLine)
{
    auto lines = linesOf(contents);
    auto range = groupRange(lines);
    if (!range) {
        if (!newLine)
            return contents;
        // A group of its own at the end, after one blank line.
        if (contents.empty()) {
            lines.clear();
        } else {
            if (!lines.back().empty())
                lines.push_back(std::string());
            // Drops the empty element that stands for the final line feed, so "[A]\nx=1\n" becomes
            // "[A]\nx=1\n\n" followed by the new group. The empty element pushed at the end
            // restores the final line feed.
            lines.pop_back();
            if (!isBlank(lines.back()))
                lines.push_back(std::string());
        }
        lines.push_back("[" + group + "]");
        lines.push_back(*newLine);
        lines.push_back(std::string());
        return joined(lines);
    }
    if (const auto at = keyLine(lines, *range, key)) {
        if (newLine)
            lines[*at] = *newLine;
        else
            lines.erase(lines.begin() + std::ptrdiff_t(*at));
        return joined(lines);
    }
    if (!newLine)
        return contents;
    // After the group's last entry, so blank lines before the next group stay.
    size_t after = range->first;
    for (size_t i = range->first + 1; i < range->second; ++i)
        if (!isBlank(lines[i]))
            after = i;
    if (after + 1 == lines.size()) // the last line, without a line feed
        lines.push_back(std::string());
    lines.insert(lines.begin() + std::ptrdiff_t(after + 1), *newLine);
    return joined(lines);
}

// Undoes the group that withLine appended: "[A]\nx=1\n\n" followed by the bare header goes back to
// "[A]\nx=1\n". A comment line counts as content and keeps the group.
std::string KdeProxySettings::withoutEmptyGroup(const std::string& contents)
{
    auto lines = linesOf(contents);
    const auto range = groupRange(lines);
    if (!range)
        return contents;
    for (size_t i = range->first + 1; i < range->second; ++i)
        if (!isBlank(lines[i]))
            return contents;
    size_t first = range->first;
    size_t end = range->second;
    // The blank line that set the group apart goes with it.
    if (first > 0 && isBlank(lines[first - 1]))
        --first;
    // With the group at the end, the erased range includes the element for the final line feed, so
    // it is put back.
    if (end == lines.size() && first > 0) {
        lines.erase(lines.begin() + std::ptrdiff_t(first), lines.end());
        lines.push_back(std::string());
    } else {
        lines.erase(lines.begin() + std::ptrdiff_t(first), lines.begin() + std::ptrdiff_t(end));
    }
    const std::string text = joined(lines);
    // A file left with nothing but blank space gives an empty string, so a caller can test for it
    // with empty().
    return trimmed(text).empty() ? std::string() : text;
}

// Inner spaces stay as they are: " a b " becomes \sa b\s. unescape reverses this.
std::string KdeProxySettings::escape(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == ' ' && (i == 0 || i + 1 == value.size()))
            out += "\\s"; // the file's reader trims plain spaces at both ends
        else
            out += c;
    }
    return out;
}

std::string KdeProxySettings::unescape(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        if (c == 's')
            out += ' ';
        else if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1]))
                 && std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            out += char(std::strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

} // namespace ovelix
