// A PKCS#11 module in front of SoftHSM2 that behaves like the maker modules
// which ask for the PIN themselves: every session it opens is logged in as
// the user with the PIN in P11SHIM_PIN. With P11SHIM_MAX_SESSIONS set it also
// holds no more than that many open sessions, as small tokens do, and refuses
// the next one with CKR_SESSION_COUNT. Everything else goes straight to the
// real module.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST g_list;
CK_FUNCTION_LIST* g_real = nullptr;
unsigned long g_open = 0;

unsigned long sessionLimit() {
    const char* max = std::getenv("P11SHIM_MAX_SESSIONS");
    return max ? std::strtoul(max, nullptr, 10) : 0;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify, CK_SESSION_HANDLE* session) {
    const unsigned long limit = sessionLimit();
    if (limit != 0 && g_open >= limit) return CKR_SESSION_COUNT;
    CK_RV rv = g_real->C_OpenSession(slot, flags, app, notify, session);
    if (rv != CKR_OK) return rv;
    ++g_open;
    if (const char* pin = std::getenv("P11SHIM_PIN")) {
        std::string text(pin);
        CK_RV login = g_real->C_Login(*session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&text[0]), text.size());
        if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) {
            g_real->C_CloseSession(*session);
            --g_open;
            return login;
        }
    }
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
    CK_RV rv = g_real->C_CloseSession(session);
    if (rv == CKR_OK && g_open > 0) --g_open;
    return rv;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
    CK_RV rv = g_real->C_CloseAllSessions(slot);
    if (rv == CKR_OK) g_open = 0;
    return rv;
}

CK_RV Finalize(void* reserved) {
    g_open = 0;
    return g_real->C_Finalize(reserved);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    if (g_real == nullptr) {
        void* handle = dlopen(P11SHIM_TARGET, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return CKR_GENERAL_ERROR;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST* real = nullptr;
        if (get == nullptr || get(&real) != CKR_OK || real == nullptr) return CKR_GENERAL_ERROR;
        g_real = real;
        g_list = *real;
        g_list.C_OpenSession = OpenSession;
        g_list.C_CloseSession = CloseSession;
        g_list.C_CloseAllSessions = CloseAllSessions;
        g_list.C_Finalize = Finalize;
    }
    *list = &g_list;
    return CKR_OK;
}
