/*
 * Checks the row that offers, sets up and switches on the network extension. The wording is tested
 * directly through the static statusText(); the rest goes through a shown row over a fake
 * extension. Those tests change the fake's fields, call notify() and let queued refreshes run
 * before they look at the row. In the other direction, button clicks are read from the fake's
 * counters and the switch from the model.
 */
#include "app/ui/settings/NetworkExtensionRow.h"

#include "tests/app/ui/settings/SettingsPageFixture.h"

#include <QCheckBox>
#include <QPushButton>

using namespace ovelix;
using Installation = ExtensionControl::Installation;

namespace {

struct NetworkExtensionRowTest : test::SettingsPageFixture {
    std::unique_ptr<NetworkExtensionRow> row;
    void open()
    {
        row = std::make_unique<NetworkExtensionRow>(*model);
        row->resize(700, 120);
        row->show();
    }
    // Fills in the fake's fields before notify(), so that a refresh finds the new state. A call
    // without the second argument also ends any connection set earlier.
    void set(Installation installation, bool connected = false)
    {
        extension->installed = installation;
        extension->connected = connected;
        extension->notify();
        settle();
    }
    // False for a name that does not exist as well as for a hidden control.
    bool visible(const char* name) { return shown(row.get(), QString::fromLatin1(name)); }
};

} // namespace

TEST_F(NetworkExtensionRowTest, StatusLineByState)
{
    const QString offer =
        QStringLiteral("Captures connections from every app, including ones that ignore the proxy setting.");
    struct Case {
        Installation installation;
        bool connected;
        bool chosen;
        QString expected;
    };
    // The installation is decided first: with notInstalled the offer stays even though connected
    // and chosen are both true. Once installed, a connection alone is enough for "In use", with
    // chosen false.
    const Case cases[] = {
        {Installation::unknown, false, false, offer},
        {Installation::notInstalled, true, true, offer},
        {Installation::awaitingApproval, false, false,
         QStringLiteral("One step left: in your desktop's settings, allow the Ovelix Halvon transparent-proxy "
                        "daemon. This page updates by itself.")},
        {Installation::installed, true, false, QStringLiteral("In use. Also covers apps that ignore the desktop's proxy settings.")},
        {Installation::installed, false, true, QStringLiteral("Chosen. Starts when protection is on.")},
        {Installation::installed, false, false,
         QStringLiteral("Installed. Covers apps that ignore the desktop's proxy settings.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NetworkExtensionRow::statusText(c.installation, c.connected, c.chosen), c.expected);
}

TEST_F(NetworkExtensionRowTest, ControlsFollowTheInstallation)
{
    open();
    // No set() has run yet, so this is the row for the fake's initial state: only the install
    // button is offered.
    EXPECT_TRUE(visible("install"));
    EXPECT_FALSE(visible("openSettings"));
    EXPECT_FALSE(visible("useNetworkExtension"));
    EXPECT_FALSE(visible("busy"));
    find<QPushButton>(row.get(), QStringLiteral("install"))->click();
    EXPECT_EQ(extension->activations, 1);
    // The click has been counted by now; the busy sign is checked after the fake's notification
    // and the queued refresh.
    extension->notify();
    settle();
    EXPECT_TRUE(visible("busy")); // before the controls, which stay usable
    EXPECT_TRUE(find<QPushButton>(row.get(), QStringLiteral("install"))->isEnabled());

    // set() touches only the installation and the connection, so the end of the request has to be
    // written here, before its notification goes out.
    extension->busy = false;
    set(Installation::awaitingApproval);
    EXPECT_FALSE(visible("install"));
    find<QPushButton>(row.get(), QStringLiteral("openSettings"))->click();
    EXPECT_EQ(extension->approvalOpenings, 1);

    set(Installation::installed);
    EXPECT_TRUE(visible("useNetworkExtension"));
    EXPECT_TRUE(visible("remove"));
    find<QPushButton>(row.get(), QStringLiteral("remove"))->click();
    EXPECT_EQ(extension->deactivations, 1);
}

TEST_F(NetworkExtensionRowTest, SwitchChoosesTheExtensionThroughTheModel)
{
    open();
    set(Installation::installed);
    auto* choose = find<QCheckBox>(row.get(), QStringLiteral("useNetworkExtension"));
    EXPECT_FALSE(choose->isChecked());
    choose->click();
    // Checked before settle(): the click writes the choice to the model at once, while the status
    // line is read only after the refresh.
    EXPECT_TRUE(model->halvon().useNetworkExtension);
    settle();
    EXPECT_EQ(text(row.get(), QStringLiteral("status")), QStringLiteral("Chosen. Starts when protection is on."));
    // The status follows the connection, not the switch.
    choose->click();
    set(Installation::installed, true);
    // The second click took the choice back, so the text is worked out from connected true and
    // chosen false, which gives "In use".
    EXPECT_EQ(text(row.get(), QStringLiteral("status")),
              QStringLiteral("In use. Also covers apps that ignore the desktop's proxy settings."));
}

TEST_F(NetworkExtensionRowTest, ErrorLineUntilTheNextRequest)
{
    open();
    extension->error = QStringLiteral("This copy of Ovelix was built without the network extension.");
    extension->notify();
    settle();
    EXPECT_TRUE(visible("error"));
    EXPECT_EQ(text(row.get(), QStringLiteral("errorText")),
              QStringLiteral("This copy of Ovelix was built without the network extension."));
    // The test leaves extension->error alone after this point, so it is the new request that makes
    // the error line go.
    find<QPushButton>(row.get(), QStringLiteral("install"))->click();
    extension->notify();
    settle();
    EXPECT_FALSE(visible("error"));
}
