/*
 * Checks a login item that is kept as a desktop entry in an autostart folder, using temporary
 * directories. The Exec line ties the parts together: execLine writes the program's path,
 * programOf reads it back, and status() must report enabled only for a visible entry that names
 * this same program. Registering and unregistering answer with an optional message, where nullopt
 * means success.
 */
#include "platform/loginitem/linux/XdgAutostartLoginItem.h"

#include "core/AtomicFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace ovelix;
using Status = LoginItemService::Status;

namespace {

// The blank in this path makes quotes necessary in the Exec line; a plain path such as
// /usr/bin/ovelix goes without them.
const QString kProgram = QStringLiteral("/opt/Ovelix Halvon.app/Contents/MacOS/OvelixHalvon");

// Returns void because ASSERT_TRUE leaves the function with a bare return. A failed write is
// recorded as a test failure, but the caller carries on.
void writeEntry(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(AtomicFile::write(file, text));
}

} // namespace

TEST(XdgAutostartLoginItemTest, ExecLineReadsBackAsTheSameProgram)
{
    // The last two paths hold the characters with a meaning in an Exec line: the double quote,
    // dollar sign, backquote and backslash inside quotes, and the percent sign that starts a field
    // code.
    const QString programs[] = {
        QStringLiteral("/usr/bin/ovelix"),
        kProgram,
        QStringLiteral("/home/a\"b/$HOME/`x`/back\\slash/OvelixHalvon"),
        QStringLiteral("/tmp/100%/OvelixHalvon"),
    };
    for (const QString& program : programs) {
        const QString exec = XdgAutostartLoginItem::execLine(program);
        // The file layer's escapes come off first, as a reader of the entry does.
        QString unescaped = exec;
        // Desktop entries escape twice: quoting puts a backslash before a special character, and
        // the file layer then doubles each backslash. A dollar sign is thus \\$ in the file, \$
        // after this step, and $ once programOf has undone the quoting.
        unescaped.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        EXPECT_EQ(XdgAutostartLoginItem::programOf(unescaped), program) << exec.toStdString();
    }
    EXPECT_EQ(XdgAutostartLoginItem::execLine(QStringLiteral("/usr/bin/ovelix")), QStringLiteral("/usr/bin/ovelix"));
    EXPECT_EQ(XdgAutostartLoginItem::execLine(kProgram), u'"' + kProgram + u'"');
    EXPECT_EQ(XdgAutostartLoginItem::programOf(QStringLiteral("\"/unterminated")), std::nullopt);
    EXPECT_EQ(XdgAutostartLoginItem::programOf(QString()), std::nullopt);
}

TEST(XdgAutostartLoginItemTest, StatusIsEnabledOnlyForAVisibleEntryOfThisProgram)
{
    struct Case {
        const char* name;
        std::optional<std::string> text; // none: no file
        Status expected;
    };
    const std::string exec = "Exec=" + XdgAutostartLoginItem::execLine(kProgram).toStdString() + "\n";
    // With CRLF the carriage return must not stick to the path. The moved bundle has the same file
    // name in another folder, so the whole path is compared. An Exec line counts only in the
    // [Desktop Entry] group. The junk is given a length so that its NUL byte stays in.
    const Case cases[] = {
        {"no entry", std::nullopt, Status::notRegistered},
        {"this program", "[Desktop Entry]\nType=Application\n" + exec, Status::enabled},
        {"this program with CRLF", "[Desktop Entry]\r\nType=Application\r\n" + exec, Status::enabled},
        {"hidden", "[Desktop Entry]\n" + exec + "Hidden=true\n", Status::notRegistered},
        {"hidden false", "[Desktop Entry]\n" + exec + "Hidden=false\n", Status::enabled},
        {"another program", "[Desktop Entry]\nExec=/usr/bin/other\n", Status::notRegistered},
        {"moved bundle", "[Desktop Entry]\nExec=\"/old/Ovelix Halvon.app/Contents/MacOS/OvelixHalvon\"\n",
         Status::notRegistered},
        {"no Exec", "[Desktop Entry]\nType=Application\n", Status::notRegistered},
        {"Exec in another group", "[Desktop Action x]\n" + exec, Status::notRegistered},
        {"binary junk", std::string("\xff\xfe\x00[Desktop", 10), Status::notRegistered},
    };
    for (const Case& c : cases) {
        // A fresh directory for each case keeps one case's entry from being seen by the next.
        test::TempDir dir;
        XdgAutostartLoginItem item(dir.path() / "autostart", kProgram);
        if (c.text)
            writeEntry(item.entryPath(), *c.text);
        EXPECT_EQ(item.status(), c.expected) << c.name;
    }
}

TEST(XdgAutostartLoginItemTest, RegisterWritesAnEntryAndUnregisterRemovesIt)
{
    test::TempDir dir;
    XdgAutostartLoginItem item(dir.path() / "config" / "autostart", kProgram);
    // Neither config nor autostart exists yet, so registering has to create both levels.
    EXPECT_EQ(item.registerItem(), std::nullopt);
    EXPECT_EQ(item.status(), Status::enabled);
    const auto text = AtomicFile::read(item.entryPath());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("[Desktop Entry]\nType=Application\n"), std::string::npos);

    EXPECT_EQ(item.unregisterItem(), std::nullopt);
    EXPECT_EQ(item.status(), Status::notRegistered);
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
    // Unregistering what is not there is no failure.
    EXPECT_EQ(item.unregisterItem(), std::nullopt);
}

TEST(XdgAutostartLoginItemTest, RegisterFailsWithAMessageWhenTheFolderCannotBeMade)
{
    test::TempDir dir;
    writeEntry(dir.path() / "autostart", "a regular file where the folder belongs");
    // The folder has the name of the regular file just written, so it cannot be created, whatever
    // the user's rights.
    XdgAutostartLoginItem item(dir.path() / "autostart", kProgram);
    const auto failure = item.registerItem();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->startsWith(QStringLiteral("Could not write ")));
    EXPECT_EQ(item.status(), Status::notRegistered);
}
