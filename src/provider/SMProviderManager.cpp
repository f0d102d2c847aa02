#include "provider/SMProviderManager.h"

#include "provider/ResultCode.h"
#include "provider/SMProvider.h"
#include "skf/CSKFProvider.h"
#include "sm/sm_oid.h"

SMProviderManager* SMProviderManager::s_instance = nullptr;

SMProviderManager::SMProviderManager() { initsm2internalnid(); }

SMProviderManager::~SMProviderManager() = default;

SMProviderManager* SMProviderManager::shareInstance() {
    if (!s_instance) s_instance = new SMProviderManager;
    return s_instance;
}

void SMProviderManager::SetMakerPin(const std::string& pin) { CSKFProvider::SetMakerPin(pin); }

int SMProviderManager::obtainProvider(const std::string& strname, int itype, SMProvider** psmp) {
    auto it = m_smps.find(strname);
    if (it != m_smps.end()) {
        *psmp = it->second.get();
        return kRegistryKnown;
    }
    auto provider = std::make_unique<SMProvider>(strname, itype);
    if (!provider->isValid()) return kRegistryInvalid;
    *psmp = provider.get();
    m_smps[strname] = std::move(provider);
    return kResultOk;
}
