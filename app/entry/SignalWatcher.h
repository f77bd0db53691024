#pragma once

#include <QObject>

#include <initializer_list>
#include <vector>

class QSocketNotifier;

namespace ovelix {

// Turns the process's termination signals into a Qt signal on the main
// thread. The handler only writes the signal's number into a pipe; the
// event loop reads it there.
class SignalWatcher final : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(std::initializer_list<int> watched, QObject* parent = nullptr);
    ~SignalWatcher() override;

    bool isWatching() const { return m_notifier != nullptr; }

signals:
    void received(int signalNumber);

private:
    void drain();

    QSocketNotifier* m_notifier = nullptr;
    std::vector<int> m_signals;
};

} // namespace ovelix
