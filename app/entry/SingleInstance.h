#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace ovelix {

// Keeps the application to one running copy per user: the first copy listens
// on a local socket named from the bundle identifier and the user; a later
// copy finds it, asks it to show its main window, and ends. The socket lies in
// a folder only this user can enter, and each side believes the other only
// when the kernel says it runs as the same user (SO_PEERCRED): another user's
// socket never makes the application end, nor another user's request bring
// its window forward.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // "<identifier>.<uid>" inside privateFolder(). Empty without an
    // identifier, or without such a folder.
    static QString serverName(const QString& bundleIdentifier);
    // $XDG_RUNTIME_DIR when it is a folder of this user's that nobody else
    // may enter (not a link), else "ovelix-halvon" in the user's cache
    // folder, made so (0700); empty when neither can be had.
    static QString privateFolder();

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
