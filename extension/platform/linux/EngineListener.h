#pragma once

#include "extension/platform/linux/SocketTable.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ovelix {

// Tells the engine's processes from the others: the engine is whoever holds
// its listening socket on 127.0.0.1 at its proxy port (the primary and the
// helpers it hands the socket to). The capture sends their connections out
// directly; offered to the engine, they would come back to it without end.
//
// The listener is asked of the kernel once, and every process of its user
// holding it is found then. After that, a check reads one descriptor link
// of a known holder to see that the socket is still open: while it is, no
// other socket can listen on that address, so it is still the engine's.
// Only when no known holder has it any more (the engine stopped or was
// restarted, or the holders found went) is the kernel asked again. Each
// process is judged once (by its id and start time) against the listener of
// the time; a new listener drops every verdict. A child of the engine is
// judged again at each connection until it holds the listener: the engine
// hands its helpers the socket after they start.
//
// Thread-safe: the capture's lookup threads ask at once.
class EngineListener {
public:
    // The listening socket on 127.0.0.1:`port` (inode and user), none while
    // nothing listens there.
    using Ask = std::function<std::optional<SocketTable::Row>(std::uint16_t port)>;

    explicit EngineListener(Ask ask = &SocketTable::loopbackListener);

    // The engine's proxy port (none: no engine to tell apart). A change
    // forgets the listener and every verdict.
    void setPort(std::optional<std::uint16_t> port);

    // Whether process `pid` is the engine's.
    bool isEngine(pid_t pid);

private:
    static constexpr std::size_t kVerdictsKept = 4096;

    bool knowListener();
    void forget();

    Ask m_ask;
    std::mutex m_mutex;
    std::optional<std::uint16_t> m_port;
    std::optional<SocketTable::Row> m_listener;
    // Counts listeners found, so a verdict reached meanwhile for an older
    // one is not kept.
    std::uint64_t m_generation = 0;
    // Processes known to hold the listener, the one that answered last
    // first. A holder that no longer has it is dropped when it is asked.
    std::vector<SocketTable::Holder> m_holders;
    // Whether the holders of this listener were searched for and none was
    // found (a /proc hidden from the daemon, say): then each check asks.
    bool m_searchedInVain = false;
    // Processes found not to hold this listener: id -> start time.
    std::unordered_map<pid_t, unsigned long long> m_others;
};

} // namespace ovelix
