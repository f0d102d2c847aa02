// Provider commands: "pcode" 0 to 9.
#include "codec/Base64.h"
#include "codec/CertRequestRecord.h"
#include "protocol/JsonText.h"
#include "protocol/PageSession.h"
#include "provider/ResultCode.h"
#include "provider/SMCertificate.h"
#include "provider/SMProvider.h"
#include "provider/SMProviderManager.h"

namespace {
const auto kSeeCertificates = [] { return std::string("see the certificates on your token"); };

// The members a provider reply copies from its request, and its code.
Json::Value providerReply(const Json::Value& command, int code, bool withCertid = false) {
    Json::Value reply;
    if (withCertid) reply["certid"] = sgEcho(command, "certid");
    reply["code"] = code;
    reply["pcode"] = sgEcho(command, "pcode");
    reply["pid"] = sgEcho(command, "pid");
    return reply;
}

std::string textOr(const Json::Value& v, const std::string& fallback = std::string()) {
    return v.isString() ? v.asString() : fallback;
}

int intOr(const Json::Value& v, int fallback) { return v.isInt() ? v.asInt() : fallback; }
}  // namespace

int PageSession::getProvider(const Json::Value& command, std::string& output) {
    int result = kResultNotRun, pid = -1;
    const Json::Value& name = command["name"];
    const Json::Value& type = command["type"];
    if (name.isString() && type.isInt()) {
        SMProvider* provider = nullptr;
        result = SMProviderManager::shareInstance()->obtainProvider(
            m_settings->tokens, name.asString(), type.asInt(), &provider);
        if (result == kResultOk) {
            pid = static_cast<int>(m_pl.size());
            addProvider(pid, provider);
        } else if (result == kRegistryKnown) {
            for (int i = 0; i < static_cast<int>(m_pl.size()); ++i) {
                if (getProviderByID(i) == provider) {
                    pid = i;
                    break;
                }
            }
            if (pid >= 0) {
                // While the token is pulled out the page learns it here.
                if (int absent = provider->reset()) result = absent;
            } else if (int absent = provider->absentCode()) {
                result = absent;
            } else {
                // Another session loaded it first: this session numbers it now.
                pid = static_cast<int>(m_pl.size());
                addProvider(pid, provider);
                result = kResultOk;
            }
        }
    }
    Json::Value reply;
    reply["code"] = result;
    reply["pcode"] = sgEcho(command, "pcode");
    reply["pid"] = pid;
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::genCSR(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    std::string request;
    const Json::Value& info = command["csrinfo"];
    SMProvider* provider = providerNamed(command);
    // A "hash" outside the digest table is a request the command cannot
    // run, like a missing member; without "hash" the request is signed
    // with SHA-256 (an RSA key).
    const Json::Value& hash = info.isObject() ? info["hash"] : Json::Value::nullSingleton();
    int hashValue = HASH_SHA256;
    if (hash.isNumeric() && !hash.isBool()) hashValue = hash.isInt() ? hash.asInt() : -1;
    if (provider && info.isObject() && hashValue >= HASH_NULL && hashValue <= HASH_SHA256) {
        csr_t csr;
        csr.keyLabel = textOr(info["keyLabel"]);
        csr.bExportable = intOr(info["bExportable"], 0) != 0;
        csr.keySize = intOr(info["keySize"], 2048);
        csr.keySerial = intOr(info["keySerial"], 0);
        csr.notAfter = intOr(info["notAfter"], 0);
        csr.CN = textOr(info["CN"]);
        csr.O = textOr(info["O"]);
        csr.OU = textOr(info["OU"]);
        csr.C = textOr(info["C"]);
        csr.E = textOr(info["E"]);
        csr.hash = static_cast<hash_algo_t>(hashValue);
        result = allowed(Access::Action::kGenerateKey,
                         [] { return std::string("generate a new key pair on your token"); })
                     ? provider->genCSR(csr, request)
                     : -1;
    }
    Json::Value reply = providerReply(command, result);
    reply["csr"] = Base64::encode64(request);
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::impCert(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    SMProvider* provider = providerNamed(command);
    if (provider && command["data"].isString() && command["format"].isInt())
        result = allowed(Access::Action::kImport,
                         [] { return std::string("write a certificate onto your token"); })
                     ? provider->importCert(command["data"].asString(), command["format"].asInt())
                     : -1;
    output = sgWriteCompact(providerReply(command, result));
    return result;
}

int PageSession::expCert(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    std::string exported;
    SMProvider* provider = providerNamed(command);
    if (provider && command["certid"].isInt())
        result = allowed(Access::Action::kSeeCertificates, kSeeCertificates)
                     ? provider->exportCert(command["certid"].asInt(),
                                            m_listed[command["pid"].asInt()].certs, exported)
                     : kResultFailed;
    Json::Value reply = providerReply(command, result, true);
    // The provider already hands out Base64; pages expect it encoded once more.
    reply["data"] = Base64::encode64(exported);
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::deleteCert(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    SMProvider* provider = providerNamed(command);
    if (provider && command["certid"].isInt())
        result = allowed(Access::Action::kDelete,
                         [] { return std::string("delete a certificate from your token"); })
                     ? provider->deleteCert(command["certid"].asInt())
                     : -1;
    output = sgWriteCompact(providerReply(command, result, true));
    return result;
}

int PageSession::getCertList(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    certlist names;
    const std::vector<std::string>* pubs = nullptr;
    const Json::Value& query = command["query"];
    SMProvider* provider = providerNamed(command);
    if (provider && query.isObject() &&
        !allowed(Access::Action::kSeeCertificates, kSeeCertificates)) {
        result = kResultFailed;
    } else if (provider && query.isObject()) {
        certificate_info_t ci;
        auto text = [&query](const char* name, std::string& field) {
            if (query[name].isString()) field = query[name].asString();
        };
        text("subject", ci.subject);
        text("sn", ci.sn);
        text("cn", ci.CN);
        text("c", ci.C);
        text("e", ci.E);
        text("o", ci.O);
        text("ou", ci.OU);
        if (query["nkeys"].isInt()) ci.nKeys = query["nkeys"].asInt();
        text("pub", ci.PUB);
        // The upper-case names come later and win over their twins.
        text("SN", ci.sn);
        text("CN", ci.CN);
        text("C", ci.C);
        text("E", ci.E);
        text("O", ci.O);
        text("OU", ci.OU);
        text("PUB", ci.PUB);
        result = provider->enumerateCerts(ci, names);
        Listed& mine = m_listed[command["pid"].asInt()];
        mine.certs = provider->listed();
        mine.pubs = provider->listedTexts();
        pubs = &mine.pubs;
    }
    Json::Value reply = providerReply(command, result);
    int certid = 0;
    for (const std::string& name : names) {
        Json::Value entry;
        entry["certid"] = certid;
        entry["name"] = name;
        entry["pub"] = pubs && static_cast<size_t>(certid) < pubs->size()
                           ? (*pubs)[static_cast<size_t>(certid)]
                           : std::string();
        reply["certlist"].append(entry);
        ++certid;
    }
    reply["certnumber"] = certid;
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::selectCert(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    SMProvider* provider = providerNamed(command);
    if (provider && command["type"].isInt()) {
        int certid = intOr(command["certid"], -1);
        m_selsmcert.reset();
        result = provider->selectCert(command["type"].asInt(), certid,
                                      m_listed[command["pid"].asInt()].certs, m_selsmcert);
        m_cretID = certid;
        m_selectedLibrary = m_selsmcert ? provider->name() : std::string();
    }
    output = sgWriteCompact(providerReply(command, result, true));
    return result;
}

int PageSession::getKeyCount(const Json::Value& command, std::string& output) {
    SMProvider* provider = providerNamed(command);
    if (!provider || !command["type"].isInt()) return kResultFailed;
    std::vector<std::string> devices;
    int result = provider->getKeyCount(devices);
    if (result != kResultOk) return result;  // the dispatcher's default reply
    Json::Value reply;
    reply["certid"] = sgEcho(command, "certid");
    reply["devNmu"] = static_cast<int>(devices.size());
    reply["pid"] = sgEcho(command, "pid");
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::selectKey(const Json::Value&, std::string&) { return kResultFailed; }

int PageSession::get_dev_info(const Json::Value& command, std::string& output) {
    int result = 0;
    if (command["pid"].isInt()) {
        // Read before the provider is looked up: a "type" the JSON library
        // cannot convert escapes to the request entry either way.
        std::string name = command["name"].asString();
        int type = command["type"].asInt();
        SMProvider* provider = getProviderByID(command["pid"].asInt());
        result = provider ? provider->probeDevice(name, type) : kResultNotRun;
    }
    Json::Value reply;
    reply["dev"] = result;
    output = sgWriteCompact(reply);
    return result;
}
