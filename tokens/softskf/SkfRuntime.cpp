/*
 * Keeps the process-wide table of live handles and gives entry points their shared steps:
 * simulated faults, state checks, key file access and blob conversion. A handle is the address of
 * an object the table owns, and lookups compare that address, kind and serial before anyone
 * dereferences it. Checks return the first failing SAR code, so callers run them before touching
 * keys or output. Key helpers go through PEM files under the container's directory, while the blob
 * helpers work purely in memory. The table has its own mutex, separate from the token directory's
 * lock.
 */
#include "SkfRuntime.h"

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace softskf {

namespace {

// Never destroyed: a caller may close its handles from its own exit-time
// destructors, which run after the statics of a library it loaded later.
std::mutex& registryMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::map<HANDLE, std::unique_ptr<HandleBase>>& registry() {
    static auto* r = new std::map<HANDLE, std::unique_ptr<HandleBase>>;
    return *r;
}

}  // namespace

// Both counters are guarded by registryMutex(). Serials start at 1, so the initial forgottenUpTo
// of 0 refuses nothing.
static uint64_t lastSerial = 0;
static uint64_t forgottenUpTo = 0;  // handles with a serial up to this one are refused

HANDLE registerHandle(std::unique_ptr<HandleBase> h) {
    std::lock_guard<std::mutex> guard(registryMutex());
    h->serial = ++lastSerial;
    // The key is taken before the move, because h is null afterwards.
    HANDLE key = h.get();
    registry()[key] = std::move(h);
    return key;
}

// The kind test is what makes the static_cast in handleAs valid. The mutex is released on return,
// so the pointer stays good only until releaseHandle is called for the same handle.
HandleBase* findHandle(HANDLE h, HandleKind kind) {
    if (!h) return nullptr;
    std::lock_guard<std::mutex> guard(registryMutex());
    auto it = registry().find(h);
    if (it == registry().end() || it->second->kind != kind) return nullptr;
    // If three handles exist when forgetHandles runs, serials 1 to 3 are refused and the next
    // handle, serial 4, is accepted.
    if (it->second->serial <= forgottenUpTo) return nullptr;
    return it->second.get();
}

void forgetHandles() {
    std::lock_guard<std::mutex> guard(registryMutex());
    forgottenUpTo = lastSerial;
}

bool releaseHandle(HANDLE h, HandleKind kind) {
    // Declared outside the locked block so that the handle's destructor runs after the mutex is
    // released.
    std::unique_ptr<HandleBase> gone;
    {
        std::lock_guard<std::mutex> guard(registryMutex());
        auto it = registry().find(h);
        if (!h || it == registry().end() || it->second->kind != kind) return false;
        gone = std::move(it->second);
        registry().erase(it);
    }
    return true;
}

void sweepOnce(const TokenStore& store) {
    static auto* m = new std::mutex;
    static auto* swept = new std::set<std::string>;
    std::lock_guard<std::mutex> guard(*m);
    // insert reports true only for a directory string not seen before, so later calls skip the
    // sweep.
    if (swept->insert(store.dir()).second) store.removeStaleTemporaries();
}

void applyDelay(uint32_t ms) { ::usleep(static_cast<useconds_t>(ms) * 1000u); }

namespace {

int highestOpenDescriptor() {
    int highest = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // The full-match test drops "." and "..", and the descriptor opened for this listing is
        // left out because closedir is about to close it.
        if (end != e->d_name && *end == '\0' && fd != own && fd > highest)
            highest = static_cast<int>(fd);
    }
    ::closedir(dir);
    return highest;
}

}  // namespace

// An action that matches no branch does nothing, and the call continues normally.
void applyFaultAction(const std::string& action, const char* name) {
    if (action == "crash") {
        // The default action, so that a sanitizer's handler does not turn it into an exit.
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    } else if (action == "abort") {
        std::abort();
    } else if (action == "exit") {
        std::exit(3);
    } else if (action == "hang") {
        for (;;) ::pause();
    } else if (action == "stdout") {
        std::string line = std::string("softskf: ") + name + " writes here\n";
        ssize_t n = ::write(1, line.data(), line.size());
        (void)n;
        ::close(1);
        int high = highestOpenDescriptor();
        // Descriptors 0 to 2 are spared here; a result of -1, when the listing could not be
        // opened, also closes nothing.
        if (high > 2) ::close(high);
    }
}

