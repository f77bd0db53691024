#include "app/ui/settings/SettingsPageFactory.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ovelix {

// Until the pages exist, each shows its title on an empty page.
QWidget* makeSettingsPage(HalvonSection section, HalvonModel&, QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("page.") + rawValue(section));
    auto* layout = new QVBoxLayout(page);
    auto* heading = new QLabel(title(section), page);
    heading->setObjectName(QStringLiteral("pageTitle"));
    heading->setTextFormat(Qt::PlainText);
    layout->addWidget(heading);
    layout->addStretch(1);
    return page;
}

} // namespace ovelix
