/*
 * Hands out sessions that read the scripted values in place, so a change a test makes after open()
 * shows in the session's next read.
 */
#include "platform/dynamicstore/fake/FakeDynamicStore.h"

namespace ovelix {

namespace {

class FakeSession final : public DynamicStoreSession {
public:
    explicit FakeSession(const FakeDynamicStore& store)
        : m_store(store)
    {
    }
    std::optional<QVariantMap> value(const QString& key) override
    {
        const auto it = m_store.values.find(key);
        return it == m_store.values.end() ? std::nullopt : std::optional<QVariantMap>(*it);
    }
    std::optional<QVariantMap> proxies() override { return m_store.proxySettings; }
    bool hasSwitchableProxySetting() override { return m_store.switchableProxySetting; }

private:
    // A reference, not a copy: the store must outlive the sessions it opened.
    const FakeDynamicStore& m_store;
};

} // namespace

std::unique_ptr<DynamicStoreSession> FakeDynamicStore::open(const QString& name)
{
    // Noted before the check, so refused names are listed too.
    openedNames << name;
    if (!opens)
        return nullptr;
    return std::make_unique<FakeSession>(*this);
}

} // namespace ovelix
