// Provider commands: "pcode" 0 to 9.
#include "codec/Base64.h"
#include "codec/CertRequestRecord.h"
#include "protocol/JsonText.h"
#include "protocol/PageSession.h"
#include "protocol/WireCodes.h"
#include "provider/SMCertificate.h"
#include "provider/SMProvider.h"
#include "provider/SMProviderManager.h"

using WireCodes::Command;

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

// A member of the wrong type counts as missing, where asString could throw or convert it.
std::string textOr(const Json::Value& v, const std::string& fallback = std::string()) {
    return v.isString() ? v.asString() : fallback;
}

// isInt also tests the range: 3000000000 does not fit an int, so it yields the fallback and not a
// truncated number.
int intOr(const Json::Value& v, int fallback) { return v.isInt() ? v.asInt() : fallback; }
}  // namespace

// The manager shares providers between sessions, while the number in the reply belongs to this
// session. So three cases matter: loaded just now, already numbered here, and loaded by another
// session. `pid` stays -1 when the provider gets no number.
int PageSession::getProvider(const Json::Value& command, std::string& output) {
    ProviderResult result;
    int pid = -1;
    const Json::Value& name = command["name"];
    const Json::Value& type = command["type"];
    if (name.isString() && type.isInt()) {
        SMProvider* provider = nullptr;
        result = SMProviderManager::shareInstance()->obtainProvider(
            m_settings->tokens, name.asString(), type.asInt(), &provider);
        if (result.outcome == Outcome::Done) {
            // Numbers are handed out densely from 0: with providers 0 and 1 registered, the next
            // becomes 2. This holds only while entries are never erased from m_pl; after a
            // removal, size() could name a taken number and addProvider would ignore the new
            // provider.
            pid = static_cast<int>(m_pl.size());
            addProvider(pid, provider);
        } else if (result.outcome == Outcome::AlreadyLoaded) {
            // Compares pointers, so a page that loads the same library again gets its earlier
            // number back and not a second one.
            for (int i = 0; i < static_cast<int>(m_pl.size()); ++i) {
                if (getProviderByID(i) == provider) {
                    pid = i;
                    break;
                }
            }
            if (pid >= 0) {
                // While the token is pulled out the page learns it here.
                ProviderResult reset = provider->reset();
                if (reset.outcome == Outcome::Removed) result = reset;
            } else if (ProviderResult absent = provider->absent();
                       absent.outcome == Outcome::Removed) {
                result = absent;
            } else {
                // Another session loaded it first: this session numbers it now.
                pid = static_cast<int>(m_pl.size());
                addProvider(pid, provider);
                result = absent;
            }
        }
    }
    const int code = WireCodes::Code(Command::GetProvider, result);
    Json::Value reply;
    reply["code"] = code;
    reply["pcode"] = sgEcho(command, "pcode");
    reply["pid"] = pid;
    output = sgWriteCompact(reply);
    return code;
}

// Apart from "hash", members of "csrinfo" that are missing or mistyped fall back to defaults, such
// as a key size of 2048, and do not stop the command. The person is asked only after the provider,
// "csrinfo" and the hash have passed their tests.
int PageSession::genCSR(const Json::Value& command, std::string& output) {
    ProviderResult result;
    std::string request;
    const Json::Value& info = command["csrinfo"];
    SMProvider* provider = providerNamed(command);
    // A "hash" outside the digest table is a request the command cannot
    // run, like a missing member; without "hash" the request is signed
    // with SHA-256 (an RSA key).
    const Json::Value& hash = info.isObject() ? info["hash"] : Json::Value::nullSingleton();
    int hashValue = HASH_SHA256;
    // A string, boolean or null "hash" keeps SHA-256. A number that is not an int, such as 1.5,
    // becomes -1 so that it does not pass for the default.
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
        result = ifAllowed(
            Access::Action::kGenerateKey,
            [] { return std::string("generate a new key pair on your token"); },
            [&] { return provider->genCSR(csr, request); });
    }
    const int code = WireCodes::Code(Command::GenCSR, result);
    Json::Value reply = providerReply(command, code);
    reply["csr"] = Base64::encode64(request);
    output = sgWriteCompact(reply);
    return code;
}

