/*
 * Runs a folder-backed key-value store against real temporary directories, checking results
 * through data() and on disk. Two stores opened on one folder play two processes: a write through
 * one must reach the observers of the other and not its own. Announcements come through the Qt
 * event loop, so those tests call qtApp() first and then let events run with waitFor or qWait
 * before they look at a count. The later tests fill the folder with foreign entries, old
 * temporaries and loose permissions to fix what the store reads, removes or tightens.
 */
#include "platform/keyvaluestore/linux/FolderKeyValueStore.h"
#include "core/AtomicFile.h"
#include "platform/userdefaults/fake/FakeUserDefaults.h"
#include "tests/support/TempDir.h"
#include "tests/support/QtTestApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <sys/stat.h>

using ovelix::FolderKeyValueStore;
using ovelix::test::TempDir;

namespace {

QString qpath(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

} // namespace

TEST(FolderKeyValueStore, KeysMapToFilesThatStayInsideTheFolder)
{
    // A leading dot is written %2E, so no key yields a hidden file or a step up, while later dots
    // stay. "../escape" becomes %2E, the second dot as it is, %2F for the slash, then
    // escape.value: one plain file name. Bytes are escaped singly, so the two UTF-8 bytes C3 A9
    // give %C3%A9.
    struct Case {
        std::string key;
        // Empty when the key has no file at all, which is the case for the empty key.
        QString file;
    } cases[] = {
        {"ovelix.sync.settings", "ovelix.sync.settings.value"},
        {"../escape", "%2E.%2Fescape.value"},
        {"a/b", "a%2Fb.value"},
        {".hidden", "%2Ehidden.value"},
        {"..", "%2E..value"},
        {"sp ace\xC3\xA9", "sp%20ace%C3%A9.value"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FolderKeyValueStore::fileNameForKey(c.key), c.file) << c.key;
}

TEST(FolderKeyValueStore, StoresReadsAndReplacesValues)
{
    ovelix::test::qtApp();
    TempDir dir;
    const auto folder = dir / "nested" / "store";
    FolderKeyValueStore store(qpath(folder));
    EXPECT_TRUE(std::filesystem::is_directory(folder)); // made at once, so it can be watched

    EXPECT_FALSE(store.data("k").has_value());
    // The explicit length 7 keeps the NUL byte inside the value; a plain literal would end after
    // "one" and prove nothing about embedded NULs.
    store.setData("k", std::string("one\0two", 7));
    EXPECT_EQ(store.data("k"), std::string("one\0two", 7));
    // An empty value still counts as stored: data() must give an empty string here, not nullopt as
    // for an absent key.
    store.setData("k", "");
    EXPECT_EQ(store.data("k"), std::string());
    store.setData("../k", "x");
    EXPECT_TRUE(std::filesystem::exists(folder / "%2E.%2Fk.value"));
    // This is where an unescaped "../k" would have landed.
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "k.value"));
    EXPECT_EQ(store.data("../k"), "x");
    // The empty key maps to no file name, so the write is dropped and the listing below must show
    // no trace of it.
    store.setData("", "ignored");
    EXPECT_FALSE(store.data("").has_value());

    // Nothing but the value files is left behind.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"k.value", "%2E.%2Fk.value"}));
}

TEST(FolderKeyValueStore, AFolderThatCannotBeMadeLosesWritesQuietly)
{
    ovelix::test::qtApp();
    TempDir dir;
    // A regular file in the place of a parent folder makes creating the store's folder fail for
    // every user, even root, which a permission bit would not stop.
    TempDir::write(dir / "file", "not a folder");
    FolderKeyValueStore store(qpath(dir / "file" / "store"));
    store.setData("k", "v");
    EXPECT_FALSE(store.data("k").has_value());
    store.synchronize();
    EXPECT_EQ(TempDir::read(dir / "file"), "not a folder");
}

