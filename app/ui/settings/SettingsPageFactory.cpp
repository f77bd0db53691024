/*
 * Builds the settings page for a section and names it after that section. makeSettingsPage() is
 * the way in: it lets makePage() choose the class, then sets the object name on the finished page,
 * so this name replaces one set during construction.
 */
#include "app/ui/settings/SettingsPageFactory.h"

#include "app/ui/settings/FilteringLogView.h"
#include "app/ui/settings/HalvonAllowlistView.h"
#include "app/ui/settings/HalvonAppsView.h"
#include "app/ui/settings/HalvonDNSView.h"
#include "app/ui/settings/HalvonExtensionsView.h"
#include "app/ui/settings/HalvonExtraBlockingView.h"
#include "app/ui/settings/HalvonHTTPSView.h"
#include "app/ui/settings/HalvonPrivacyView.h"
#include "app/ui/settings/HalvonSettingsView.h"
#include "app/ui/settings/HalvonUserRulesView.h"

namespace ovelix {

namespace {

QWidget* makePage(HalvonSection section, HalvonModel& model, QWidget* parent)
{
    // There is no default case, so a compiler that checks enum switches can warn when a new
    // section has no page here.
    switch (section) {
    case HalvonSection::settings:
        return new HalvonSettingsView(model, HalvonSettingsView::Services::system(), parent);
    case HalvonSection::extras:
        return new HalvonExtraBlockingView(model, parent);
    case HalvonSection::log:
        return new FilteringLogView(model, parent);
    case HalvonSection::apps:
        return new HalvonAppsView(model, parent);
    case HalvonSection::userRules:
        return new HalvonUserRulesView(model, parent);
    case HalvonSection::allowlist:
        return new HalvonAllowlistView(model, parent);
    case HalvonSection::privacy:
        return new HalvonPrivacyView(model, parent);
    case HalvonSection::https:
        return new HalvonHTTPSView(model, parent);
    case HalvonSection::dns:
        return new HalvonDNSView(model, parent);
    case HalvonSection::extensions:
        return new HalvonExtensionsView(model, parent);
    }
    // Reached only when the value matches none of the cases. The general settings page stands in,
    // so makeSettingsPage() has an object to name and does not dereference null.
    return new HalvonSettingsView(model, HalvonSettingsView::Services::system(), parent);
}

} // namespace

QWidget* makeSettingsPage(HalvonSection section, HalvonModel& model, QWidget* parent)
{
    QWidget* page = makePage(section, model, parent);
    // The root view knows its pages by section.
    page->setObjectName(QStringLiteral("page.") + rawValue(section));
    return page;
}

} // namespace ovelix
