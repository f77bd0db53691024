#pragma once

#include "app/shell/SystemProxyAdapter.h"
#include "platform/adminprompt/fake/FakeAdminPrompt.h"
#include "platform/certtrust/linux/MozillaProfileStores.h"
#include "platform/certtrust/linux/NssTrustStore.h"
#include "platform/dynamicstore/fake/FakeDynamicStore.h"
#include "platform/userdefaults/fake/FakeUserDefaults.h"

#include <memory>

namespace ovelix::test {

// The application's certificate trust as SystemProxy::forThisMachine composes
// it, over a home of the test's: the user's NSS database in ~/.pki/nssdb and
// the Firefox and Thunderbird profiles there. The proxy switch is not used.
class HomeTrust {
public:
    // `profileCertutil` empty: certutil from PATH for the profiles too.
    explicit HomeTrust(QString home, QString profileCertutil = {})
        : m_home(std::move(home)), m_profileCertutil(std::move(profileCertutil))
    {
    }

    // A new application's trust; destroying it waits for the profile work.
    std::unique_ptr<SystemProxyAdapter> application()
    {
        m_nss = std::make_unique<NssTrustStore>(m_home + QStringLiteral("/.pki/nssdb"));
        m_profiles = std::make_unique<MozillaProfileStores>(m_home, m_home + QStringLiteral("/.config"), m_profileCertutil);
        return std::make_unique<SystemProxyAdapter>(std::make_shared<SystemProxy>(
            SystemProxy::Services{m_tool, m_admin, m_defaults, m_dynamicStore, *m_nss, m_profiles.get()}));
    }

private:
    class NoTool final : public NetworkSetupRunner {
    public:
        NetworkSetupRun run(const QStringList&) override { return {}; }
        QString toolPath() const override { return QStringLiteral("/usr/sbin/networksetup"); }
    };

    QString m_home;
    QString m_profileCertutil;
    NoTool m_tool;
    FakeAdminPrompt m_admin;
    FakeUserDefaults m_defaults;
    FakeDynamicStore m_dynamicStore;
    std::unique_ptr<NssTrustStore> m_nss;
    std::unique_ptr<MozillaProfileStores> m_profiles;
};

} // namespace ovelix::test
