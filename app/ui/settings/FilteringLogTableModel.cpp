/*
 * Holds the filtering log in memory and presents it as a filtered table with the newest entry in
 * row 0. Every entry has an absolute index that does not change when older ones are cut: its
 * position in m_entries plus m_dropped. m_visible lists the absolute indices that pass the filter
 * in ascending order, and heldAt reads it backwards to turn a row into an entry. append and
 * rebuildRows keep these three members in step, and a change to one has to keep the others
 * matching.
 */
#include "app/ui/settings/FilteringLogTableModel.h"

#include <QDateTime>

#include <algorithm>

namespace ovelix {

namespace {

bool isBlockedAction(const QString& action)
{
    return action == u"blocked" || action == u"redirected";
}

// The locale's long time form without its zone ("h:mm:ss AP t" → "h:mm:ss AP").
QString timeOfDayFormat(const QLocale& locale)
{
    QString format = locale.timeFormat(QLocale::LongFormat);
    QString out;
    bool quoted = false;
    // A t inside quotes is literal text and stays, so "HH:mm:ss 'at' t" loses only its last letter
    // and the space before it. A doubled quote flips the flag twice and changes nothing.
    for (QChar c : format) {
        if (c == u'\'')
            quoted = !quoted;
        if (!quoted && c == u't')
            continue;
        out += c;
    }
    return out.trimmed();
}

} // namespace

FilteringLogTableModel::FilteringLogTableModel(QLocale locale, QTimeZone zone, QObject* parent)
    : QAbstractTableModel(parent), m_locale(std::move(locale)), m_zone(std::move(zone))
{
}

QString FilteringLogTableModel::resultLabel(const QString& action)
{
    if (action == u"blocked")
        return tr("Blocked");
    if (action == u"redirected")
        return tr("Neutralized");
    if (action == u"modified")
        return tr("Cleaned");
    if (action == u"allowlisted")
        return tr("Allowlisted");
    if (action == u"tunnel")
        return tr("Not decrypted");
    if (action == u"error")
        return tr("Failed");
    // An action not listed above is also labelled as allowed, and resultTone gives it the
    // secondary tone.
    return tr("Allowed");
}

Tone FilteringLogTableModel::resultTone(const QString& action)
{
    if (isBlockedAction(action))
        return Tone::red;
    if (action == u"modified")
        return Tone::green;
    if (action == u"error")
        return Tone::orange;
    return Tone::secondary;
}

// Applies the same rule as passes, but lower-cases the entry's texts on each call. A searched
// field added to one must be added to the other.
bool FilteringLogTableModel::matches(const LogEntry& entry, const QString& search, bool onlyBlocked,
                                     const QLocale& locale)
{
    if (onlyBlocked && !isBlockedAction(entry.action))
        return false;
    if (search.isEmpty())
        return true;
    const QString key = locale.toLower(search);
    return locale.toLower(entry.url).contains(key) || locale.toLower(entry.rule.value_or(QString())).contains(key)
        || locale.toLower(entry.app.value_or(QString())).contains(key);
}

// Takes milliseconds since the Unix epoch; a fraction of a millisecond is dropped.
QString FilteringLogTableModel::timeText(double milliseconds, const QLocale& locale, const QTimeZone& zone)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(qint64(milliseconds), zone);
    return locale.toString(at.time(), timeOfDayFormat(locale));
}

FilteringLogTableModel::Detail FilteringLogTableModel::detail(const LogEntry& entry)
{
    Detail detail;
    detail.url = entry.url;
    if (entry.rule && !entry.rule->isEmpty())
        detail.ruleLine = tr("Rule: ") + *entry.rule;
    // The app is named only together with a source: source S and app A give "Requested by S in A",
    // and an app alone gives no line.
    if (entry.source) {
        QString line = tr("Requested by ") + *entry.source;
        if (entry.app)
            line += tr(" in ") + *entry.app;
        detail.sourceLine = line;
    }
    if (entry.action == u"error" && entry.error && !entry.error->isEmpty())
        detail.errorLine = *entry.error;
    return detail;
}

qint64 FilteringLogTableModel::lastSequence() const
{
    return m_entries.empty() ? 0 : m_entries.back().entry.seq;
}

// The pointer survives appended entries, but not the moment its entry is cut or the list is
// cleared.
const LogEntry* FilteringLogTableModel::entry(qint64 seq) const
{
    for (const Held& held : m_entries) {
        if (held.entry.seq == seq)
            return &held.entry;
    }
    return nullptr;
}

bool FilteringLogTableModel::passes(const Held& held) const
{
    if (m_onlyBlocked && !isBlockedAction(held.entry.action))
        return false;
    if (m_searchKey.isEmpty())
        return true;
    return held.urlKey.contains(m_searchKey) || held.ruleKey.contains(m_searchKey)
        || held.appKey.contains(m_searchKey);
}

