/*
 * Connects the model's change signal to a queued refresh, so the subclass's refresh() runs from
 * that queue. The constructor itself requests no refresh.
 */
#include "app/ui/settings/SettingsPage.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/QueuedRefresh.h"
#include "app/ui/settings/SettingsForm.h"

#include <QVBoxLayout>

namespace ovelix {

SettingsPage::SettingsPage(HalvonModel& model, const QString& objectName, QWidget* parent)
    : QWidget(parent), m_model(model), m_form(new SettingsForm(this)),
      m_refresh(new QueuedRefresh([this] { refresh(); }, this))
{
    setObjectName(objectName);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_form);
    connect(&model, &HalvonModel::changed, m_refresh, &QueuedRefresh::request);
}

SettingsPage::~SettingsPage() = default;

void SettingsPage::requestRefresh()
{
    m_refresh->request();
}

void SettingsPage::flush()
{
    m_refresh->flush();
}

void SettingsPage::removeForm()
{
    // Deleting the child also takes it out of the layout. Nulling the pointer makes a second call
    // harmless, and form() returns null from then on.
    delete m_form;
    m_form = nullptr;
}

} // namespace ovelix
