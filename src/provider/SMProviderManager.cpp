/*
 * Looks a provider up by name, builds it with the lock released when it is absent, then locks
 * again to register it. The map owns the providers, and the raw pointers handed out stay usable
 * because no entry is ever erased here.
 */
#include "provider/SMProviderManager.h"

#include "provider/SMProvider.h"
#include "sm/sm_oid.h"

SMProviderManager::SMProviderManager() { initsm2internalnid(); }

SMProviderManager::~SMProviderManager() = default;

SMProviderManager* SMProviderManager::shareInstance() {
    // Made once, even by threads asking together; lives for the whole process.
    static SMProviderManager* const instance = new SMProviderManager;
    return instance;
}

ProviderResult SMProviderManager::obtainProvider(
    const std::shared_ptr<const TokenSettings>& settings, const std::string& strname, int itype,
    SMProvider** psmp) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_smps.find(strname);
        if (it != m_smps.end()) {
            *psmp = it->second.get();
            // The type comes from the registered provider, so itype and settings have no effect on
            // a name already present.
            return ProviderResult::Of(Outcome::AlreadyLoaded, it->second->type());
        }
    }
    auto provider = std::make_unique<SMProvider>(strname, itype, settings);
    // A provider that failed is destroyed on return, so a later call with the same name tries
    // again.
    if (!provider->isValid()) return ProviderResult::Of(Outcome::NotLoaded, itype);
    std::lock_guard<std::mutex> lock(m_lock);
    // Another thread may have registered the name meanwhile: the first one stays.
    auto [it, added] = m_smps.emplace(strname, std::move(provider));
    *psmp = it->second.get();
    return ProviderResult::Of(added ? Outcome::Done : Outcome::AlreadyLoaded, it->second->type());
}
