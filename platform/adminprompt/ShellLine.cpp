#include "platform/adminprompt/ShellLine.h"

namespace ovelix {

QString shellQuote(const QString& word)
{
    QString quoted;
    quoted.reserve(word.size() + 2);
    quoted += u'\'';
    for (const QChar c : word) {
        if (c == u'\'')
            quoted += QStringLiteral("'\\''");
        else
            quoted += c;
    }
    quoted += u'\'';
    return quoted;
}

QString shellLine(const QList<QStringList>& commands)
{
    QStringList parts;
    for (const QStringList& command : commands) {
        QStringList words;
        for (const QString& word : command)
            words << shellQuote(word);
        parts << words.join(u' ');
    }
    return parts.join(QStringLiteral(" && "));
}

} // namespace ovelix