ULONG checkDevice(const CallContext& ctx, const std::string& dev) {
    // Forgetting outlasts the setting: once the device is back, old handles are still refused and
    // the caller must open new ones.
    if (ctx.settings.removed && !ctx.settings.handlesSurvive) forgetHandles();
    if (ctx.settings.removed || !ctx.store.hasDevice(dev)) return SAR_DEVICE_REMOVED;
    return SAR_OK;
}

ULONG checkContainer(const CallContext& ctx, const ContainerHandle* c) {
    if (ULONG rv = checkDevice(ctx, c->dev)) return rv;
    if (!ctx.store.hasContainer(c->dev, c->app, c->cont)) return SAR_INVALIDHANDLEERR;
    return SAR_OK;
}

// The PINs themselves are not looked at; loading them only proves the application's record is
// readable, and that failure is reported ahead of a missing login.
ULONG requireUserApp(const CallContext& ctx, const AppHandle* app) {
    AppPins pins;
    if (!ctx.store.loadPins(app->dev, app->app, pins)) return SAR_READFILEERR;
    return app->userLoggedIn ? SAR_OK : SAR_USER_NOT_LOGGED_IN;
}

ULONG requireUser(const CallContext& ctx, const ContainerHandle* c) {
    AppPins pins;
    if (!ctx.store.loadPins(c->dev, c->app, pins)) return SAR_READFILEERR;
    // The stored pointer is used only as a lookup key until the registry confirms it. Releasing
    // the application handle leaves the container handle registered, but ends its access to
    // private keys.
    const AppHandle* app = handleAs<AppHandle>(c->appHandle, HandleKind::App);
    if (!app || app->serial != c->appSerial || !app->userLoggedIn) return SAR_USER_NOT_LOGGED_IN;
    return SAR_OK;
}

std::string keyFile(const CallContext& ctx, const ContainerHandle* c, bool sign) {
    return ctx.store.contPath(c->dev, c->app, c->cont) + (sign ? "/sign.key" : "/enc.key");
}

std::string certFile(const CallContext& ctx, const ContainerHandle* c, bool sign) {
    return ctx.store.contPath(c->dev, c->app, c->cont) + (sign ? "/sign.cer" : "/enc.cer");
}

// A file that cannot be read counts as a missing key, while one that reads but does not parse
// gives SAR_READFILEERR.
ULONG loadKey(const CallContext& ctx, const ContainerHandle* c, bool sign, PKeyPtr& out) {
    SecureBytes pem;
    if (!readFile(keyFile(ctx, c, sign), pem.data)) return SAR_KEYNOTFOUNTERR;
    out = privateKeyFromPem(pem.data);
    return out ? SAR_OK : SAR_READFILEERR;
}

ULONG storeKey(const CallContext& ctx, const ContainerHandle* c, bool sign, EVP_PKEY* key) {
    SecureBytes pem;
    pem.data = privateKeyToPem(key);
    // Empty PEM means the conversion failed, so an existing key file is not overwritten with
    // nothing.
    if (pem.data.empty() || !writeFile(keyFile(ctx, c, sign), pem.data, 0600))
        return SAR_WRITEFILEERR;
    return SAR_OK;
}

KeyAlg containerAlg(const CallContext& ctx, const ContainerHandle* c) {
    for (bool sign : {true, false}) {
        PKeyPtr key;
        // Any load failure moves on to the encryption key, so a signing file that does not parse
        // does not decide the type.
        if (loadKey(ctx, c, sign, key) == SAR_OK) return keyAlgOf(key.get());
    }
    return KeyAlg::None;
}

