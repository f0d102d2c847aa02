// What every exported entry point shares: the handle registry, the call
// wrapper (test settings, lock, no exception across the C boundary) and the
// helpers that read keys and blobs.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "SoftCrypto.h"
#include "TokenStore.h"
#include "skf_api.h"

namespace softskf {

enum class HandleKind : uint32_t { Device = 1, App, Container, Hash };

struct HandleBase {
    explicit HandleBase(HandleKind k) : kind(k) {}
    virtual ~HandleBase() = default;
    HandleKind kind;
    uint64_t serial = 0;  // unique within the process, set when registered
};

struct DeviceHandle : HandleBase {
    DeviceHandle() : HandleBase(HandleKind::Device) {}
    std::string dev;
};

struct AppHandle : HandleBase {
    AppHandle() : HandleBase(HandleKind::App) {}
    std::string dev, app;
    bool userLoggedIn = false;
    bool adminLoggedIn = false;
};

struct ContainerHandle : HandleBase {
    ContainerHandle() : HandleBase(HandleKind::Container) {}
    std::string dev, app, cont;
    // The application handle it was opened through; checked against the
    // registry (and its serial, since an address can be reused) before use.
    AppHandle* appHandle = nullptr;
    uint64_t appSerial = 0;
};

struct HashHandle : HandleBase {
    HashHandle() : HandleBase(HandleKind::Hash) {}
    ULONG alg = 0;
    MdCtxPtr ctx;
    bool done = false;
    std::string digest;
};

// Live handles of this process. A handle not in the registry is refused with
// SAR_INVALIDHANDLEERR instead of being dereferenced.
HANDLE registerHandle(std::unique_ptr<HandleBase> h);
HandleBase* findHandle(HANDLE h, HandleKind kind);
// Every handle registered so far is refused from now on (close calls still
// release it), as by a device that was pulled out.
void forgetHandles();
bool releaseHandle(HANDLE h, HandleKind kind);

template <class T>
T* handleAs(HANDLE h, HandleKind kind) {
    return static_cast<T*>(findHandle(h, kind));
}

// The state one call works on: the token directory, its settings, its lock.
struct CallContext {
    TokenStore store;
    Settings settings;
};

void applyDelay(uint32_t ms);

// Does to this process what a broken maker library does: crash (SIGSEGV),
// abort, exit (status 3) or hang (sleeps until killed) never return; stdout
// writes a line to standard output, closes it and closes the highest open
// descriptor, then lets the call go on.
void applyFaultAction(const std::string& action, const char* name);

// The first call of this process on a token directory removes the temporary
// files that a process killed mid-write left there. Needs the lock.
void sweepOnce(const TokenStore& store);

// Runs one entry point: applies the per-call delay and an injected fault
// for `name`, holds the token lock during `body`, turns exceptions into codes.
// `reported` is the entry point's output length: after a successful call a
// "length" setting for `name` overwrites it.
template <class Body>
ULONG runEntry(const char* name, Body&& body, ULONG* reported = nullptr) {
    try {
        std::string dir = defaultTokenDir();
        CallContext ctx{TokenStore(dir), Settings::load(dir)};
        if (ctx.settings.delayMs) applyDelay(ctx.settings.delayMs);
        auto action = ctx.settings.actions.find(name);
        if (action != ctx.settings.actions.end()) applyFaultAction(action->second, name);
        auto fault = ctx.settings.faults.find(name);
        if (fault != ctx.settings.faults.end()) return fault->second;
        DirLock lock(dir);
        sweepOnce(ctx.store);
        ULONG rv = body(ctx);
        auto length = ctx.settings.lengths.find(name);
        if (rv == SAR_OK && reported && length != ctx.settings.lengths.end())
            *reported = length->second;
        return rv;
    } catch (const std::bad_alloc&) {
        return SAR_MEMORYERR;
    } catch (...) {
        return SAR_UNKNOWNERR;
    }
}

// Checks that the device of a handle is still there.
ULONG checkDevice(const CallContext& ctx, const std::string& dev);
ULONG checkContainer(const CallContext& ctx, const ContainerHandle* c);

// Private-key operations need the user PIN verified through the container's
// application handle, as on a real token: an empty user PIN is no exception.
ULONG requireUser(const CallContext& ctx, const ContainerHandle* c);
ULONG requireUserApp(const CallContext& ctx, const AppHandle* app);

// Key pair and certificate files of a container.
std::string keyFile(const CallContext& ctx, const ContainerHandle* c, bool sign);
std::string certFile(const CallContext& ctx, const ContainerHandle* c, bool sign);
// SAR_KEYNOTFOUNTERR when the container has no such key pair.
ULONG loadKey(const CallContext& ctx, const ContainerHandle* c, bool sign, PKeyPtr& out);
ULONG storeKey(const CallContext& ctx, const ContainerHandle* c, bool sign, EVP_PKEY* key);
// Type of the key pairs in a container (the signing pair decides).
KeyAlg containerAlg(const CallContext& ctx, const ContainerHandle* c);

// 32-byte values in 64-byte blob fields. Writing follows the ecc_half
// setting; reading takes the second half when the first 32 bytes are zero.
void putHalf(BYTE field[64], const unsigned char value[32], bool firstHalf);
void getHalf(const BYTE field[64], unsigned char value[32]);

ULONG fillEccPublicBlob(EVP_PKEY* key, bool firstHalf, ECCPUBLICKEYBLOB* blob);
ULONG fillRsaPublicBlob(EVP_PKEY* key, RSAPUBLICKEYBLOB* blob);
PKeyPtr eccBlobKey(const ECCPUBLICKEYBLOB* blob);
PKeyPtr rsaBlobKey(const RSAPUBLICKEYBLOB* blob);

// Writes a list of names in the double-zero form with the two-call length
// protocol: a null buffer asks for the length.
ULONG writeNameList(const std::vector<std::string>& names, LPSTR buf, ULONG* size);
// Copies bytes out with the same protocol.
ULONG writeSized(const std::string& bytes, BYTE* buf, ULONG* size);

std::string cstr(LPSTR s);

}  // namespace softskf
