// A PKCS#11 module in front of SoftHSM2 that behaves like the maker modules
// which ask for the PIN themselves: every session it opens is logged in as
// the user with the PIN in P11SHIM_PIN. With P11SHIM_MAX_SESSIONS set it also
// holds no more than that many open sessions, as small tokens do, and refuses
// the next one with CKR_SESSION_COUNT. With P11SHIM_REMOVED naming a file,
// the token is pulled out while that file exists: the slot reports no token,
// sessions cannot be opened, session calls answer CKR_DEVICE_REMOVED, and the
// sessions open before are gone for good, as with a real token. With
// P11SHIM_HOLD naming a folder, a slow token: while DIR/armed exists, the
// next C_GetSlotList, C_FindObjectsInit or C_SignInit renames it DIR/held
// and waits until DIR/release appears (both are then removed). With
// P11SHIM_FAULT naming a file whose lines read "C_NAME ACTION", that entry
// point behaves like a broken maker module while the line is there: crash
// (SIGSEGV), abort, exit (status 3), hang (sleeps until killed) or stdout
// (writes to standard output, closes it and the highest open descriptor, then
// carries on). Everything else goes straight to the real module.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

int highestOpenDescriptor() {
    int highest = -1;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != own && fd > highest) highest = fd;
    }
    closedir(dir);
    return highest;
}

// Applies the fault the P11SHIM_FAULT file gives `name`, if any.
void fault(const char* name) {
    const char* file = std::getenv("P11SHIM_FAULT");
    if (file == nullptr) return;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string entry, action;
        words >> entry >> action;
        if (entry != name) continue;
        if (action == "crash") {
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(SIGSEGV);
        } else if (action == "abort") {
            std::abort();
        } else if (action == "exit") {
            std::exit(3);
        } else if (action == "hang") {
            for (;;) pause();
        } else if (action == "stdout") {
            const std::string text = std::string("p11loginshim: ") + name + " writes here\n";
            const ssize_t written = write(1, text.data(), text.size());
            (void)written;
            close(1);
            const int high = highestOpenDescriptor();
            if (high > 2) close(high);
        }
    }
}

CK_SLOT_ID g_slot = 0;
bool g_pulled = false;

// True while the token is out; the first time, its sessions end.
bool removed() {
    const char* flag = std::getenv("P11SHIM_REMOVED");
    if (flag == nullptr || access(flag, F_OK) != 0) {
        g_pulled = false;
        return false;
    }
    if (!g_pulled) {
        g_pulled = true;
        g_real->C_CloseAllSessions(g_slot);
        g_open = 0;
    }
    return true;
}

void holdIfArmed() {
    const char* dir = std::getenv("P11SHIM_HOLD");
    if (dir == nullptr) return;
    const std::string armed = std::string(dir) + "/armed", held = std::string(dir) + "/held",
                      release = std::string(dir) + "/release";
    if (std::rename(armed.c_str(), held.c_str()) != 0) return;
    while (access(release.c_str(), F_OK) != 0) usleep(5000);
    std::remove(release.c_str());
    std::remove(held.c_str());
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID* slots, unsigned long* count) {
    holdIfArmed();
    return g_real->C_GetSlotList(present, slots, count);
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    fault("C_GetSlotInfo");
    CK_RV rv = g_real->C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && removed()) info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    return rv;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    return removed() ? CKR_DEVICE_REMOVED : g_real->C_GetSessionInfo(session, info);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, unsigned long count) {
    holdIfArmed();
    fault("C_FindObjectsInit");
    return removed() ? CKR_DEVICE_REMOVED : g_real->C_FindObjectsInit(session, tmpl, count);
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                        unsigned long count) {
    return removed() ? CKR_DEVICE_REMOVED
                     : g_real->C_GetAttributeValue(session, object, tmpl, count);
}

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    holdIfArmed();
    fault("C_SignInit");
    return removed() ? CKR_DEVICE_REMOVED : g_real->C_SignInit(session, mechanism, key);
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE* data, unsigned long length, CK_BYTE* signature,
           unsigned long* signatureLength) {
    fault("C_Sign");
    return g_real->C_Sign(session, data, length, signature, signatureLength);
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, unsigned long length) {
    fault("C_Login");
    return g_real->C_Login(session, user, pin, length);
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify,
                  CK_SESSION_HANDLE* session) {
    fault("C_OpenSession");
    g_slot = slot;
    if (removed()) return CKR_TOKEN_NOT_PRESENT;
    const unsigned long limit = sessionLimit();
    if (limit != 0 && g_open >= limit) return CKR_SESSION_COUNT;
    CK_RV rv = g_real->C_OpenSession(slot, flags, app, notify, session);
    if (rv != CKR_OK) return rv;
    ++g_open;
    if (const char* pin = std::getenv("P11SHIM_PIN")) {
        std::string text(pin);
        CK_RV login = g_real->C_Login(*session, CKU_USER,
                                      reinterpret_cast<CK_UTF8CHAR_PTR>(&text[0]), text.size());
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

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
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
        g_list.C_GetSlotInfo = GetSlotInfo;
        g_list.C_GetSessionInfo = GetSessionInfo;
        g_list.C_FindObjectsInit = FindObjectsInit;
        g_list.C_GetAttributeValue = GetAttributeValue;
        g_list.C_SignInit = SignInit;
        g_list.C_GetSlotList = GetSlotList;
        g_list.C_Sign = Sign;
        g_list.C_Login = Login;
    }
    *list = &g_list;
    return CKR_OK;
}
