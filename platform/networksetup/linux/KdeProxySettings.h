#pragma once

#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovelix {

// KDE's proxy settings: the [Proxy Settings] group of kioslaverc in the
// user's configuration folder, which KDE's programs (through KIO) and
// Chromium-family browsers on KDE read. Plasma 5 and 6 share the file.
// ProxyType 2 is "use this automatic configuration script", the script's
// address being `Proxy Config Script`.
//
// Changes are made line by line: every other line of the file, in this group
// or another, stays byte for byte as it was.
class KdeProxySettings {
public:
    static inline const std::string group = "Proxy Settings";
    static inline const std::string typeKey = "ProxyType";
    static inline const std::string scriptKey = "Proxy Config Script";

    struct Value {
        bool automatic = false; // ProxyType is 2
        QString configScript;
    };

    // kioslaverc in $XDG_CONFIG_HOME (unset: ~/.config).
    explicit KdeProxySettings(std::filesystem::path file = defaultPath());
    static std::filesystem::path defaultPath();
    const std::filesystem::path& file() const { return m_file; }

    bool exists() const;
    // None when the file cannot be read (a missing file reads as empty).
    std::optional<std::string> text() const;
    std::optional<Value> read() const;
    // Atomic replace keeping the file's mode (0600 for a new one).
    bool write(const std::string& text) const;
    bool remove() const;
    // Tells KDE's running programs to read the proxy settings again (the
    // org.kde.KIO.Scheduler reparse signal on the session bus).
    static void announce();

    // The whole line holding `key` in the group, as written, if any.
    static std::optional<std::string> line(const std::string& text, const std::string& key);
    static bool hasGroup(const std::string& text);
    // The text with the key's line replaced by `line`, added at the end of
    // the group (made at the end of the file when missing), or removed when
    // `line` is none.
    static std::string withLine(const std::string& text, const std::string& key, const std::optional<std::string>& line);
    // The text without the group when nothing but blank lines is left in it.
    static std::string withoutEmptyGroup(const std::string& text);
    // A value in KDE's escaped form, and back.
    static std::string escape(const std::string& value);
    static std::string unescape(const std::string& value);

private:
    std::filesystem::path m_file;
};

} // namespace ovelix