// "data" goes to the provider as sent; "format" tells it how to read the text, and nothing is
// decoded here.
int PageSession::impCert(const Json::Value& command, std::string& output) {
    ProviderResult result;
    SMProvider* provider = providerNamed(command);
    if (provider && command["data"].isString() && command["format"].isInt())
        result = ifAllowed(
            Access::Action::kImport,
            [] { return std::string("write a certificate onto your token"); },
            [&] {
                return provider->importCert(command["data"].asString(), command["format"].asInt());
            });
    const int code = WireCodes::Code(Command::ImpCert, result);
    output = sgWriteCompact(providerReply(command, code));
    return code;
}

// "certid" is a position in the list this session last got from getCertList for the same "pid", so
// a page has to list before it can export.
int PageSession::expCert(const Json::Value& command, std::string& output) {
    ProviderResult result;
    std::string exported;
    SMProvider* provider = providerNamed(command);
    if (provider && command["certid"].isInt())
        result = ifAllowed(Access::Action::kSeeCertificates, kSeeCertificates, [&] {
            // The map's operator[] adds an empty entry when this session has not listed the
            // provider yet, so the provider then sees an empty list. asInt is fine here because
            // providerNamed returns a provider only for an integer "pid".
            return provider->exportCert(command["certid"].asInt(),
                                        m_listed[command["pid"].asInt()].certs, exported);
        });
    const int code = WireCodes::Code(Command::ExpCert, result);
    Json::Value reply = providerReply(command, code, true);
    // The provider already hands out Base64; pages expect it encoded once more.
    reply["data"] = Base64::encode64(exported);
    output = sgWriteCompact(reply);
    return code;
}

int PageSession::deleteCert(const Json::Value& command, std::string& output) {
    ProviderResult result;
    SMProvider* provider = providerNamed(command);
    if (provider && command["certid"].isInt())
        result = ifAllowed(
            Access::Action::kDelete,
            [] { return std::string("delete a certificate from your token"); },
            [&] { return provider->deleteCert(command["certid"].asInt()); });
    const int code = WireCodes::Code(Command::DeleteCert, result);
    output = sgWriteCompact(providerReply(command, code, true));
    return code;
}

// Fills a filter from "query", lets the provider enumerate, and keeps the resulting objects so
// that expCert and selectCert can use the numbers sent here. A refused request leaves the earlier
// list, and thus the numbers the page already has, unchanged.
int PageSession::getCertList(const Json::Value& command, std::string& output) {
    ProviderResult result;
    certlist names;
    const std::vector<std::string>* pubs = nullptr;
    const Json::Value& query = command["query"];
    SMProvider* provider = providerNamed(command);
    if (provider && query.isObject() &&
        !allowed(Access::Action::kSeeCertificates, kSeeCertificates)) {
        result = ProviderResult::Of(Outcome::Refused);
    } else if (provider && query.isObject()) {
        certificate_info_t ci;
        // Writes a field only when the member is a string, so a missing upper-case name does not
        // erase what its lower-case twin set: {"cn":"A"} keeps A, while {"cn":"A","CN":"B"} ends
        // with B.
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
        // Must follow enumerateCerts, which produces the list being copied. The session keeps its
        // own copy because the provider may be listed again by another session. `pubs` can point
        // into the map entry, since a std::map does not move its elements.
        Listed& mine = m_listed[command["pid"].asInt()];
        mine.certs = provider->listed();
        mine.pubs = provider->listedTexts();
        pubs = &mine.pubs;
    }
    const int code = WireCodes::Code(Command::GetCertList, result);
    Json::Value reply = providerReply(command, code);
    int certid = 0;
    // "certid" counts from 0 in the order of `names`. With no names the loop does not run, so the
    // reply has "certnumber" 0 and no "certlist" member at all.
    for (const std::string& name : names) {
        Json::Value entry;
        entry["certid"] = certid;
        entry["name"] = name;
        // `pubs` is null after a refusal, and it could hold fewer texts than there are names; the
        // bounds test then gives an empty "pub" where an index would read past the end.
        entry["pub"] = pubs && static_cast<size_t>(certid) < pubs->size()
                           ? (*pubs)[static_cast<size_t>(certid)]
                           : std::string();
        reply["certlist"].append(entry);
        ++certid;
    }
    reply["certnumber"] = certid;
    output = sgWriteCompact(reply);
    return code;
}

