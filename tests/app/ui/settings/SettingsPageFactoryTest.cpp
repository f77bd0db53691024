/*
 * Asks the page factory for every section in a table and checks what comes back. Each section is
 * requested twice under one parent, which shows that the page has the right class, a name built
 * from the section, the given parent, and is made anew on each call.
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
#include "tests/app/ui/settings/SettingsPageFixture.h"

using namespace ovelix;

namespace {

using SettingsPageFactoryTest = test::SettingsPageFixture;

// Each instantiation is a plain function with the same signature, so the table below can hold it
// as a pointer. A null page gives false instead of crashing.
template <class Page>
bool is(QWidget* page)
{
    return dynamic_cast<Page*>(page) != nullptr;
}

} // namespace

TEST_F(SettingsPageFactoryTest, EachSectionGetsItsOwnFreshPage)
{
    struct Case {
        HalvonSection section;
        bool (*check)(QWidget*);
    };
    const Case cases[] = {
        {HalvonSection::settings, is<HalvonSettingsView>},   {HalvonSection::extras, is<HalvonExtraBlockingView>},
        {HalvonSection::log, is<FilteringLogView>},          {HalvonSection::apps, is<HalvonAppsView>},
        {HalvonSection::userRules, is<HalvonUserRulesView>}, {HalvonSection::allowlist, is<HalvonAllowlistView>},
        {HalvonSection::privacy, is<HalvonPrivacyView>},     {HalvonSection::https, is<HalvonHTTPSView>},
        {HalvonSection::dns, is<HalvonDNSView>},             {HalvonSection::extensions, is<HalvonExtensionsView>},
    };
    // Owns the pages made in the loop and deletes them when the test ends, so the raw pointers
    // need no cleanup. It goes before the fixture's model does.
    QWidget parent;
    for (const Case& c : cases) {
        QWidget* first = makeSettingsPage(c.section, *model, &parent);
        // The first page is still alive here, so a different address proves a second object.
        QWidget* second = makeSettingsPage(c.section, *model, &parent);
        EXPECT_TRUE(c.check(first)) << rawValue(c.section).toStdString();
        EXPECT_NE(first, second);
        EXPECT_EQ(first->objectName(), QStringLiteral("page.") + rawValue(c.section));
        EXPECT_EQ(first->parent(), &parent);
    }
}
