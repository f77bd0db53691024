#pragma once

#include "app/engine/LogEntry.h"
#include "app/ui/settings/SettingsTone.h"

#include <QAbstractTableModel>
#include <QList>
#include <QLocale>
#include <QTimeZone>

#include <deque>
#include <optional>
#include <vector>

namespace ovelix {

// The filtering log's rows: the engine's entries, oldest first, at most the
// newest 3000, shown newest first through the search text and the Blocked
// Only switch. The filter is kept incrementally: new entries are tested once
// and inserted at the top, trimmed ones leave at the bottom, and only a
// change of the filter rebuilds the rows, from lower-cased texts made once
// per entry. No widget per row.
class FilteringLogTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kLimit = 3000;
    enum Column { TimeColumn, ResultColumn, AppColumn, TypeColumn, AddressColumn, RuleColumn, ColumnCount };

    explicit FilteringLogTableModel(QLocale locale = QLocale(), QTimeZone zone = QTimeZone::systemTimeZone(),
                                    QObject* parent = nullptr);

    // ---- decisions over one entry ------------------------------------------
    static QString resultLabel(const QString& action);
    static Tone resultTone(const QString& action);
    static bool matches(const LogEntry& entry, const QString& search, bool onlyBlocked,
                        const QLocale& locale = QLocale());
    // The entry's local time of day in the locale's form, with seconds and
    // without the date or the zone.
    static QString timeText(double milliseconds, const QLocale& locale, const QTimeZone& zone);
    struct Detail {
        QString url;
        std::optional<QString> ruleLine;   // "Rule: …" when a non-empty rule is there
        std::optional<QString> sourceLine; // "Requested by … in …" when a source is there
        std::optional<QString> errorLine;  // a failed entry's error text, as the engine gave it
        friend bool operator==(const Detail&, const Detail&) = default;
    };
    static Detail detail(const LogEntry& entry);

    // ---- the list ------------------------------------------------------------
    // Appends entries newer than the held ones (oldest first), then keeps the
    // newest kLimit.
    void append(const QList<LogEntry>& entries);
    void clear();
    int entryCount() const { return int(m_entries.size()); }
    // True while the oldest rows are being cut: a view's current row that
    // moves then was not moved by the user.
    bool isTrimming() const { return m_trimming; }
    // The sequence number of the newest entry; 0 without entries.
    qint64 lastSequence() const;
    // The first held entry with this sequence number, visible or not.
    const LogEntry* entry(qint64 seq) const;

    const QString& search() const { return m_search; }
    bool onlyBlocked() const { return m_onlyBlocked; }
    void setSearch(const QString& search);
    void setOnlyBlocked(bool on);

    // The entry shown at a row, and the row of an entry (-1 when hidden).
    const LogEntry& entryAt(int row) const;
    int rowOf(qint64 seq) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Held {
        LogEntry entry;
        QString time;
        QString urlKey; // lower-cased under the locale, for the search
        QString ruleKey;
        QString appKey;
    };
    bool passes(const Held& held) const;
    void rebuildRows();
    const Held& heldAt(int row) const;

    QLocale m_locale;
    QTimeZone m_zone;
    std::deque<Held> m_entries;
    qint64 m_dropped = 0;           // entries removed from the front so far
    std::vector<qint64> m_visible;  // absolute indices of passing entries, oldest first
    QString m_search;
    QString m_searchKey;
    bool m_onlyBlocked = false;
    bool m_trimming = false;
};

} // namespace ovelix
