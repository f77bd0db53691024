#pragma once

#include <QString>

#include <optional>

namespace ovelix {

// The desktop-wide proxy settings of GNOME and the desktops that share its
// schema (org.gnome.system.proxy), read and written through gsettings, which
// browsers such as Chromium and Firefox follow on those desktops.
class GnomeProxySettings {
public:
    struct Value {
        QString mode;          // "none", "manual" or "auto"
        QString autoconfigUrl;
    };

    // gsettings as chosen by $OVELIX_NETWORKSETUP_GSETTINGS (unset: PATH;
    // "off": none, so tests never touch a real desktop).
    explicit GnomeProxySettings(QString program = defaultProgram());
    static QString defaultProgram();

    // True when gsettings runs and knows the schema.
    bool available() const;
    std::optional<Value> read() const;
    bool write(const Value& value) const;

    // GVariant text forms of a string, as gsettings prints and parses them.
    static QString quote(const QString& text);
    static std::optional<QString> unquote(const QString& printed);

private:
    QString m_program;
};

} // namespace ovelix
