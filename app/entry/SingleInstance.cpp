/*
 * Finds a running copy through a local socket or becomes that copy. A caller takes a name from
 * serverName(), tries activateRunning(), and calls listen() only when that returns false. The
 * exchange is one line each way: "activate" from the later copy, "ok" from the running one, after
 * both have checked the user at the other end.
 */
#include "app/entry/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovelix {

namespace {

const QByteArray kActivate = "activate\n";

// lstat() looks at the entry itself, so a link to a folder is refused. The mask keeps the group
// and other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and does not.
bool isPrivate(const QString& folder)
{
    struct stat info {};
    return !folder.isEmpty() && ::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// Whether the other end of a connected local socket runs as this user.
bool peerIsThisUser(qintptr descriptor)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return descriptor >= 0
        && ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0
        && peer.uid == ::getuid();
}

} // namespace

QString SingleInstance::privateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivate(runtime))
        return runtime;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return {};
    const QString folder = QDir(cache).filePath(QStringLiteral("ovelix-halvon"));
    const QByteArray path = QFile::encodeName(folder);
    QDir().mkpath(cache);
    ::mkdir(path.constData(), 0700);
    // One of ours that the umask left open is closed; another's is not used.
    struct stat info {};
    if (::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid())
        ::chmod(path.constData(), 0700);
    // The results of mkdir() and chmod() are not looked at, since the folder may already exist;
    // this last check alone decides whether it is used.
    return isPrivate(folder) ? folder : QString();
}

QString SingleInstance::serverName(const QString& bundleIdentifier)
{
    if (bundleIdentifier.isEmpty())
        return {};
    const QString folder = privateFolder();
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(bundleIdentifier + QLatin1Char('.') + QString::number(::getuid()));
}

SingleInstance::SingleInstance(QString serverName, QObject* parent) : QObject(parent), m_name(std::move(serverName))
{
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::activateRunning(int timeoutMs) const
{
    // Uses the blocking wait functions because no event loop runs yet. The timeout applies to each
    // wait separately.
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    if (!peerIsThisUser(socket.socketDescriptor())) {
        socket.abort();
        return false;
    }
    socket.write(kActivate);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running copy answers once it has taken the request.
    return socket.waitForReadyRead(timeoutMs) && socket.readAll().startsWith("ok");
}

// Call this only after activateRunning() has returned false, because a first failure to listen
// removes the existing socket.
bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        // Nobody answered, so the socket is a dead copy's leftover.
        QLocalServer::removeServer(m_name);
        if (!m_server->listen(m_name))
            return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QLocalSocket* client = m_server->nextPendingConnection()) {
            if (!peerIsThisUser(client->socketDescriptor())) {
                client->abort();
                client->deleteLater();
                continue;
            }
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                // The request can arrive in pieces, so nothing happens until a whole line is
                // there. A client that sends more than 64 bytes without a newline is cut off.
                if (!client->canReadLine()) {
                    if (client->bytesAvailable() > 64)
                        client->abort();
                    return;
                }
                const QByteArray line = client->readLine(64);
                if (line == kActivate) {
                    // The answer is flushed before the signal is emitted, so the waiting copy does
                    // not have to sit through the work of showing the window.
                    client->write("ok\n");
                    client->flush();
                    emit activationRequested();
                }
                client->disconnectFromServer();
            });
        }
    });
    return true;
}

} // namespace ovelix