// Sets the certificate on which the "ccode" commands work. A command without a provider or an
// integer "type" changes nothing, so the earlier selection remains in use.
int PageSession::selectCert(const Json::Value& command, std::string& output) {
    ProviderResult result;
    SMProvider* provider = providerNamed(command);
    if (provider && command["type"].isInt()) {
        int certid = intOr(command["certid"], -1);
        // Dropped before the attempt, so a failed selection leaves none, and later commands cannot
        // go on using the previous certificate by mistake.
        m_selsmcert.reset();
        result = provider->selectCert(command["type"].asInt(), certid,
                                      m_listed[command["pid"].asInt()].certs, m_selsmcert);
        // Kept for getCertInfo, which passes it along with the selection. It is -1 when the
        // command had no integer "certid".
        m_cretID = certid;
        m_selectedLibrary = m_selsmcert ? provider->name() : std::string();
    }
    const int code = WireCodes::Code(Command::SelectCert, result);
    output = sgWriteCompact(providerReply(command, code, true));
    return code;
}

// The member types are tested before the provider because providerNamed returns null in both
// cases: a malformed command answers NotRun, an integer "pid" that names nothing answers
// NoProvider. Neither return touches `output`.
int PageSession::getKeyCount(const Json::Value& command, std::string& output) {
    SMProvider* provider = providerNamed(command);
    if (!command["pid"].isInt() || !command["type"].isInt())
        return WireCodes::Code(Command::GetKeyCount, ProviderResult::Of(Outcome::NotRun));
    if (!provider)
        return WireCodes::Code(Command::GetKeyCount, ProviderResult::Of(Outcome::NoProvider));
    std::vector<std::string> devices;
    const int result = WireCodes::Code(Command::GetKeyCount, provider->getKeyCount(devices));
    if (result != WireCodes::kOk) return result;  // the dispatcher's default reply
    Json::Value reply;
    reply["certid"] = sgEcho(command, "certid");
    // Only the number of devices is sent, not their names. Pages read the key in this spelling, so
    // it is part of the protocol.
    reply["devNmu"] = static_cast<int>(devices.size());
    reply["pid"] = sgEcho(command, "pid");
    output = sgWriteCompact(reply);
    return result;
}

// Answers NotOffered whatever the command holds and writes no reply of its own. The function still
// fills its place in the table of ten provider commands.
int PageSession::selectKey(const Json::Value&, std::string&) {
    return WireCodes::Code(Command::SelectKey, ProviderResult::Of(Outcome::NotOffered));
}

// The reply holds just "dev", which is also the returned code; it echoes neither "pcode" nor
// "pid".
int PageSession::get_dev_info(const Json::Value& command, std::string& output) {
    ProviderResult result;  // without a "pid" nothing is asked for
    if (command["pid"].isInt()) {
        // Read before the provider is looked up: a "type" the JSON library
        // cannot convert escapes to the request entry either way.
        std::string name = command["name"].asString();
        // A missing "type" converts to 0 and a missing "name" to an empty string, so both may be
        // left out and the probe still runs.
        int type = command["type"].asInt();
        SMProvider* provider = getProviderByID(command["pid"].asInt());
        result =
            provider ? provider->probeDevice(name, type) : ProviderResult::Of(Outcome::NoProvider);
    }
    const int dev = WireCodes::Code(Command::GetDevInfo, result);
    Json::Value reply;
    reply["dev"] = dev;
    output = sgWriteCompact(reply);
    return dev;
}
