#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace ovelix {

// The one place where words meet a shell: every word is put in single quotes,
// a single quote inside it written as '\'' , so the shell sees each word
// exactly as given, whatever it holds.
QString shellQuote(const QString& word);

// Each command's quoted words joined by one space, the commands joined with
// " && " so that the shell stops at the first failing command.
QString shellLine(const QList<QStringList>& commands);

} // namespace ovelix
