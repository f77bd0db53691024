#pragma once

#include "extension/platform/SystemLog.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ovelix::fake {

struct LogEntry {
    std::string subsystem;
    std::string category;
    std::string level;
    std::string text;

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Every entry of every RecordingLog made from one book, in order.
class LogBook {
public:
    void add(LogEntry entry)
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<LogEntry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LogEntry> m_entries;
};

class RecordingLog final : public SystemLog {
public:
    RecordingLog(std::shared_ptr<LogBook> book, std::string subsystem, std::string category)
        : m_book(std::move(book))
        , m_subsystem(std::move(subsystem))
        , m_category(std::move(category))
    {
    }

    void error(const std::string& format, const std::string& argument) override
    {
        m_book->add({m_subsystem, m_category, "error", render(format, argument)});
    }

private:
    std::shared_ptr<LogBook> m_book;
    std::string m_subsystem;
    std::string m_category;
};

} // namespace ovelix::fake
