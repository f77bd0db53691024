#pragma once

#include "app/shell/HalvonModelStatus.h"
#include "core/Clock.h"

#include <QColor>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <optional>

namespace ovelix {

class HalvonModel;

// What every status display shows for the model's status, as plain
// functions of a snapshot (and, for the pause countdown, of the time).
struct StatusPresentation {
    HalvonModelStatus status;
    std::optional<QString> bypassedBy;
    bool isCapturing = false;

    static StatusPresentation of(const HalvonModel& model);

    // "Protected", "Paused · 4:59 left", ...
    static QString title(const HalvonModelStatus& status, Clock::time_point now, const QTimeZone& zone,
                         const QLocale& locale = QLocale());
    static const QColor& color(HalvonModelStatus::Kind kind);
    static QString symbol(HalvonModelStatus::Kind kind);
    // The card's ink in the tray panel: cocoa while paused, else white.
    static QColor panelInk(HalvonModelStatus::Kind kind);

    QString title(Clock::time_point now, const QTimeZone& zone, const QLocale& locale = QLocale()) const
    {
        return title(status, now, zone, locale);
    }
    const QColor& color() const { return color(status.kind); }
    QString symbol() const { return symbol(status.kind); }
    // The Home view's sentence and the panel's shorter one.
    QString homeDetail(const QTimeZone& zone, const QLocale& locale = QLocale()) const;
    QString panelDetail() const;
};

// A time of day in the locale's short style ("3:05 PM").
QString shortTime(Clock::time_point when, const QTimeZone& zone, const QLocale& locale = QLocale());

} // namespace ovelix
