#pragma once

#include "app/engine/EngineState.h"
#include "app/shell/HalvonModelStatus.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ovelix {

struct AppsReport;
struct LogEntry;

// What the application model needs of the engine's controller, so the model
// is tested with a fake. Replies arrive on the main thread, never before the
// call returns; a cancelled request never calls back.
class EngineControl {
public:
    using Cancel = std::function<void()>; // aborts the request; safe to call twice or after the reply
    using Reply = std::function<void(std::optional<QByteArray>)>;

    // One filtering-log row, only the fields the model reads.
    struct LogRow {
        std::int64_t seq = 0;
        std::optional<QString> host;
        std::optional<QString> type;
    };

    virtual ~EngineControl() = default;

    // Run on the main thread after the phase or the held state changed.
    virtual void setOnChange(std::function<void()> callback) = 0;

    virtual HalvonModelStatus::EnginePhase phase() const = 0;
    virtual QString failureMessage() const = 0; // with the failed phase
    virtual bool hasState() const = 0;
    // The last state the engine reported; none until its first reply.
    virtual const EngineState* state() const = 0;
    virtual QString certificatePath() const = 0; // of the held state; empty without one
    virtual std::int64_t pickedRules() const = 0; // of the held state; 0 without one

    virtual void setDataDirectory(const QString& path) = 0;
    virtual void setProxyPort(int port) = 0;
    virtual void setIntentionalStop(bool stop) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;

    virtual void setPendingConfig(const QByteArray& document) = 0;
    virtual Cancel request(const QByteArray& method, const QString& path, std::optional<QByteArray> body,
                           Reply done) = 0;
    virtual void apply(const std::optional<QByteArray>& reply) = 0;
    virtual Cancel fetchLog(std::int64_t after, std::function<void(std::vector<LogRow>)> done) = 0;
    virtual Cancel takePickedRules(std::function<void(QStringList)> done) = 0;

    // The whole log rows after `after`, oldest first; empty on any failure.
    virtual Cancel fetchLogEntries(std::int64_t after, std::function<void(QList<LogEntry>)> done) = 0;
    // The per-app report of the last `days` days; none on any failure.
    virtual Cancel appsReport(int days, std::function<void(std::optional<AppsReport>)> done) = 0;
};

} // namespace ovelix
