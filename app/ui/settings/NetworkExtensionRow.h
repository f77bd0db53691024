#pragma once

#include "app/shell/ExtensionControl.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace ovelix {

class HalvonModel;
class QueuedRefresh;

// Installs, approves, chooses and removes the transparent-proxy extension,
// with one line on what it is doing and its last failure.
class NetworkExtensionRow final : public QWidget {
    Q_OBJECT
public:
    explicit NetworkExtensionRow(HalvonModel& model, QWidget* parent = nullptr);

    static QString statusText(ExtensionControl::Installation installation, bool connected, bool chosen);
    void flush();

private:
    void refresh();

    HalvonModel& m_model;
    QueuedRefresh* m_refresh;
    QLabel* m_status;
    QProgressBar* m_busy;
    QPushButton* m_install;
    QPushButton* m_approve;
    QCheckBox* m_use;
    QPushButton* m_remove;
    QWidget* m_error;
    QLabel* m_errorText;
};

} // namespace ovelix
