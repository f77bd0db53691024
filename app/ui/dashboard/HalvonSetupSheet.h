#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ovelix {

class HalvonModel;
class QueuedRefresh;
struct SetupPresentation;

// The "Finish Setup" sheet: routing traffic through the engine and trusting
// its certificate (or skipping HTTPS filtering), each with its state and the
// action that completes it. It closes itself when a change of the HTTPS
// setting leaves both steps complete.
class HalvonSetupSheet : public QWidget {
    Q_OBJECT
public:
    explicit HalvonSetupSheet(HalvonModel& model, QWidget* parent = nullptr);

    // Turns HTTPS filtering off (saved and pushed like any edition change).
    void skipHTTPSFiltering();
    // Closes the sheet when both steps are complete.
    void finishSetupIfComplete();

    void refresh();
    QueuedRefresh& refresher() const { return *m_refresh; }

private:
    struct StepRow {
        QLabel* icon = nullptr;
        QLabel* title = nullptr;
        QLabel* detail = nullptr;
        QLabel* done = nullptr;
        QVBoxLayout* texts = nullptr; // the title and the detail
    };
    StepRow makeStep(const QString& name, QWidget* trailing, QWidget* card);

    HalvonModel& m_model;
    QueuedRefresh* m_refresh;
    StepRow m_route;
    StepRow m_trust;
    QPushButton* m_tryAgain = nullptr;
    QPushButton* m_transparentCapture = nullptr;
    QWidget* m_trustActions = nullptr;
    QPushButton* m_trustButton = nullptr;
    bool m_httpsFiltering;
};

} // namespace ovelix