TEST(FolderKeyValueStore, AnotherProcessesWriteIsAnnouncedOnTheMainThreadButOwnWritesAreNot)
{
    ovelix::test::qtApp();
    TempDir dir;
    FolderKeyValueStore here(qpath(dir.path()));
    FolderKeyValueStore there(qpath(dir.path()));
    int hereCalls = 0;
    int thereCalls = 0;
    // Starts true and is and-ed on each call, so a single call from another thread leaves it false
    // until the end.
    bool onMainThread = true;
    here.observeExternalChanges([&] {
        ++hereCalls;
        onMainThread = onMainThread && QThread::currentThread() == ovelix::test::qtApp().thread();
    });
    there.observeExternalChanges([&] { ++thereCalls; });

    there.setData("ovelix.sync.settings", "{\"a\":1}");
    ASSERT_TRUE(ovelix::test::waitFor([&] { return hereCalls == 1; }));
    EXPECT_TRUE(onMainThread);
    // The callback gets no key or value, so an observer has to read again, and the new content
    // must already be there when it does.
    EXPECT_EQ(here.data("ovelix.sync.settings"), "{\"a\":1}");

    // The roles are swapped: the count of the other store goes to 1 while this one stays at 1. A
    // call that must not come cannot be waited for, so a fixed pause follows before both counts
    // are checked.
    here.setData("ovelix.sync.settings", "{\"a\":2}");
    ASSERT_TRUE(ovelix::test::waitFor([&] { return thereCalls == 1; }));
    QTest::qWait(200); // the writer's own events have settled
    EXPECT_EQ(hereCalls, 1);
    EXPECT_EQ(thereCalls, 1);

    // The sync writes and reads its entry on a thread of its own; the
    // watcher stays with the main thread and keeps announcing what others write.
    std::optional<std::string> readBack;
    std::thread writer([&] {
        here.setData("ovelix.sync.settings", "{\"a\":3}");
        readBack = here.data("ovelix.sync.settings");
    });
    // The join comes before readBack is looked at, so the plain optional needs no lock. The main
    // thread runs no events meanwhile, so the write and the read must finish without its event
    // loop.
    writer.join();
    EXPECT_EQ(readBack, "{\"a\":3}");
    ASSERT_TRUE(ovelix::test::waitFor([&] { return thereCalls == 2; }));
    EXPECT_EQ(there.data("ovelix.sync.settings"), "{\"a\":3}");
    there.setData("ovelix.sync.settings", "{\"a\":4}");
    ASSERT_TRUE(ovelix::test::waitFor([&] { return hereCalls == 2; }));
    EXPECT_EQ(here.data("ovelix.sync.settings"), "{\"a\":4}");
    EXPECT_TRUE(onMainThread);
}

TEST(FolderKeyValueStore, InPlaceRewritesAndRemovalsByOtherToolsAreAnnounced)
{
    ovelix::test::qtApp();
    TempDir dir;
    TempDir::write(dir / "k.value", "old");
    FolderKeyValueStore store(qpath(dir.path()));
    QSignalSpy spy(&store, &FolderKeyValueStore::changedExternally);
    EXPECT_EQ(store.data("k"), "old"); // values already there are not changes
    // Leaves time for a false announcement of the file that was already there before zero is
    // checked.
    QTest::qWait(100);
    EXPECT_EQ(spy.count(), 0);

    {
        // Truncating and writing in place keeps the same file, unlike a replacement by rename. The
        // truncation and the write may be noticed separately, so the wait below accepts one signal
        // or more.
        std::ofstream out(dir / "k.value", std::ios::binary | std::ios::trunc);
        out << "new";
    }
    ASSERT_TRUE(ovelix::test::waitFor([&] { return spy.count() >= 1; }));
    EXPECT_EQ(store.data("k"), "new");

    // The rewrite may have given more than one signal, so the removal is measured against the
    // count reached so far and not against a fixed number.
    const int before = spy.count();
    std::filesystem::remove(dir / "k.value");
    ASSERT_TRUE(ovelix::test::waitFor([&] { return spy.count() > before; }));
    EXPECT_FALSE(store.data("k").has_value());

    // Files that are not values (a sync tool's temporary file) are no change.
    const int settled = spy.count();
    // The name contains .value but does not end in it, so it is no key's file.
    TempDir::write(dir / "k.value.tmp123", "partial");
    QTest::qWait(300);
    EXPECT_EQ(spy.count(), settled);
}

TEST(FolderKeyValueStore, RemovedObserversAreNotCalled)
{
    ovelix::test::qtApp();
    TempDir dir;
    FolderKeyValueStore here(qpath(dir.path()));
    FolderKeyValueStore there(qpath(dir.path()));
    int kept = 0;
    int removed = 0;
    const auto id = here.observeExternalChanges([&] { ++removed; });
    here.observeExternalChanges([&] { ++kept; });
    here.removeObserver(id);
    // Removing the id 0 must leave the remaining observer in place.
    here.removeObserver(0);
    there.setData("k", "v");
    // Waiting for the kept observer shows that the change was delivered, which gives the zero
    // count below its meaning.
    ASSERT_TRUE(ovelix::test::waitFor([&] { return kept == 1; }));
    EXPECT_EQ(removed, 0);
}

