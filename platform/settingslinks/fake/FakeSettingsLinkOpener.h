#pragma once

#include "platform/settingslinks/Interface.h"

#include <QStringList>

#include <set>

namespace ovelix {

// Records every link asked for; the links listed in `opens` open, the rest do not.
class FakeSettingsLinkOpener final : public SettingsLinkOpener {
public:
    bool open(const QString& link) override
    {
        opened.append(link);
        return opens.count(link) > 0;
    }

    std::set<QString> opens;
    QStringList opened;
};

} // namespace ovelix
