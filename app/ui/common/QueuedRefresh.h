#pragma once

#include <QObject>

#include <functional>

namespace ovelix {

// Coalesces change notifications into one refresh per event-loop turn, so a
// view rebuilds what it shows from the model once however many values changed.
class QueuedRefresh final : public QObject {
    Q_OBJECT
public:
    QueuedRefresh(std::function<void()> refresh, QObject* parent);

    // Asks for a refresh on the next turn; more requests before it add nothing.
    void request();
    // Runs a requested refresh now (tests, and views about to be shown).
    void flush();
    bool pending() const { return m_pending; }

private:
    std::function<void()> m_refresh;
    bool m_pending = false;
};

} // namespace ovelix
