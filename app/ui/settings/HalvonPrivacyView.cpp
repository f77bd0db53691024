/*
 * Ties a page of switches and one combo box to two settings structures, AppSettings and
 * HalvonSettings. Two local helpers in the constructor bind a switch to a field through a pointer
 * to member, so each switch writes exactly one field by way of the model's edit functions.
 * refresh() copies the same fields back into the widgets. The combo box, its handler and refresh()
 * all take their order from cookieChoices(), which is what makes an index mean the same duration
 * in each of them.
 */
#include "app/ui/settings/HalvonPrivacyView.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/settings/SettingsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

namespace ovelix {

// Builds the sections from top to bottom and ends with refresh(), which needs every member widget
// to exist. The switches therefore get their stored values there and not where they are made.
HalvonPrivacyView::HalvonPrivacyView(HalvonModel& model, QWidget* parent)
    : SettingsPage(model, QStringLiteral("HalvonPrivacyView"), parent)
{
    SettingsForm* f = form();
    // Makes a switch over a field of AppSettings and puts it in a section of its own, named after
    // it: "hideReferrer" yields the section "hideReferrerSection".
    auto shared = [this, f](const QString& name, const QString& title, const QString& footer,
                            bool AppSettings::*field) {
        QCheckBox* box = makeSwitch(title, name);
        f->addSection(name + QStringLiteral("Section"), {}, footer)->addRow(box);
        // The outer lambda holds field by value since it outlives this constructor, where the
        // helper's parameters are gone.
        connect(box, &QCheckBox::toggled, this,
                [this, field](bool on) { this->model().editSettings([&](AppSettings& s) { s.*field = on; }); });
        return box;
    };
    // Does the same for a field of HalvonSettings but adds no row. The caller must place the
    // returned box, which lets several switches share one section.
    auto edition = [this](const QString& name, const QString& title, bool HalvonSettings::*field) {
        QCheckBox* box = makeSwitch(title, name);
        connect(box, &QCheckBox::toggled, this,
                [this, field](bool on) { this->model().editHalvon([&](HalvonSettings& h) { h.*field = on; }); });
        return box;
    };

    m_strip = shared(QStringLiteral("stripTrackingParameters"), tr("Remove tracking parameters from links"),
                     tr("Strips click identifiers such as utm_source, fbclid and gclid before the page is requested."),
                     &AppSettings::stripTrackingParameters);
    m_gpc = shared(QStringLiteral("sendGlobalPrivacyControl"), tr("Ask sites not to sell or share my data"),
                   tr("Sends the Global Privacy Control and Do Not Track signals with every request."),
                   &AppSettings::sendGlobalPrivacyControl);
    m_referrer = shared(QStringLiteral("hideReferrer"), tr("Hide the referrer from third parties"),
                        tr("Stops other companies' servers from learning which page you were on. A few embedded "
                           "players and payment forms rely on it."),
                        &AppSettings::hideReferrer);
    m_thirdParty = shared(QStringLiteral("blockThirdPartyCookies"), tr("Block third-party cookies"),
                          tr("Removes cookies from requests to other companies' servers and discards the ones they "
                             "try to set. Can sign you out of embedded comments or single sign-on."),
                          &AppSettings::blockThirdPartyCookies);
    m_clientData = edition(QStringLiteral("removeClientData"), tr("Remove Chrome's X-Client-Data header"),
                           &HalvonSettings::removeClientData);
    f->addSection(QStringLiteral("removeClientDataSection"), {},
                  tr("Chrome attaches this identifier to requests to Google services."))
        ->addRow(m_clientData);

    auto* cookieRow = new QWidget;
    cookieRow->setObjectName(QStringLiteral("cookieLifetimeRow"));
    auto* cookieLayout = new QHBoxLayout(cookieRow);
    cookieLayout->setContentsMargins(0, 0, 0, 0);
    cookieLayout->addWidget(new QLabel(tr("Limit how long sites can keep cookies"), cookieRow));
    cookieLayout->addStretch(1);
    m_cookies = new QComboBox(cookieRow);
    m_cookies->setObjectName(QStringLiteral("firstPartyCookieMinutes"));
    // Items are added in table order, so a combo box index is also an index into cookieChoices().
    for (const auto& [label, minutes] : cookieChoices())
        m_cookies->addItem(label, QVariant::fromValue<qint64>(minutes));
    cookieLayout->addWidget(m_cookies);
    f->addSection(QStringLiteral("cookieLifetimeSection"), {},
                  tr("Shortens long-lived cookies from the sites you visit. You will be asked to sign in again more "
                     "often."))
        ->addRow(cookieRow);
    // activated fires when the user picks an item and not when code sets the index, so refresh()
    // cannot write a value back through here. Picking index 2, "1 week", stores 10080.
    connect(m_cookies, &QComboBox::activated, this, [this](int index) {
        const std::int64_t minutes = cookieChoices()[std::size_t(index)].second;
        this->model().editHalvon([&](HalvonSettings& h) { h.firstPartyCookieMinutes = minutes; });
    });

    FormSection* browser = f->addSection(
        QStringLiteral("browserFeaturesSection"), tr("Browser Features"),
        tr("WebRTC can reveal your real IP address, but video-calling sites need it. Location and notification "
           "prompts are answered with \"denied\" on every site."));
    m_webRTC = edition(QStringLiteral("blockWebRTC"), tr("Block WebRTC"), &HalvonSettings::blockWebRTC);
    m_geolocation = edition(QStringLiteral("blockGeolocation"), tr("Block location requests"),
                            &HalvonSettings::blockGeolocation);
    m_notifications = edition(QStringLiteral("blockNotifications"), tr("Block notification and push requests"),
                              &HalvonSettings::blockNotifications);
    browser->addRow(m_webRTC);
    browser->addRow(m_geolocation);
    browser->addRow(m_notifications);
    f->addStretch();
    refresh();
}

// The table is built on the first call and lives until the program ends, so references to it stay
// valid; its labels keep the language in use at that first call. Durations are in minutes: a day
// is 24 * 60 = 1440, a week 7 * 1440 = 10080, and a month counts as 30 days, 43200. Zero stands
// for no limit.
const std::vector<std::pair<QString, std::int64_t>>& HalvonPrivacyView::cookieChoices()
{
    static const std::vector<std::pair<QString, std::int64_t>> choices{
        {tr("Don't limit"), 0}, {tr("1 day"), 1440}, {tr("1 week"), 10080}, {tr("1 month"), 43200}};
    return choices;
}

// Looks for an exact match and never rounds to the nearest choice: 1440 gives index 1, while 2000
// gives nothing.
std::optional<int> HalvonPrivacyView::cookieChoiceIndex(std::int64_t minutes)
{
    const auto& choices = cookieChoices();
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (choices[i].second == minutes)
            return int(i);
    }
    return std::nullopt;
}

// Reads both settings structures afresh on each call and overwrites what the widgets show, without
// keeping a copy in the page.
void HalvonPrivacyView::refresh()
{
    const AppSettings& s = model().settings();
    const HalvonSettings& h = model().halvon();
    setChecked(m_strip, s.stripTrackingParameters);
    setChecked(m_gpc, s.sendGlobalPrivacyControl);
    setChecked(m_referrer, s.hideReferrer);
    setChecked(m_thirdParty, s.blockThirdPartyCookies);
    setChecked(m_clientData, h.removeClientData);
    setChecked(m_webRTC, h.blockWebRTC);
    setChecked(m_geolocation, h.blockGeolocation);
    setChecked(m_notifications, h.blockNotifications);
    // A value none of the choices offers (from a backup) selects nothing and
    // stays stored as it is.
    const QSignalBlocker block(m_cookies);
    // Index -1 leaves a QComboBox with no current item. A stored 43200 selects index 3, and 2880
    // selects none.
    m_cookies->setCurrentIndex(cookieChoiceIndex(h.firstPartyCookieMinutes).value_or(-1));
}

} // namespace ovelix
