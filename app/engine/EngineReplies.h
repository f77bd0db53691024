#pragma once

#include "app/engine/LogEntry.h"

#include <QByteArrayView>
#include <QList>
#include <QStringList>

#include <optional>

namespace ovelix {

// The reply of "GET /log": one bad entry fails the whole reply.
struct LogReply {
    QList<LogEntry> entries;
    static std::optional<LogReply> decode(QByteArrayView json);
};

// The reply of "POST /picker/take": the rule texts picked in the browser.
struct PickedRulesReply {
    QStringList rules;
    static std::optional<PickedRulesReply> decode(QByteArrayView json);
};

} // namespace ovelix
