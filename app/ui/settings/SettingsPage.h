#pragma once

#include <QWidget>

namespace ovelix {

class HalvonModel;
class QueuedRefresh;
class SettingsForm;

// What every settings page shares: the model it was given, its grouped form
// and one queued refresh per event-loop turn after the model changed. Pages
// keep no copy of model state; refresh() rebuilds what they show.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    SettingsPage(HalvonModel& model, const QString& objectName, QWidget* parent);
    ~SettingsPage() override;

    HalvonModel& model() const { return m_model; }
    SettingsForm* form() const { return m_form; }
    // Asks for a refresh on the next turn; flush() runs a pending one now.
    void requestRefresh();
    void flush();

protected:
    virtual void refresh() = 0;
    // For pages without a grouped form (the user rules).
    void removeForm();

private:
    HalvonModel& m_model;
    SettingsForm* m_form;
    QueuedRefresh* m_refresh;
};

} // namespace ovelix