void FilteringLogTableModel::append(const QList<LogEntry>& entries)
{
    if (entries.isEmpty())
        return;
    std::vector<qint64> added;
    for (const LogEntry& entry : entries) {
        Held held{entry, timeText(entry.time, m_locale, m_zone), m_locale.toLower(entry.url),
                  m_locale.toLower(entry.rule.value_or(QString())), m_locale.toLower(entry.app.value_or(QString()))};
        // Taken before the push, when the size is the new entry's position. With 100 dropped and
        // 20 held, it gets index 120. The filter also has to be asked first, since held is moved
        // away.
        const qint64 index = m_dropped + qint64(m_entries.size());
        const bool shown = passes(held);
        m_entries.push_back(std::move(held));
        if (shown)
            added.push_back(index);
    }
    if (!added.empty()) {
        // The newest sit at the top: the first rows.
        beginInsertRows(QModelIndex(), 0, int(added.size()) - 1);
        // Added to the end of m_visible, which heldAt reads as the top rows. Entries hidden by the
        // filter are stored without any row signal.
        m_visible.insert(m_visible.end(), added.begin(), added.end());
        endInsertRows();
    }
    // Trimming comes after the insertion, so the list is briefly longer than kLimit and a view
    // sees two separate changes.
    const qint64 excess = qint64(m_entries.size()) - kLimit;
    if (excess <= 0)
        return;
    const qint64 firstKept = m_dropped + excess;
    // Finds the first visible entry that stays; this relies on m_visible being sorted. With 100
    // dropped and 3005 held, firstKept is 105. If m_visible is 101, 104, 107, two entries leave,
    // and of the three rows, rows 1 and 2 are removed.
    const auto cut = std::lower_bound(m_visible.begin(), m_visible.end(), firstKept);
    const int leaving = int(cut - m_visible.begin());
    const int rows = int(m_visible.size());
    // Set before beginRemoveRows, because a view may already move its current row while that call
    // runs.
    m_trimming = true;
    if (leaving > 0)
        beginRemoveRows(QModelIndex(), rows - leaving, rows - 1);
    m_visible.erase(m_visible.begin(), cut);
    m_entries.erase(m_entries.begin(), m_entries.begin() + excess);
    // Indices, entries and the dropped count change together between the begin and end calls, so a
    // view that reads rows on the end signal finds them consistent.
    m_dropped = firstKept;
    if (leaving > 0)
        endRemoveRows();
    m_trimming = false;
}

void FilteringLogTableModel::clear()
{
    beginResetModel();
    // Counts the cleared entries as dropped, so absolute indices go on rising. The search text and
    // the switch stay as they are.
    m_dropped += qint64(m_entries.size());
    m_entries.clear();
    m_visible.clear();
    endResetModel();
}

void FilteringLogTableModel::setSearch(const QString& search)
{
    if (search == m_search)
        return;
    m_search = search;
    m_searchKey = m_locale.toLower(search);
    rebuildRows();
}

void FilteringLogTableModel::setOnlyBlocked(bool on)
{
    if (on == m_onlyBlocked)
        return;
    m_onlyBlocked = on;
    rebuildRows();
}

// Resets the model, so attached views lose their current row and have to restore it themselves.
void FilteringLogTableModel::rebuildRows()
{
    beginResetModel();
    m_visible.clear();
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (passes(m_entries[i]))
            m_visible.push_back(m_dropped + qint64(i));
    }
    endResetModel();
}

// The row must lie between 0 and the visible count minus 1; it is not checked here. With m_visible
// 107, 110, 111 and 105 dropped, row 0 takes 111 and reads m_entries[6].
const FilteringLogTableModel::Held& FilteringLogTableModel::heldAt(int row) const
{
    const qint64 index = m_visible[m_visible.size() - 1 - std::size_t(row)];
    return m_entries[std::size_t(index - m_dropped)];
}

const LogEntry& FilteringLogTableModel::entryAt(int row) const
{
    return heldAt(row).entry;
}

int FilteringLogTableModel::rowOf(qint64 seq) const
{
    for (int row = 0; row < int(m_visible.size()); ++row) {
        if (heldAt(row).entry.seq == seq)
            return row;
    }
    return -1;
}

int FilteringLogTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : int(m_visible.size());
}

int FilteringLogTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant FilteringLogTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_visible.size()))
        return {};
    const Held& held = heldAt(index.row());
    const LogEntry& e = held.entry;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case TimeColumn:
            return held.time;
        case ResultColumn:
            return resultLabel(e.action);
        case AppColumn:
            return e.app.value_or(QString());
        case TypeColumn:
            return e.type.value_or(QString());
        case AddressColumn:
            return e.url;
        case RuleColumn:
            return e.rule.value_or(QString());
        }
    } else if (role == Qt::ForegroundRole && index.column() == ResultColumn) {
        return toneColor(resultTone(e.action));
    } else if (role == Qt::ToolTipRole) {
        // Tool tips take markup: the engine's texts are escaped.
        if (index.column() == AddressColumn)
            return e.url.toHtmlEscaped();
        if (index.column() == RuleColumn && e.rule && !e.rule->isEmpty())
            return e.rule->toHtmlEscaped();
    }
    return {};
}

QVariant FilteringLogTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case TimeColumn:
        return tr("Time");
    case ResultColumn:
        return tr("Result");
    case AppColumn:
        return tr("App");
    case TypeColumn:
        return tr("Type");
    case AddressColumn:
        return tr("Address");
    case RuleColumn:
        return tr("Rule");
    }
    return {};
}

} // namespace ovelix
