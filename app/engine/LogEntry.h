#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace ovelix {

namespace enginejson {
class Reader;
}

// One row of the engine's filtering log, identified by its sequence number.
struct LogEntry {
    qint64 seq = 0;   // the "after" cursor of "GET /log"
    double time = 0;  // milliseconds since 1970-01-01 00:00 UTC
    QString action;   // "blocked", "redirected", "modified", "allowlisted", "tunnel", "error"; else allowed
    std::optional<QString> method;
    QString url;
    std::optional<QString> host;
    std::optional<QString> type; // "main_frame" marks a page load
    std::optional<QString> source;
    std::optional<QString> rule;
    std::optional<QString> category;
    std::optional<qint64> status;
    std::optional<QString> app;
    std::optional<QString> error; // with the "error" action: what went wrong, in the engine's words

    qint64 id() const { return seq; }

    static std::optional<LogEntry> decode(QByteArrayView json);
    // Reads one entry out of a larger document (the log reply).
    static LogEntry read(enginejson::Reader& reader);

    friend bool operator==(const LogEntry&, const LogEntry&);
};

} // namespace ovelix