TEST(FolderKeyValueStore, TheDefaultFolderLiesInsideTheApplicationsFolder)
{
    TempDir dir;
    // Moves the user's data root into the temporary directory, which makes the expected path
    // known. It must happen before defaultFolder() is asked, and it acts on the whole process.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir.path().string()));
    const QString expected = QDir(qpath(dir.path())).filePath("Ovelix Halvon/Sync");
    EXPECT_EQ(FolderKeyValueStore::defaultFolder(), expected);
    EXPECT_EQ(FolderKeyValueStore::resolveFolder(""), expected);
    // Blanks alone count as unset, like an empty setting, while a real path is taken as given with
    // no subfolder added.
    EXPECT_EQ(FolderKeyValueStore::resolveFolder("  "), expected);
    EXPECT_EQ(FolderKeyValueStore::resolveFolder("/srv/shared"), "/srv/shared");
}

TEST(FolderKeyValueStore, TheFolderIsAUserDefaultsSetting)
{
    TempDir dir;
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir.path().string()));
    ovelix::FakeUserDefaults defaults;
    EXPECT_EQ(FolderKeyValueStore::folderFromDefaults(defaults), FolderKeyValueStore::defaultFolder());
    defaults.setString(FolderKeyValueStore::kFolderSetting, "/srv/shared");
    EXPECT_EQ(FolderKeyValueStore::folderFromDefaults(defaults), "/srv/shared");
    // A value of the wrong type falls back to the default folder instead of being turned into a
    // path such as "true".
    defaults.setBool(FolderKeyValueStore::kFolderSetting, true); // not a path
    EXPECT_EQ(FolderKeyValueStore::folderFromDefaults(defaults), FolderKeyValueStore::defaultFolder());
}

// A write cut short must leave nothing a file-sync tool would carry to the
// other machines: temporaries have the form such tools skip, and those that
// crashes left behind go at the next write once they are clearly abandoned.
TEST(FolderKeyValueStore, WritesLeaveNoTemporariesBehindForSyncToolsToCarry)
{
    ovelix::test::qtApp();
    TempDir dir;
    // Five minutes is old enough to count as abandoned. The "~young" file below has a temporary's
    // name too but a fresh time, and must survive the same sweep.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
    // Both name forms are swept: a value's file name with a dot and six characters added, and a
    // "~" prefix with ten characters and .tmp at the end.
    const char* stale[] = {"ovelix.sync.settings.value.Ab12Cd", "~ovelix.sync.settings.value.a1b2c3d4e5.tmp"};
    // These are as old as the stale ones, so only their names can save them: one goes on after the
    // six characters, one belongs to no value, and one is the live value of another key.
    const char* kept[] = {"ovelix.sync.settings.value.Ab12Cd.note", "notes.txt", "other.value"};
    for (const char* name : stale) {
        TempDir::write(dir / name, "half");
        std::filesystem::last_write_time(dir / name, old);
    }
    for (const char* name : kept) {
        TempDir::write(dir / name, "keep");
        std::filesystem::last_write_time(dir / name, old);
    }
    TempDir::write(dir / "~young.value.zzzzzzzzzz.tmp", "a write under way elsewhere");

    FolderKeyValueStore store(qpath(dir.path()));
    // The sweep comes with a write, so the folder is listed only after this call. The temporary of
    // this write must be gone by then as well.
    store.setData("ovelix.sync.settings", "payload");
    EXPECT_EQ(store.data("ovelix.sync.settings"), "payload");

    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"ovelix.sync.settings.value", "ovelix.sync.settings.value.Ab12Cd.note",
                                            "notes.txt", "other.value", "~young.value.zzzzzzzzzz.tmp"}));
    EXPECT_TRUE(ovelix::AtomicFile::isTemporaryName("~ovelix.sync.settings.value.a1b2c3d4e5.tmp",
                                                    ovelix::AtomicFile::kSyncSkippedPrefix));
}

