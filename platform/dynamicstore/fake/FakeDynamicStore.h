#pragma once

#include "platform/dynamicstore/Interface.h"

#include <QMap>
#include <QStringList>

namespace ovelix {

// Answers from scripted values; `opens` is false to refuse every handle.
class FakeDynamicStore final : public DynamicStore {
public:
    std::unique_ptr<DynamicStoreSession> open(const QString& name) override;

    bool opens = true;
    QMap<QString, QVariantMap> values;
    std::optional<QVariantMap> proxySettings;
    bool switchableProxySetting = true;
    QStringList openedNames;
};

} // namespace ovelix
