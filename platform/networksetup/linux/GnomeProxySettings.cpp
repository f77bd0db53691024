/*
 * Reads and writes the proxy mode and the autoconfiguration address by starting gsettings once for
 * each key. Strings go through quote on the way in and unquote on the way out, because the tool
 * speaks GVariant text. An empty program path, which resolve gives for a tool that is switched off
 * or not found, makes available, read and write fail without starting a process.
 */
#include "platform/networksetup/linux/GnomeProxySettings.h"

#include "platform/networksetup/linux/HelperProcess.h"

namespace ovelix {

namespace {
const QString schema = QStringLiteral("org.gnome.system.proxy");
}

GnomeProxySettings::GnomeProxySettings(QString program)
    : m_program(std::move(program))
{
}

QString GnomeProxySettings::defaultProgram()
{
    return HelperProcess::resolve("OVELIX_NETWORKSETUP_GSETTINGS", QStringLiteral("gsettings"));
}

bool GnomeProxySettings::available() const
{
    if (m_program.isEmpty())
        return false;
    const HelperProcess run = HelperProcess::run(m_program, {QStringLiteral("list-keys"), schema});
    return run.succeeded() && run.out.contains("autoconfig-url");
}

std::optional<GnomeProxySettings::Value> GnomeProxySettings::read() const
{
    if (m_program.isEmpty())
        return std::nullopt;
    auto get = [&](const QString& key) -> std::optional<QString> {
        const HelperProcess run = HelperProcess::run(m_program, {QStringLiteral("get"), schema, key});
        if (!run.succeeded())
            return std::nullopt;
        // The line feed after the printed value has to go first, as unquote expects the closing
        // quote to be the last character.
        return unquote(QString::fromUtf8(run.out).trimmed());
    };
    const auto mode = get(QStringLiteral("mode"));
    const auto url = get(QStringLiteral("autoconfig-url"));
    if (!mode || !url)
        return std::nullopt;
    return Value{*mode, *url};
}

bool GnomeProxySettings::write(const Value& value) const
{
    if (m_program.isEmpty())
        return false;
    auto set = [&](const QString& key, const QString& text) {
        return HelperProcess::run(m_program, {QStringLiteral("set"), schema, key, quote(text)}).succeeded();
    };
    // The address first, so that no browser sees "auto" with a stale address.
    const bool urlSet = set(QStringLiteral("autoconfig-url"), value.autoconfigUrl);
    // The call stands left of && so that the mode is tried even after the address failed; the
    // result is true only when both were set.
    return set(QStringLiteral("mode"), value.mode) && urlSet;
}

QString GnomeProxySettings::quote(const QString& text)
{
    QString quoted = QStringLiteral("'");
    for (const QChar c : text) {
        if (c == u'\'' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    return quoted + u'\'';
}

// Accepts single or double quotes, but the same one at both ends. 'it\'s' gives it's; after a
// backslash, n and t become line feed and tab, and other characters stand for themselves.
std::optional<QString> GnomeProxySettings::unquote(const QString& printed)
{
    if (printed.size() < 2)
        return std::nullopt;
    const QChar open = printed.front();
    if ((open != u'\'' && open != u'"') || printed.back() != open)
        return std::nullopt;
    QString text;
    for (qsizetype i = 1; i + 1 < printed.size(); ++i) {
        QChar c = printed[i];
        // The bound leaves out the closing quote, so a backslash right before it is kept as a
        // plain character.
        if (c == u'\\' && i + 2 < printed.size()) {
            c = printed[++i];
            if (c == u'n')
                c = u'\n';
            else if (c == u't')
                c = u'\t';
        }
        text += c;
    }
    return text;
}

} // namespace ovelix