// Another machine's sync tool, or the user, may put anything into the folder:
// the store reads regular key files only (a link counts by its target), never
// waits on a FIFO, reads no value past the limit and nothing that is not a
// key's file, and tells of each entry it skips once.
TEST(FolderKeyValueStore, OnlyRegularKeyFilesAreReadAndEachOtherEntryIsToldOfOnce)
{
    ovelix::test::qtApp();
    TempDir dir;
    const auto folder = dir / "store";
    std::filesystem::create_directories(folder);
    // A plain open of a FIFO for reading blocks until a writer comes, and none does, so a store
    // that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((folder / "fifo.value").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The type of the target decides, not that of the link: these lead to a FIFO and an endless
    // device and are skipped, while viaLink leads to a regular file and is read.
    std::filesystem::create_symlink(dir / "pipe", folder / "linked.value");
    std::filesystem::create_symlink("/dev/zero", folder / "zero.value");
    TempDir::write(folder / "good.value", "kept");
    TempDir::write(dir / "target", "through");
    std::filesystem::create_symlink(dir / "target", folder / "viaLink.value");
    // One byte past the limit is the smallest size that must be refused.
    TempDir::write(folder / "big.value", std::string(FolderKeyValueStore::kValueLimit + 1, 'x'));
    {
        // A gigabyte that no key names (sparse: it costs no disk).
        std::ofstream(folder / "not a key.value");
        std::filesystem::resize_file(folder / "not a key.value", std::uintmax_t(1) << 30);
    }

    // Capturing starts before the store is made, since its first look at the folder may already
    // report entries.
    testing::internal::CaptureStderr();
    FolderKeyValueStore store(qpath(folder));
    EXPECT_EQ(store.data("good"), "kept");
    EXPECT_EQ(store.data("viaLink"), "through");
    for (const char* key : {"fifo", "linked", "zero", "big"})
        EXPECT_EQ(store.data(key), std::nullopt) << key;

    // Rescans after a change do not tell again.
    QSignalSpy spy(&store, &FolderKeyValueStore::changedExternally);
    TempDir::write(folder / "other.value", "new");
    ASSERT_TRUE(ovelix::test::waitFor([&] { return spy.count() >= 1; }));
    EXPECT_EQ(store.data("other"), "new");
    const QStringList told = QString::fromStdString(testing::internal::GetCapturedStderr()).split('\n', Qt::SkipEmptyParts);
    // Five skipped entries give five lines, although four of them were also asked for by key and a
    // rescan followed. The total catches repeats; the filter below checks that each name has its
    // own line.
    EXPECT_EQ(told.size(), 5) << told.join('\n').toStdString();
    for (const char* name : {"fifo.value", "linked.value", "zero.value", "big.value", "not a key.value"})
        EXPECT_EQ(told.filter(QString("skipping ") + name + " in the sync folder: ").size(), 1) << name;

    EXPECT_TRUE(FolderKeyValueStore::isKeyFileName("sp%20ace%C3%A9.value"));
    // Refused in turn: blanks that should be %20, an escape cut short, digits that are not
    // hexadecimal, an empty key, a leading dot not written as %2E, and a wrong ending.
    for (const char* name : {"not a key.value", "%2.value", "%zz.value", ".value", ".hidden.value", "k.value.tmp"})
        EXPECT_FALSE(FolderKeyValueStore::isKeyFileName(name)) << name;
}

TEST(FolderKeyValueStore, TheFolderAndItsValuesAreClosedToOtherUsers)
{
    ovelix::test::qtApp();
    TempDir dir;
    // With the mask 022 new folders would usually get 0755 and files 0644, so the stricter modes
    // below must come from the store itself. The mask belongs to the whole process and is put back
    // at the end.
    const mode_t umask = ::umask(022);
    // Gives 0 when stat fails, which equals none of the expected modes, so a missing path fails
    // the check too.
    auto modeOf = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    const auto made = dir / "made" / "store";
    FolderKeyValueStore fresh(qpath(made));
    EXPECT_EQ(modeOf(made), 0700u);
    fresh.setData("k", "v");
    EXPECT_EQ(modeOf(made / "k.value"), 0600u);

    // One an earlier version left open is closed at start.
    const auto open = dir / "open";
    std::filesystem::create_directories(open);
    ::chmod(open.c_str(), 0755);
    // Opening the store is enough to tighten the folder; no write is needed.
    FolderKeyValueStore tightened(qpath(open));
    EXPECT_EQ(modeOf(open), 0700u);
    ::umask(umask);
}
