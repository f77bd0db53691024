#pragma once

#include "app/engine/AppsReport.h"
#include "app/shell/EngineControl.h"
#include "app/ui/settings/SettingsPage.h"
#include "core/Scheduler.h"

#include <QColor>
#include <QLocale>
#include <QStringList>

#include <optional>

namespace ovelix {

struct EngineState;
class FormSection;
class WeekTile;

// The Apps and Trackers page: what the engine blocked over the last seven
// days, per application, with a switch per application to leave its
// traffic unfiltered. Asks the engine for the report every 5 seconds while
// on screen.
class HalvonAppsView final : public SettingsPage {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPollInterval{5000};
    static constexpr int kDays = 7;
    static constexpr double kBarWidth = 120;
    // The narrowest a week tile gets before the tiles wrap, and the room an
    // app row keeps for its name and counts.
    static constexpr int kTileMinimumWidth = 150;
    static constexpr int kTextMinimumWidth = 110;

    explicit HalvonAppsView(HalvonModel& model, QWidget* parent = nullptr);
    ~HalvonAppsView() override;

    // ---- decisions -----------------------------------------------------------
    static QString categoryLabel(const QString& category);
    static QColor categoryColor(const QString& category);
    static QString countsLine(const AppsReport::App& app, const QLocale& locale = QLocale());
    static QString moreLine(const AppsReport::App& app);
    static double barScale(const std::optional<AppsReport>& report);
    static double barWidth(qint64 blocked, double scale);
    static QStringList unseenExcludedApps(const QStringList& excluded, const std::optional<AppsReport>& report,
                                          const EngineState* state);
    // "/Applications/Notes.app" → "Notes".
    static QString appName(const QString& path);

    const std::optional<AppsReport>& report() const { return m_report; }
    const std::optional<QString>& expanded() const { return m_expanded; }
    void toggleExpanded(const QString& path);

protected:
    void refresh() override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void startPolling();
    void stopPolling();
    void poll();
    QWidget* makeAppRow(const AppsReport::App& app, double scale, bool filtered, bool expanded);
    QWidget* makeNotFilteredRow(const QString& path);

    std::optional<AppsReport> m_report;
    std::optional<QString> m_expanded;
    bool m_polling = false;
    Scheduler::TaskId m_next = 0;
    EngineControl::Cancel m_inFlight;
    WeekTile* m_tiles[3];
    FormSection* m_apps;
    QWidget* m_rows;
};

} // namespace ovelix
