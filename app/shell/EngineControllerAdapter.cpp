/*
 * Forwards the model's engine calls to an owned EngineController and turns what comes back into
 * the model's own types. Plain calls pass straight through. Asynchronous ones also hand over
 * m_context as the receiver and wrap the returned ControlRequest in a cancel function. Both
 * controller signals end in the one callback given to setOnChange(). Ending m_context cuts off
 * signals and replies together, so the destructor does that first.
 */
#include "app/shell/EngineControllerAdapter.h"

#include <utility>

namespace ovelix {

namespace {

EngineControl::Cancel canceller(ControlRequest request)
{
    // The lambda keeps its own copy of the request; it is mutable because a captured copy would
    // otherwise be const when cancel() is called on it.
    return [request]() mutable { request.cancel(); };
}

} // namespace

EngineControllerAdapter::EngineControllerAdapter(std::unique_ptr<EngineController> controller)
    : m_controller(std::move(controller)), m_context(std::make_unique<QObject>())
{
    // Looks at m_onChange when a signal arrives, so a callback set or replaced later takes effect,
    // and signals before the first one are ignored.
    auto notify = [this] {
        if (m_onChange)
            m_onChange();
    };
    // With m_context as the receiver, both connections end when it is destroyed, so the captured
    // `this` is not used afterwards.
    QObject::connect(m_controller.get(), &EngineController::phaseChanged, m_context.get(), notify);
    QObject::connect(m_controller.get(), &EngineController::stateChanged, m_context.get(), notify);
}

// Members are destroyed in reverse order of declaration. Without the reset, m_onChange would go
// first while the signal connections still stood.
EngineControllerAdapter::~EngineControllerAdapter()
{
    m_context.reset(); // cancels what is still in flight for us
}

void EngineControllerAdapter::setOnChange(std::function<void()> callback)
{
    m_onChange = std::move(callback);
}

HalvonModelStatus::EnginePhase EngineControllerAdapter::phase() const
{
    using Kind = EngineController::Phase::Kind;
    using P = HalvonModelStatus::EnginePhase;
    switch (m_controller->phase().kind()) {
    case Kind::Failed:
        return P::failed;
    case Kind::Starting:
        return P::starting;
    case Kind::Running:
        return P::running;
    case Kind::Stopped:
        break;
    }
    // Stopped leaves the switch for this line, which also gives a defined phase to a kind the
    // switch does not list.
    return P::stopped;
}

QString EngineControllerAdapter::failureMessage() const
{
    return m_controller->phase().message();
}

bool EngineControllerAdapter::hasState() const
{
    return m_controller->state().has_value();
}

const EngineState* EngineControllerAdapter::state() const
{
    const auto& state = m_controller->state();
    // An empty optional becomes a null pointer, which callers must test for.
    return state ? &*state : nullptr;
}

QString EngineControllerAdapter::certificatePath() const
{
    return m_controller->state() ? m_controller->state()->ca.path : QString();
}

std::int64_t EngineControllerAdapter::pickedRules() const
{
    return m_controller->state() ? m_controller->state()->pickedRules : 0;
}

void EngineControllerAdapter::setDataDirectory(const QString& path)
{
    m_controller->setDataDirectory(path);
}

void EngineControllerAdapter::setProxyPort(int port)
{
    m_controller->setProxyPort(port);
}

void EngineControllerAdapter::setIntentionalStop(bool stop)
{
    m_controller->setIntentionalStop(stop);
}

void EngineControllerAdapter::start()
{
    m_controller->start();
}

void EngineControllerAdapter::stop()
{
    m_controller->stop();
}

void EngineControllerAdapter::setPendingConfig(const QByteArray& document)
{
    m_controller->setPendingConfig(document);
}

EngineControl::Cancel EngineControllerAdapter::request(const QByteArray& method, const QString& path,
                                                       std::optional<QByteArray> body, Reply done)
{
    return canceller(m_controller->request(method, path, std::move(body), m_context.get(), std::move(done)));
}

void EngineControllerAdapter::apply(const std::optional<QByteArray>& reply)
{
    m_controller->apply(reply);
}

EngineControl::Cancel EngineControllerAdapter::fetchLog(std::int64_t after,
                                                        std::function<void(std::vector<LogRow>)> done)
{
    // Cuts each entry down to the three fields the model reads and keeps their order, since the
    // model takes the last row's seq as its next `after`. An empty list still calls done, with no
    // rows.
    return canceller(m_controller->fetchLog(after, m_context.get(), [done = std::move(done)](QList<LogEntry> entries) {
        std::vector<LogRow> rows;
        rows.reserve(std::size_t(entries.size()));
        for (const LogEntry& entry : entries)
            rows.push_back(LogRow{entry.seq, entry.host, entry.type});
        done(std::move(rows));
    }));
}

EngineControl::Cancel EngineControllerAdapter::takePickedRules(std::function<void(QStringList)> done)
{
    return canceller(m_controller->takePickedRules(m_context.get(), std::move(done)));
}

EngineControl::Cancel EngineControllerAdapter::fetchLogEntries(std::int64_t after,
                                                               std::function<void(QList<LogEntry>)> done)
{
    // The same log call as in fetchLog(), but the entries are passed on whole.
    return canceller(m_controller->fetchLog(after, m_context.get(), std::move(done)));
}

EngineControl::Cancel EngineControllerAdapter::appsReport(int days,
                                                          std::function<void(std::optional<AppsReport>)> done)
{
    return canceller(m_controller->appsReport(days, m_context.get(), std::move(done)));
}

} // namespace ovelix
