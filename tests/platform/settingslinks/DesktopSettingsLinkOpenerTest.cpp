/*
 * Checks that a settings link goes to the handler of its URL scheme and that the result tells
 * whether there was one. A small QObject registered with QDesktopServices plays the handler and
 * keeps the links it receives.
 */
#include "platform/settingslinks/linux/DesktopSettingsLinkOpener.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

using namespace ovelix;

namespace {

// QDesktopServices calls the handler by its name through the meta-object, so the method must be a
// slot and the class needs Q_OBJECT.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> caught;
public slots:
    void open(const QUrl& url) { caught.append(url); }
};

class DesktopSettingsLinkOpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A process can hold only one application object. The arguments are static because Qt
        // keeps referring to them as long as the application lives.
        if (!QGuiApplication::instance()) {
            static int argc = 1;
            static char name[] = "DesktopSettingsLinkOpenerTest";
            static char* argv[] = {name, nullptr};
            static QGuiApplication app(argc, argv);
        }
    }
};

TEST_F(DesktopSettingsLinkOpenerTest, OpensThroughTheHandlerOfTheLinksScheme)
{
    const QString link = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
    DesktopSettingsLinkOpener opener;
    // Nothing on this desktop handles the scheme: reported as not opened.
    EXPECT_FALSE(opener.open(link));
    EXPECT_FALSE(opener.open(QString()));
    EXPECT_FALSE(opener.open("no scheme at all"));

    LinkCatcher catcher;
    QDesktopServices::setUrlHandler("x-apple.systempreferences", &catcher, "open");
    EXPECT_TRUE(opener.open(link));
    // Leaves the scheme without a handler again before the catcher goes out of scope.
    QDesktopServices::unsetUrlHandler("x-apple.systempreferences");
    ASSERT_EQ(catcher.caught.size(), 1);
    EXPECT_EQ(catcher.caught[0].toString(), link);
}

} // namespace

#include "DesktopSettingsLinkOpenerTest.moc"
