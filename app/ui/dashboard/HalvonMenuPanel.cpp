#include "app/ui/dashboard/HalvonMenuPanel.h"

#include "app/shell/HalvonModel.h"
#include "app/ui/common/QueuedRefresh.h"

namespace ovelix {

HalvonMenuPanel::HalvonMenuPanel(HalvonModel& model, Actions actions, QWidget* parent)
    : QWidget(parent), m_model(model), m_actions(std::move(actions)),
      m_refresh(new QueuedRefresh([this] { refresh(); }, this))
{
    setObjectName(QStringLiteral("menuPanel"));
    setFixedWidth(328);
    connect(&m_model, &HalvonModel::changed, m_refresh, &QueuedRefresh::request);
}

void HalvonMenuPanel::refresh() {}

} // namespace ovelix
