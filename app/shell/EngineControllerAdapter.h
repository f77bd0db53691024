/*
 * Binds the EngineControl interface to an EngineController that it owns. One context object
 * receives the controller's signals and replies, and one stored callback tells the model of
 * changes.
 */
#pragma once

#include "app/engine/EngineController.h"
#include "app/shell/EngineControl.h"

#include <QObject>

#include <memory>

namespace ovelix {

// The engine controller as the application model sees it.
class EngineControllerAdapter final : public EngineControl {
public:
    // Takes ownership. The controller must not be null: the constructor connects to its signals
    // and the other methods dereference it unchecked.
    explicit EngineControllerAdapter(std::unique_ptr<EngineController> controller);
    ~EngineControllerAdapter() override;

    // The reference is good only as long as the adapter lives, which owns the controller.
    EngineController& controller() { return *m_controller; }

    void setOnChange(std::function<void()> callback) override;
    HalvonModelStatus::EnginePhase phase() const override;
    QString failureMessage() const override;
    bool hasState() const override;
    const EngineState* state() const override;
    QString certificatePath() const override;
    std::int64_t pickedRules() const override;

    void setDataDirectory(const QString& path) override;
    void setProxyPort(int port) override;
    void setIntentionalStop(bool stop) override;
    void start() override;
    void stop() override;

    void setPendingConfig(const QByteArray& document) override;
    Cancel request(const QByteArray& method, const QString& path, std::optional<QByteArray> body,
                   Reply done) override;
    void apply(const std::optional<QByteArray>& reply) override;
    Cancel fetchLog(std::int64_t after, std::function<void(std::vector<LogRow>)> done) override;
    Cancel takePickedRules(std::function<void(QStringList)> done) override;

    Cancel fetchLogEntries(std::int64_t after, std::function<void(QList<LogEntry>)> done) override;
    Cancel appsReport(int days, std::function<void(std::optional<AppsReport>)> done) override;

private:
    // Declared before m_context, so it is destroyed after it and outlives the context its requests
    // were given.
    std::unique_ptr<EngineController> m_controller;
    // Replies for requests of a gone adapter are dropped with this context.
    std::unique_ptr<QObject> m_context;
    // Empty until setOnChange() is called; the signal handler tests it before each call.
    std::function<void()> m_onChange;
};

} // namespace ovelix
