/*
 * Runs the JSON commands of one page against the providers and the selected certificate its
 * session holds. invoke parses the text, picks handlers from two tables by "pcode" and "ccode",
 * and writes a default reply when they leave the output empty. librariesFor reads the same members
 * without running anything and lists the token libraries the command concerns, so its command
 * numbers must agree with the tables. Consent questions go through allowed, which adds the
 * session's settings and origin.
 */
#include "protocol/PageSession.h"

#include <algorithm>

#include "codec/CodePage.h"
#include "protocol/Access.h"
#include "protocol/DialogText.h"
#include "protocol/JsonText.h"
#include "protocol/RequestContext.h"
#include "protocol/WireCodes.h"
#include "provider/SMCertificate.h"
#include "provider/SMProvider.h"
#include "provider/TrustedLibrary.h"

// The index is the "pcode" a page sends, so reordering entries changes what existing commands do.
// The size must match the bound tested in invoke, and librariesFor relies on positions 0, 8 and 9.
const PageSession::Handler PageSession::kProviderCommands[10] = {
    &PageSession::getProvider,  &PageSession::genCSR,      &PageSession::impCert,
    &PageSession::expCert,      &PageSession::deleteCert,  &PageSession::getCertList,
    &PageSession::selectCert,   &PageSession::getKeyCount, &PageSession::selectKey,
    &PageSession::get_dev_info,
};
// Indexed by "ccode" in the same way: 0 is getCertInfo, 5 is setPin.
const PageSession::Handler PageSession::kCertificateCommands[7] = {
    &PageSession::getCertInfo, &PageSession::sign,    &PageSession::verify,
    &PageSession::encrypt,     &PageSession::decrypt, &PageSession::setPin,
    &PageSession::signDigest,
};

// The settings pointer must not be null: allowed dereferences it unchecked.
PageSession::PageSession(std::shared_ptr<const PageSettings> settings)
    : m_settings(std::move(settings)) {}
PageSession::~PageSession() = default;

SMProvider* PageSession::getProviderByID(int pid) const {
    auto it = m_pl.find(pid);
    return it == m_pl.end() ? nullptr : it->second;
}

// Null when "pid" is absent, not an integer or unknown to this session, so callers must test the
// result.
SMProvider* PageSession::providerNamed(const Json::Value& command) const {
    const Json::Value& pid = command["pid"];
    return pid.isInt() ? getProviderByID(pid.asInt()) : nullptr;
}

// emplace leaves an existing entry alone: adding a second provider under a used pid changes
// nothing.
void PageSession::addProvider(int pid, SMProvider* smp) { m_pl.emplace(pid, smp); }

// `session` may be null; then only a library given by "name" can be listed. Paths keep the order
// in which they were found, without duplicates.
std::vector<std::string> PageSession::librariesFor(const TokenLibraryRules& rules,
                                                   const PageSession* session,
                                                   const Json::Value& data) {
    std::vector<std::string> paths;
    // Strict parsing also accepts an array as root, and looking up a member by name on one would
    // fail.
    if (!data.isObject()) return paths;
    auto add = [&paths](const std::string& path) {
        if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    };
    const Json::Value& pid = data["pid"];
    const SMProvider* provider =
        session && pid.isInt() ? session->getProviderByID(pid.asInt()) : nullptr;
    if (data["pcode"].isInt()) {
        const int pcode = data["pcode"].asInt();
        // getProvider and get_dev_info name a library of their own.
        if ((pcode == 0 || pcode == 9) && data["name"].isString())
            add(TokenLibraryPath(rules, data["name"].asString()));
        // For command 9 this can add a second path, the provider's beside the named one. Commands
        // 0 and 8 leave the provider of "pid" out.
        if (pcode != 0 && pcode != 8 && provider) add(provider->name());
    }
    // Not an alternative to the block above: invoke runs both handlers when a command has both
    // codes, so both may add paths.
    if (data["ccode"].isInt() && session) {
        // Certificate commands work on the selection, whichever provider made it.
        if (session->m_selsmcert) add(session->m_selectedLibrary);
        else if (provider) add(provider->name());
    }
    return paths;
}

// The selection's library is added separately, so it is listed even if no provider in the map has
// that path.
std::vector<std::string> PageSession::librariesHeld(const PageSession& session) {
    std::vector<std::string> paths;
    auto add = [&paths](const std::string& path) {
        if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    };
    for (const auto& provider : session.m_pl) add(provider.second->name());
    add(session.m_selectedLibrary);
    return paths;
}

// Without a request context the page counts as "null", which Access::Allowed asks about each time
// for want of a lasting permission.
std::string PageSession::origin() const {
    return m_context ? m_context->origin : std::string("null");
}

// May block while a person answers the dialog; `what` is called only if that dialog is shown.
bool PageSession::allowed(Access::Action action, const std::function<std::string()>& what) const {
    return Access::Allowed(*m_settings, origin(), action, what);
}

std::string PageSession::quotedSubject() const { return DialogText::Quoted(subject()); }

std::string PageSession::subject() const {
    return m_selsmcert ? m_selsmcert->subjectName() : std::string();
}

void PageSession::setCodePage(int codepage) { CodePage::Set(codepage); }

int PageSession::invoke(const std::string& input, std::string& output) {
    int result = WireCodes::kNotRun;
    int pcode = -1, ccode = -1;
    bool readP = false, readC = false;
    output.clear();
    // PIN dialogs during this command name the page that sent it.
    Access::CurrentOrigin current(origin());

    Json::Value command;
    // The command may carry a PIN or data: its texts are wiped once it is
    // answered, or when a member of the wrong type ends it.
    struct Wipe {
        // Declared after `command`, so it is destroyed first and wipes the texts while they still
        // exist, also when an exception leaves invoke.
        Json::Value& value;
        ~Wipe() { sgWipeStrings(value); }
    } wipe{command};
    if (!input.empty() && sgParseStrict(input, command)) {
        if (command["pcode"].isInt()) {
            pcode = command["pcode"].asInt();
            readP = true;
            // A missing "codepage" reads as 0 and keeps the current setting. It is applied before
            // the handler runs.
            int codepage = command["codepage"].asInt();
            if (codepage != 0) setCodePage(codepage);
            // A number outside the table runs nothing and leaves `result` at kNotRun.
            if (Handler handler = pcode >= 0 && pcode < 10 ? kProviderCommands[pcode] : nullptr)
                result = (this->*handler)(command, output);
        }
        // Runs after any "pcode" handler, on the same `output`; its result replaces the earlier
        // one.
        if (command["ccode"].isInt()) {
            ccode = command["ccode"].asInt();
            readC = true;
            if (Handler handler = ccode >= 0 && ccode < 7 ? kCertificateCommands[ccode] : nullptr)
                result = (this->*handler)(command, output);
        }
    }

    // A "pcode" of 12 ends here with kNotRun as "code" and 12 as "pid". Text that does not parse
    // gets "code" alone.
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
