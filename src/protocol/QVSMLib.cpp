/*
 * Dispatches one JSON command of a session to its handlers and works out which token libraries a
 * command concerns. invoke() parses the text, runs the provider handler picked by "pcode" and then
 * the certificate handler picked by "ccode", and builds a default reply if neither wrote one. The
 * handlers share the provider map m_pl and the selected certificate, so a certificate command
 * depends on a selection made earlier. librariesFor() and librariesHeld() only read that state.
 */
#include "protocol/QVSMLib.h"

#include <algorithm>

#include "codec/CodePage.h"
#include "protocol/Access.h"
#include "protocol/DialogText.h"
#include "protocol/JsonText.h"
#include "protocol/RequestContext.h"
#include "provider/ResultCode.h"
#include "provider/SMCertificate.h"
#include "provider/SMProvider.h"
#include "provider/TrustedLibrary.h"

// The position is the command number, so "pcode" 5 runs getCertList. Reordering changes the
// protocol, and the size must match the bound tested in invoke().
const QVSMLib::Handler QVSMLib::kProviderCommands[10] = {
    &QVSMLib::getProvider, &QVSMLib::genCSR,       &QVSMLib::impCert,    &QVSMLib::expCert,
    &QVSMLib::deleteCert,  &QVSMLib::getCertList,  &QVSMLib::selectCert, &QVSMLib::getKeyCount,
    &QVSMLib::selectKey,   &QVSMLib::get_dev_info,
};
const QVSMLib::Handler QVSMLib::kCertificateCommands[7] = {
    &QVSMLib::getCertInfo, &QVSMLib::sign,   &QVSMLib::verify,     &QVSMLib::encrypt,
    &QVSMLib::decrypt,     &QVSMLib::setPin, &QVSMLib::signDigest,
};

QVSMLib::QVSMLib() = default;
QVSMLib::~QVSMLib() = default;

SMProvider* QVSMLib::getProviderByID(int pid) const {
    auto it = m_pl.find(pid);
    return it == m_pl.end() ? nullptr : it->second;
}

// A missing "pid" reads as null from a const value, which is not an int, and so gives nullptr like
// an unknown one.
SMProvider* QVSMLib::providerNamed(const Json::Value& command) const {
    const Json::Value& pid = command["pid"];
    return pid.isInt() ? getProviderByID(pid.asInt()) : nullptr;
}

// emplace() does not replace: a pid already in the map keeps its first provider.
void QVSMLib::addProvider(int pid, SMProvider* smp) { m_pl.emplace(pid, smp); }

// `session` may be null, in which case only a library named in the command itself can be found.
// Paths come in order of discovery, each once.
std::vector<std::string> QVSMLib::librariesFor(const QVSMLib* session, const Json::Value& data) {
    std::vector<std::string> paths;
    if (!data.isObject()) return paths;
    auto add = [&paths](const std::string& path) {
        if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    };
    const Json::Value& pid = data["pid"];
    const SMProvider* provider =
        session && pid.isInt() ? session->getProviderByID(pid.asInt()) : nullptr;
    // With "pcode" 9 both the named library and that of the "pid" provider are listed; with 0 only
    // the named one, and with 8 neither.
    if (data["pcode"].isInt()) {
        const int pcode = data["pcode"].asInt();
        // getProvider and get_dev_info name a library of their own.
        if ((pcode == 0 || pcode == 9) && data["name"].isString())
            add(TokenLibraryPath(data["name"].asString()));
        if (pcode != 0 && pcode != 8 && provider) add(provider->name());
    }
    if (data["ccode"].isInt() && session) {
        // Certificate commands work on the selection, whichever provider made it.
        if (session->m_selsmcert) add(session->m_selectedLibrary);
        else if (provider) add(provider->name());
    }
    return paths;
}

// The selection's library is added after those of the providers, and appears once even when a
// provider has the same path.
std::vector<std::string> QVSMLib::librariesHeld(const QVSMLib& session) {
    std::vector<std::string> paths;
    auto add = [&paths](const std::string& path) {
        if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    };
    for (const auto& provider : session.m_pl) add(provider.second->name());
    add(session.m_selectedLibrary);
    return paths;
}

std::string QVSMLib::origin() const { return m_context ? m_context->origin : std::string("null"); }

bool QVSMLib::allowed(Access::Action action, const std::function<std::string()>& what) const {
    return Access::Allowed(origin(), action, what);
}

std::string QVSMLib::quotedSubject() const { return DialogText::Quoted(subject()); }

std::string QVSMLib::subject() const {
    return m_selsmcert ? m_selsmcert->subjectName() : std::string();
}

void QVSMLib::setCodePage(int codepage) { CodePage::Set(codepage); }

int QVSMLib::invoke(const std::string& input, std::string& output) {
    int result = kResultNotRun;
    int pcode = -1, ccode = -1;
    bool readP = false, readC = false;
    output.clear();
    // PIN dialogs during this command name the page that sent it.
    Access::CurrentOrigin current(origin());

    Json::Value command;
    // The command may carry a PIN or data: its texts are wiped once it is
    // answered, or when a member of the wrong type ends it.
    struct Wipe {
        Json::Value& value;
        ~Wipe() { sgWipeStrings(value); }
    } wipe{command};
    if (!input.empty() && sgParseStrict(input, command)) {
        if (command["pcode"].isInt()) {
            pcode = command["pcode"].asInt();
            readP = true;
            // A missing "codepage" reads as 0 and leaves the setting alone; a text here throws and
            // ends the command before its handler runs.
            int codepage = command["codepage"].asInt();
            if (codepage != 0) setCodePage(codepage);
            if (Handler handler = pcode >= 0 && pcode < 10 ? kProviderCommands[pcode] : nullptr)
                result = (this->*handler)(command, output);
        }
        // When a command carries both numbers, this handler's result replaces the provider's. An
        // unknown "ccode" leaves the provider's result and reply in place.
        if (command["ccode"].isInt()) {
            ccode = command["ccode"].asInt();
            readC = true;
            if (Handler handler = ccode >= 0 && ccode < 7 ? kCertificateCommands[ccode] : nullptr)
                result = (this->*handler)(command, output);
        }
    }

    // For example, "pcode" 12 has no handler, so the reply holds kResultNotRun as "code" and 12 as
    // "pid".
    if (output.empty()) {
        Json::Value reply;
        reply["code"] = result;
        // In the default reply "pid" carries the command number.
        if (readP) reply["pid"] = pcode;
        if (readC) reply["ccode"] = ccode;
        output = sgWriteCompact(reply);
    }
    return result;
}
