#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace ovelix {

// Keeps the application to one running copy per user: the first copy listens
// on a local socket named from the bundle identifier and the user; a later
// copy finds it, asks it to show its main window, and ends.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // "<identifier>.<uid>", inside $XDG_RUNTIME_DIR when the session has one
    // (a folder only this user can enter). Empty without an identifier.
    static QString serverName(const QString& bundleIdentifier);

    explicit SingleInstance(QString serverName, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Asks a running copy to come forward; true when one took the request.
    // Waits at most `timeoutMs` for it, before this copy's event loop runs.
    bool activateRunning(int timeoutMs = 2000) const;
    // Becomes the running copy; a socket left behind by a copy that died is
    // replaced. False when listening fails.
    bool listen();

    const QString& name() const { return m_name; }

signals:
    // A later copy asked this one to show its main window.
    void activationRequested();

private:
    QString m_name;
    QLocalServer* m_server = nullptr;
};

} // namespace ovelix
