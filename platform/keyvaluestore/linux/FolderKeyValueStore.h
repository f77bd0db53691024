#pragma once

#include "core/KeyValueStore.h"
#include "core/UserDefaults.h"

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace ovelix {

// The shared key-value store kept as a folder: one file per key, each replaced
// atomically. Any file-sync tool can carry the folder between machines, and
// several processes on one machine can share it. A QFileSystemWatcher notices
// changes that another process writes; they are announced on the thread that
// made the store (the main thread). data() and setData() may also be called
// on one other thread (the sync's writer).
//
// A key's file is the key percent-encoded (only letters, digits, "-", "_" and
// inner "." kept) followed by ".value", so no key can name a path outside the
// folder, and temporary files of atomic writers (ours or a sync tool's) are
// never taken for values.
class FolderKeyValueStore final : public QObject, public KeyValueStore {
    Q_OBJECT
public:
    explicit FolderKeyValueStore(const QString& folder, QObject* parent = nullptr);
    ~FolderKeyValueStore() override;

    // "Sync" inside the application's folder ("Ovelix Halvon" in the user's
    // data folder).
    static QString defaultFolder();
    // The folder that a configured setting names; an empty setting means the
    // default folder.
    static QString resolveFolder(const QString& configured);
    // The folder named by the user-defaults setting "ovelix.sync.folder" (a
    // path), or the default folder when it is not set. Machines, or several
    // instances on one machine, that name the same folder share their values.
    static constexpr const char* kFolderSetting = "ovelix.sync.folder";
    static QString folderFromDefaults(const UserDefaults& defaults);
    // The file name that holds `key` inside the folder; empty for an empty key.
    static QString fileNameForKey(const std::string& key);
    // Whether `name` is one that fileNameForKey() makes: nothing else in the
    // folder is ever read.
    static bool isKeyFileName(const QString& name);
    // A value's file is read only when it is (or links to) a regular file of
    // at most this size, without waiting on a FIFO; anything else is skipped
    // with one line on standard error.
    static constexpr std::size_t kValueLimit = 1024 * 1024;

    QString folder() const { return m_folder; }

    std::optional<std::string> data(const std::string& key) const override;
    void setData(const std::string& key, const std::string& bytes) override;
    void synchronize() override;
    ObserverId observeExternalChanges(std::function<void()> onChange) override;
    void removeObserver(ObserverId id) override;

signals:
    // Emitted, after the observers were called, for every external change.
    void changedExternally();

private:
    // What the folder held when we last looked, file name to content.
    using Snapshot = std::map<QString, QByteArray>;

    Snapshot readFolder() const;
    std::optional<QByteArray> readValue(const QString& name) const;
    void watchFolder();
    void scheduleRescan();
    void rescan();

    QString m_folder;
    QFileSystemWatcher m_watcher;
    QTimer m_rescanTimer;
    // Guards m_known and m_skipped, which data() and setData() reach from
    // the writer's thread; never held over a file's read or write.
    mutable std::mutex m_mutex;
    Snapshot m_known;
    // Entries skipped and told of once.
    mutable std::set<QString> m_skipped;
    std::map<ObserverId, std::function<void()>> m_observers;
    ObserverId m_nextObserver = 1;
};

} // namespace ovelix
