#pragma once
// The process-wide registry of loaded token libraries, by the name a page
// gave. Providers are never unloaded.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "provider/ProviderResult.h"

class SMProvider;
struct TokenSettings;

class SMProviderManager {
public:
    typedef std::map<std::string, std::unique_ptr<SMProvider>> smproviders;

    // Makes sure the SM object identifiers are registered.
    SMProviderManager();
    ~SMProviderManager();
    SMProviderManager(const SMProviderManager&) = delete;
    SMProviderManager& operator=(const SMProviderManager&) = delete;

    static SMProviderManager* shareInstance();

    // Safe from several threads; a library is loaded outside the lock. A new
    // provider is made under `settings` (see SMProvider) and keeps them.
    // Done: a new valid provider, now registered; NotLoaded: it could not be
    // loaded or opened (nothing registered, *psmp unchanged); AlreadyLoaded:
    // one was already registered under this name.
    ProviderResult obtainProvider(const std::shared_ptr<const TokenSettings>& settings,
                                  const std::string& strname, int itype, SMProvider** psmp);

private:
    std::mutex m_lock;  // guards m_smps
    smproviders m_smps;
};
