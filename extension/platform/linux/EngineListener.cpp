#include "extension/platform/linux/EngineListener.h"

#include <algorithm>

namespace ovelix {

EngineListener::EngineListener(Ask ask)
    : m_ask(std::move(ask))
{
}

void EngineListener::setPort(std::optional<std::uint16_t> port)
{
    std::lock_guard lock(m_mutex);
    if (port == m_port)
        return;
    m_port = port;
    forget();
}

void EngineListener::forget()
{
    m_listener.reset();
    m_holders.clear();
    m_searchedInVain = false;
    m_others.clear();
}

// Whether the engine listens, with m_listener the socket it listens on.
// Under the lock.
bool EngineListener::knowListener()
{
    if (m_listener) {
        // A known holder still has the socket open: it is still the one
        // listening there.
        while (!m_holders.empty()) {
            const auto& holder = m_holders.front();
            if (SocketTable::stillHolds(holder.pid, holder.fd, m_listener->inode))
                return true;
            m_holders.erase(m_holders.begin());
        }
    }
    const auto found = m_ask(*m_port);
    if (!found) {
        // Nothing is kept while nothing listens: the engine connects before
        // it listens, and those processes are judged again once it does.
        forget();
        return false;
    }
    if (!m_listener || m_listener->inode != found->inode) {
        forget();
        m_listener = found;
        ++m_generation;
    } else if (m_searchedInVain) {
        return true;
    }
    m_holders = SocketTable::processesHolding(found->inode, found->uid);
    m_searchedInVain = m_holders.empty();
    return true;
}

bool EngineListener::isEngine(pid_t pid)
{
    const auto process = SocketTable::process(pid);
    if (!process)
        return false;
    std::unique_lock lock(m_mutex);
    if (!m_port || !knowListener())
        return false;
    const unsigned long inode = m_listener->inode;
    for (const auto& holder : m_holders)
        if (holder.pid == pid && SocketTable::stillHolds(holder.pid, holder.fd, inode))
            return true;
    if (const auto it = m_others.find(pid); it != m_others.end() && it->second == process->started)
        return false;

    // A process not judged yet: its descriptors are read once, away from
    // the lock (a browser holds hundreds).
    const std::uint64_t generation = m_generation;
    lock.unlock();
    const auto fd = SocketTable::descriptorHolding(pid, inode);
    lock.lock();
    if (generation != m_generation)
        return fd.has_value();
    if (fd) {
        std::erase_if(m_holders, [pid](const SocketTable::Holder& holder) { return holder.pid == pid; });
        m_holders.push_back({pid, *fd});
        return true;
    }
    const bool engineChild = std::any_of(m_holders.begin(), m_holders.end(),
                                         [&](const SocketTable::Holder& holder) { return holder.pid == process->parent; });
    if (!engineChild) {
        if (m_others.size() >= kVerdictsKept)
            m_others.clear();
        m_others[pid] = process->started;
    }
    return false;
}

} // namespace ovelix
