#pragma once

#include "extension/platform/Flow.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ovelix::fake {

// What happened to one side of a flow, in order.
struct CloseEvent {
    enum class Side { read, write };
    Side side;
    OptionalError error;

    friend bool operator==(const CloseEvent&, const CloseEvent&) = default;
};

// A scripted TCP flow. The test feeds the program's side (data, its end, a
// read error) and reads what the provider wrote back. Completions run on the
// thread that makes them possible: at once when the answer is already there,
// otherwise inside the feeding call.
class FakeTCPFlow final : public TCPFlow {
public:
    FakeTCPFlow(Endpoint remote, FlowMetadata metadata = {});

    FlowMetadata metaData() const override { return m_metadata; }
    Endpoint remoteFlowEndpoint() const override { return m_remote; }
    void open(OpenCompletion completion) override;
    void closeRead(OptionalError error) override;
    void closeWrite(OptionalError error) override;
    void readData(ReadCompletion completion) override;
    void writeData(Bytes data, WriteCompletion completion) override;

    // Scripting the open: by default it succeeds at once.
    void setOpenResult(OptionalError error) { m_openError = std::move(error); }
    void setDeferredOpen(bool deferred) { m_deferOpen = deferred; }
    void completeOpen(OptionalError error = std::nullopt);

    // The program's side.
    void pushData(const std::string& text);
    void pushEnd();
    void pushReadError(const PlatformError& error);
    // Later writes fail with this error.
    void failWrites(const PlatformError& error);

    bool opened() const;
    int openCount() const;
    std::string written() const;
    std::vector<CloseEvent> closeEvents() const;
    bool readClosed() const;
    bool writeClosed() const;
    bool readPending() const;

private:
    struct ReadResult {
        std::optional<Bytes> data;
        OptionalError error;
    };
    void deliver(ReadResult result);

    Endpoint m_remote;
    FlowMetadata m_metadata;
    OptionalError m_openError;
    bool m_deferOpen = false;

    mutable std::mutex m_mutex;
    OpenCompletion m_pendingOpen;
    int m_openCount = 0;
    bool m_opened = false;
    std::deque<ReadResult> m_readResults;
    ReadCompletion m_pendingRead;
    std::string m_written;
    OptionalError m_writeError;
    std::vector<CloseEvent> m_closeEvents;
};

} // namespace ovelix::fake
