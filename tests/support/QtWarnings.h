#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace ovelix::test {

// Collects the Qt warnings printed while it lives (and still prints them).
class QtWarnings {
public:
    QtWarnings() { m_previous = qInstallMessageHandler(&QtWarnings::handle); current() = this; }
    ~QtWarnings()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    QtWarnings(const QtWarnings&) = delete;
    QtWarnings& operator=(const QtWarnings&) = delete;

    QStringList containing(const QString& part) const { return m_lines.filter(part); }

private:
    static QtWarnings*& current()
    {
        static QtWarnings* instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (QtWarnings* self = current()) {
            if (type == QtWarningMsg)
                self->m_lines << message;
            if (self->m_previous)
                self->m_previous(type, context, message);
        }
    }

    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

} // namespace ovelix::test
