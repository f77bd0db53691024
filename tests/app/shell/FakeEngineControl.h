/*
 * Plays the engine controller for tests and does no work of its own: it returns the state a test
 * has set, counts or stores what it is asked, and keeps the callbacks. General requests collect in
 * calls, while logs, reports and picked rules each have one reply slot; the test answers them when
 * it chooses. Starting and stopping only raise counters, so a test sets phaseValue and calls
 * onChange itself.
 */
#pragma once

#include "app/engine/AppsReport.h"
#include "app/engine/LogEntry.h"
#include "app/shell/EngineControl.h"
#include "core/Scheduler.h"

#include <memory>
#include <utility>
#include <vector>

namespace ovelix::test {

// An engine controller whose requests wait until the test answers them.
class FakeEngineControl final : public EngineControl {
public:
    // One request as received. It is shared between calls and the cancel function that request()
    // returns, so cancelling still works after a test has emptied calls.
    struct Call {
        QByteArray method;
        QString path;
        std::optional<QByteArray> body;
        Reply done;
        bool cancelled = false;
    };

    HalvonModelStatus::EnginePhase phaseValue = HalvonModelStatus::EnginePhase::stopped;
    QString failure;
    // Lets hasState() be true while state() still returns null.
    bool stateHeld = false;
    std::optional<EngineState> stateValue; // held too when set
    QString caPath;
    std::int64_t picked = 0;

    QString dataDirectory;
    int proxyPort = 0;
    bool intentionalStop = true;
    int starts = 0;
    int stops = 0;
    // Holds only the latest document, whereas calls and applied keep the whole sequence.
    std::optional<QByteArray> pendingConfig;
    std::vector<std::shared_ptr<Call>> calls;
    std::vector<std::optional<QByteArray>> applied;

    std::vector<std::int64_t> logRequests;
    std::function<void(std::vector<LogRow>)> logReply;
    int pickRequests = 0;
    std::function<void(QStringList)> pickReply;

    std::function<void()> onChange;
    void setOnChange(std::function<void()> callback) override { onChange = std::move(callback); }

    HalvonModelStatus::EnginePhase phase() const override { return phaseValue; }
    QString failureMessage() const override { return failure; }
    bool hasState() const override { return stateHeld || stateValue; }
    // Points into stateValue, so the pointer is good only until that optional is reset.
    const EngineState* state() const override { return stateValue ? &*stateValue : nullptr; }
    QString certificatePath() const override { return caPath; }
    std::int64_t pickedRules() const override { return picked; }

    void setDataDirectory(const QString& path) override { dataDirectory = path; }
    void setProxyPort(int port) override { proxyPort = port; }
    void setIntentionalStop(bool stop) override { intentionalStop = stop; }
    void start() override { ++starts; }
    void stop() override { ++stops; }

    void setPendingConfig(const QByteArray& document) override { pendingConfig = document; }
    Cancel request(const QByteArray& method, const QString& path, std::optional<QByteArray> body,
                   Reply done) override
    {
        auto call = std::make_shared<Call>(Call{method, path, std::move(body), std::move(done)});
        calls.push_back(call);
        return [call] { call->cancelled = true; };
    }
    void apply(const std::optional<QByteArray>& reply) override { applied.push_back(reply); }
    Cancel fetchLog(std::int64_t after, std::function<void(std::vector<LogRow>)> done) override
    {
        logRequests.push_back(after);
        // A later fetch replaces this callback, so only the newest can be answered. The cancel
        // function returned below does nothing.
        logReply = std::move(done);
        return [] {};
    }
    Cancel takePickedRules(std::function<void(QStringList)> done) override
    {
        ++pickRequests;
        pickReply = std::move(done);
        return [] {};
    }

    std::vector<std::int64_t> entryRequests;
    std::function<void(QList<LogEntry>)> entriesReply;
    bool entriesCancelled = false;
    std::vector<int> reportRequests;
    std::function<void(std::optional<AppsReport>)> reportReply;
    bool reportCancelled = false;
    Cancel fetchLogEntries(std::int64_t after, std::function<void(QList<LogEntry>)> done) override
    {
        entryRequests.push_back(after);
        entriesReply = std::move(done);
        // Clears the mark left by a cancelled request; otherwise answerEntries would ignore the
        // new one.
        entriesCancelled = false;
        // Captures this, so the fake has to outlive the cancel function.
        return [this] { entriesCancelled = true; };
    }
    Cancel appsReport(int days, std::function<void(std::optional<AppsReport>)> done) override
    {
        reportRequests.push_back(days);
        reportReply = std::move(done);
        reportCancelled = false;
        return [this] { reportCancelled = true; };
    }
    // Answers the last log or report request unless it was cancelled.
    void answerEntries(QList<LogEntry> entries)
    {
        // The callback is taken out of its slot before it runs. It may therefore fetch again and
        // store a new reply from inside, and a second answer does nothing.
        if (!entriesCancelled && entriesReply)
            std::exchange(entriesReply, nullptr)(std::move(entries));
    }
    void answerReport(std::optional<AppsReport> report)
    {
        if (!reportCancelled && reportReply)
            std::exchange(reportReply, nullptr)(std::move(report));
    }

    // Answers a request unless it was cancelled (a cancelled one never calls back).
    static void answer(Call& call, std::optional<QByteArray> reply)
    {
        // done stays in the call, so answering the same call twice would run it twice.
        if (!call.cancelled && call.done)
            call.done(std::move(reply));
    }
};

} // namespace ovelix::test
