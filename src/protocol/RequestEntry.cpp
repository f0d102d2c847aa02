#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "protocol/JsonText.h"
#include "protocol/PageSession.h"
#include "protocol/PageSettings.h"
#include "protocol/RequestContext.h"
#include "protocol/SealgateEntry.h"
#include "protocol/WireCodes.h"
#include "sealgate/Version.h"

const char* const kSealgateVersion = SEALGATE_VERSION;

namespace {
// Sessions by origin and name together, created on first use: a page of
// another origin that sends the same "id" gets a session of its own. At most
// sessions.max are kept: making one more drops the least recently used of
// the same origin (of all origins when it has none), with its selection and
// whatever PKCS#11 sessions only it still held, so one origin making new
// names cannot push out another's sessions. `m_order` holds the keys, most
// recently used first. Commands run on several threads: the table is used
// under `g_sessionsLock` only, and a session is shared with the command that
// runs it, so dropping it from the table never pulls it from under that command.
struct SessionKey {
    std::string origin, id;
    bool operator<(const SessionKey& other) const {
        return origin != other.origin ? origin < other.origin : id < other.id;
    }
};
struct SessionSlot {
    std::shared_ptr<PageSession> session;
    std::list<SessionKey>::iterator use;
};
std::map<SessionKey, SessionSlot> m_sm;
std::list<SessionKey> m_order;
std::mutex g_sessionsLock;

void dropLeastRecentlyUsed(const std::string& origin) {
    auto victim = std::prev(m_order.end());
    for (auto it = m_order.rbegin(); it != m_order.rend(); ++it) {
        if (it->origin == origin) {
            victim = std::prev(it.base());
            break;
        }
    }
    m_sm.erase(*victim);
    m_order.erase(victim);
}

std::shared_ptr<PageSession> sessionNamed(const std::shared_ptr<const PageSettings>& settings,
                                          const std::string& origin, const std::string& id) {
    std::lock_guard<std::mutex> lock(g_sessionsLock);
    SessionKey key{origin, id};
    auto found = m_sm.find(key);
    if (found != m_sm.end()) {
        m_order.splice(m_order.begin(), m_order, found->second.use);
        return found->second.session;
    }
    const size_t most = settings->maxSessions < 1 ? 1 : static_cast<size_t>(settings->maxSessions);
    while (!m_order.empty() && m_sm.size() >= most) dropLeastRecentlyUsed(origin);
    m_order.push_front(key);
    SessionSlot& slot = m_sm[key];
    slot.session = std::make_shared<PageSession>(settings);
    slot.use = m_order.begin();
    return slot.session;
}
}  // namespace

size_t SessionCount() {
    std::lock_guard<std::mutex> lock(g_sessionsLock);
    return m_sm.size();
}

namespace {
// "pcode N" / "ccode N" for the request log; the certificate command wins, as in the dispatcher.
std::string commandName(const Json::Value& data) {
    if (!data.isObject()) return std::string();
    if (data["ccode"].isInt()) return "ccode " + std::to_string(data["ccode"].asInt());
    if (data["pcode"].isInt()) return "pcode " + std::to_string(data["pcode"].asInt());
    return std::string();
}
}  // namespace

int SealgateEntry(const std::shared_ptr<const PageSettings>& settings, const std::string& command,
                  SealgateNotifyFn notify, CHttpRequest* /*request*/, RequestContext* context) {
    std::string reply;
    int result = SealgateEntry(settings, command, reply, context);
    if (result == WireCodes::kFailed && reply.empty()) return result;
    notify(reply);
    return result;
}

int SealgateEntry(const std::shared_ptr<const PageSettings>& settings, const std::string& command,
                  std::string& reply, RequestContext* context) {
    reply.clear();
    try {
        Json::Value envelope;
        if (!sgParseStrict(command, envelope)) return WireCodes::kFailed;

        // The envelope and the command text may carry a PIN or data: wiped
        // once the command is answered.
        std::string inner;
        struct Wipe {
            Json::Value& envelope;
            std::string& inner;
            ~Wipe() {
                sgWipeStrings(envelope);
                if (!inner.empty()) OPENSSL_cleanse(&inner[0], inner.size());
            }
        } wipe{envelope, inner};
        int interfacetype = envelope["interfacetype"].asInt();
        std::string id = envelope["id"].asString();
        const std::string origin = context ? context->origin : std::string("null");
        inner = sgWriteCompact(envelope["data"]);

        int result = WireCodes::kOk;
        std::string out;
        if (context)
            context->command = interfacetype == 1 ? "version" : commandName(envelope["data"]);
        if (interfacetype == 0) {
            std::shared_ptr<PageSession> held = sessionNamed(settings, origin, id);
            PageSession& session = *held;
            // The session sees the request's context only while it runs this command.
            struct Scope {
                PageSession& s;
                ~Scope() { s.setcontext(nullptr); }
            } scope{session};
            session.setcontext(context);
            result = session.invoke(inner, out);
        } else if (interfacetype == 1) {
            std::shared_ptr<PageSession> session = sessionNamed(settings, origin, id);
            std::string ignored;
            result = session->invoke(inner, ignored);
            Json::Value version;
            version["code"] = WireCodes::kOk;
            version["data"] = std::string(kSealgateVersion) + " " + getosname();
            out = sgWriteCompact(version);
        }
        if (!out.empty()) out.pop_back();  // the compact writer's newline
        if (context) context->code = interfacetype == 1 ? WireCodes::kOk : result;
        reply = std::move(out);
        return result;
    } catch (const std::exception&) {
        return WireCodes::kFailed;
    }
}

CommandAddress AddressOf(const std::string& command) {
    CommandAddress address;
    Json::Value envelope;
    try {
        if (sgParseStrict(command, envelope) && envelope.isObject()) {
            address.session = envelope["id"].asString();
            const int interfacetype = envelope["interfacetype"].asInt();
            address.runs = interfacetype == 0 || interfacetype == 1;
            const Json::Value& data = envelope["data"];
            if (address.runs && data.isObject()) {
                address.data = Json::Value(Json::objectValue);
                for (const char* member : {"pid", "pcode", "ccode", "name"})
                    if (data.isMember(member)) address.data[member] = data[member];
            }
        }
    } catch (const std::exception&) {
        address.runs = false;
        address.data = Json::Value();
    }
    sgWipeStrings(envelope);  // the command's data may carry a PIN
    return address;
}

CommandRoute RouteOf(const PageSettings& settings, const CommandAddress& address,
                     const std::string& origin) {
    CommandRoute route;
    route.session = address.session;
    if (!address.runs) return route;
    try {
        // Looked up without being made or moved up the list of recent use.
        std::lock_guard<std::mutex> lock(g_sessionsLock);
        auto found = m_sm.find(SessionKey{origin, address.session});
        const PageSession* session = found == m_sm.end() ? nullptr : found->second.session.get();
        route.libraries =
            PageSession::librariesFor(settings.tokens->libraries, session, address.data);
        if (session && !route.libraries.empty()) route.held = PageSession::librariesHeld(*session);
    } catch (const std::exception&) {
        route = CommandRoute();
        route.session = address.session;
    }
    return route;
}

CommandRoute RouteOf(const PageSettings& settings, const std::string& command,
                     const std::string& origin) {
    return RouteOf(settings, AddressOf(command), origin);
}
