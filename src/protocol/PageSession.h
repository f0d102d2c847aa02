#pragma once
// A session: the providers a page has loaded and the certificate it selected,
// and the dispatcher that runs one provider and one certificate command.
#include <json/json.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Access.h"
#include "provider/ProviderResult.h"
#include "provider/SMProviderManager.h"

struct RequestContext;
class SMProvider;
class SMCertificate;
class SecretText;

class PageSession {
public:
    typedef std::map<int, SMProvider*> providerlist;

    // `settings`: who may use a key, the dialogs, and the token settings its
    // providers are made with.
    explicit PageSession(std::shared_ptr<const PageSettings> settings);
    ~PageSession();
    PageSession(const PageSession&) = delete;
    PageSession& operator=(const PageSession&) = delete;

    // Runs the command in `input` ("pcode" first, then "ccode") and sets
    // `output` to the reply; returns the reply's "code". May throw the JSON
    // library's exceptions for members of the wrong type; the request entry
    // catches them.
    int invoke(const std::string& input, std::string& output);

    static void setCodePage(int codepage);
    // The request being served (its origin); null outside a request.
    void setcontext(const RequestContext* context) { m_context = context; }
    const RequestContext* context() const { return m_context; }

    // The provider this session numbered `pid`, or null; never adds one.
    SMProvider* getProviderByID(int pid) const;
    // Registers `smp` under `pid` unless that number is taken.
    void addProvider(int pid, SMProvider* smp);

    // The token libraries (by path) that the command `data` would reach if
    // `session` (null: a session not made yet) ran it now, a library name
    // found under `rules`. Reads only.
    static std::vector<std::string> librariesFor(const TokenLibraryRules& rules,
                                                 const PageSession* session,
                                                 const Json::Value& data);
    // The token libraries (by path) whose objects `session` holds: those of
    // its providers and of its selection. Reads only.
    static std::vector<std::string> librariesHeld(const PageSession& session);

private:
    // Whether the request's origin may do `action` (`what` in words) with a
    // key or a token (asks the person when the settings say so).
    bool allowed(Access::Action action, const std::function<std::string()>& what) const;
    // `call()` when allowed, else Refused.
    template <typename Call>
    ProviderResult ifAllowed(Access::Action action, const std::function<std::string()>& what,
                             Call call) const {
        return allowed(action, what) ? call() : ProviderResult::Of(Outcome::Refused);
    }
    // The request's origin; "null" outside a request or without one.
    std::string origin() const;
    // The selected certificate's name as a dialog shows it: quoted, one line.
    std::string quotedSubject() const;
    // The selected certificate's common name, for the consent dialog.
    std::string subject() const;
    // The provider an integer "pid" of the command names, or null.
    SMProvider* providerNamed(const Json::Value& command) const;

    using Handler = int (PageSession::*)(const Json::Value& command, std::string& output);
    static const Handler kProviderCommands[10];
    static const Handler kCertificateCommands[7];

    // Provider commands ("pcode" 0 to 9).
    int getProvider(const Json::Value& command, std::string& output);
    int genCSR(const Json::Value& command, std::string& output);
    int impCert(const Json::Value& command, std::string& output);
    int expCert(const Json::Value& command, std::string& output);
    int deleteCert(const Json::Value& command, std::string& output);
    int getCertList(const Json::Value& command, std::string& output);
    int selectCert(const Json::Value& command, std::string& output);
    int getKeyCount(const Json::Value& command, std::string& output);
    int selectKey(const Json::Value& command, std::string& output);
    int get_dev_info(const Json::Value& command, std::string& output);

    // Certificate commands ("ccode" 0 to 6).
    int getCertInfo(const Json::Value& command, std::string& output);
    int sign(const Json::Value& command, std::string& output);
    int verify(const Json::Value& command, std::string& output);
    int encrypt(const Json::Value& command, std::string& output);
    int decrypt(const Json::Value& command, std::string& output);
    int setPin(const Json::Value& command, std::string& output);
    int signDigest(const Json::Value& command, std::string& output);
    // Presents a PIN the page sent to the selected certificate's token, or
    // refuses it (see setPin): Done, or why not.
    ProviderResult presentPagePin(const SecretText& pin, long& triesLeft);

    std::shared_ptr<const PageSettings> m_settings;
    providerlist m_pl;
    // What this session listed last with each of its providers: the
    // certificate objects its numbers select, and their Base64 texts. Another
    // session's list never renumbers them.
    struct Listed {
        std::vector<std::shared_ptr<SMCertificate>> certs;
        std::vector<std::string> pubs;
    };
    std::map<int, Listed> m_listed;
    // Shared: the selection stays usable after its provider lists again.
    std::shared_ptr<SMCertificate> m_selsmcert;
    std::string m_selectedLibrary;  // the path of the library the selection came from
    SMProviderManager m_smpm;       // constructing it registers the SM object ids
    int m_cretID = -1;
    const RequestContext* m_context = nullptr;
};