void putHalf(BYTE field[64], const unsigned char value[32], bool firstHalf) {
    std::memset(field, 0, 64);
    std::memcpy(field + (firstHalf ? 0 : 32), value, 32);
}

// A field with data in both halves yields its first 32 bytes; an all-zero field yields zeros.
void getHalf(const BYTE field[64], unsigned char value[32]) {
    static const unsigned char zero[32] = {0};
    bool firstEmpty = std::memcmp(field, zero, 32) == 0;
    std::memcpy(value, field + (firstEmpty ? 32 : 0), 32);
}

ULONG fillEccPublicBlob(EVP_PKEY* key, bool firstHalf, ECCPUBLICKEYBLOB* blob) {
    unsigned char x[32], y[32];
    if (!sm2PublicXY(key, x, y)) return SAR_KEYINFOTYPEERR;
    std::memset(blob, 0, sizeof *blob);
    blob->BitLen = 256;
    putHalf(blob->XCoordinate, x, firstHalf);
    putHalf(blob->YCoordinate, y, firstHalf);
    return SAR_OK;
}

ULONG fillRsaPublicBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB* blob) {
    std::string n, e;
    // The size limits also keep the offset subtractions below from wrapping around.
    if (!rsaPublicParts(key, n, e) || n.size() > MAX_RSA_MODULUS_LEN ||
        e.size() > MAX_RSA_EXPONENT_LEN)
        return SAR_KEYINFOTYPEERR;
    std::memset(blob, 0, sizeof *blob);
    blob->AlgID = SGD_RSA;
    blob->BitLen = rsaBits(key);
    // Big-endian, right-aligned in the fixed-size fields.
    std::memcpy(blob->Modulus + MAX_RSA_MODULUS_LEN - n.size(), n.data(), n.size());
    // An exponent of 65537 is the three bytes 01 00 01, which land in the last three places with
    // zeros before them.
    std::memcpy(blob->PublicExponent + MAX_RSA_EXPONENT_LEN - e.size(), e.data(), e.size());
    return SAR_OK;
}

PKeyPtr eccBlobKey(const ECCPUBLICKEYBLOB* blob) {
    unsigned char x[32], y[32];
    getHalf(blob->XCoordinate, x);
    getHalf(blob->YCoordinate, y);
    return sm2PublicKey(x, y);
}

// The whole fixed-width fields are passed on, since leading zero bytes do not change a big-endian
// number. BitLen is not consulted.
PKeyPtr rsaBlobKey(const RSAPUBLICKEYBLOB* blob) {
    std::string n(reinterpret_cast<const char*>(blob->Modulus), MAX_RSA_MODULUS_LEN);
    std::string e(reinterpret_cast<const char*>(blob->PublicExponent), MAX_RSA_EXPONENT_LEN);
    return rsaPublicKey(n, e);
}

// Names "A" and "BC" become A 0 B C 0 0, six bytes; an empty list is a single zero byte.
ULONG writeNameList(const std::vector<std::string>& names, LPSTR buf, ULONG* size) {
    if (!size) return SAR_INVALIDPARAMERR;
    std::string list;
    for (const auto& n : names) list.append(n).push_back('\0');
    list.push_back('\0');
    return writeSized(list, reinterpret_cast<BYTE*>(buf), size);
}

ULONG writeSized(const std::string& bytes, BYTE* buf, ULONG* size) {
    if (!size) return SAR_INVALIDPARAMERR;
    ULONG need = static_cast<ULONG>(bytes.size());
    if (!buf) {
        *size = need;
        return SAR_OK;
    }
    // With six bytes to return and *size at 4, the buffer is left untouched and *size becomes 6,
    // so the caller can retry.
    if (*size < need) {
        *size = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (need) std::memcpy(buf, bytes.data(), need);
    *size = need;
    return SAR_OK;
}

// Constructing std::string from a null pointer is undefined, so null becomes an empty string and
// callers cannot tell the two apart.
std::string cstr(LPSTR s) { return s ? std::string(s) : std::string(); }

}  // namespace softskf
