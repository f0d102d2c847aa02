// Devices, applications and PINs.
#include <cstring>

#include "SkfRuntime.h"

using namespace softskf;

namespace {

// Implements the device, application and PIN entry points as lambdas run through runEntry. A
// connect or open call wraps names from the store in a heap object and registers it; later calls
// turn the handle back into that object with handleAs and most then ask checkDevice whether the
// device is still usable. PIN records live in the store and are loaded afresh for a call, while
// login state lives in the AppHandle. A caller connects a device, opens an application on it, and
// then verifies a PIN, which goes through checkPin as do changing and unblocking.
const char kManufacturer[] = "sealgate softskf";
const char kIssuer[] = "sealgate softskf test CA";

void copyText(CHAR* field, size_t size, const std::string& text) {
    // Clearing first and copying at most size - 1 bytes keeps the field zero-terminated: a 40-byte
    // text in a 32-byte field becomes 31 bytes and a zero. `size` must be at least 1, as size - 1
    // is unsigned.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size - 1, text.size()));
}

// Checks the PIN of one kind and updates its retry counter. `retry` gets the
// attempts left.
ULONG checkPin(const CallContext& ctx, AppHandle* app, ULONG type, const std::string& pin,
               ULONG* retry, AppPins& pins) {
    if (type != USER_TYPE && type != ADMIN_TYPE) return SAR_USER_TYPE_INVALID;
    if (ULONG rv = checkDevice(ctx, app->dev)) return rv;
    // `pins` belongs to the caller, so after a success it can edit the same loaded records and
    // save them again without a second read.
    if (!ctx.store.loadPins(app->dev, app->app, pins)) return SAR_READFILEERR;
    PinRecord& rec = type == USER_TYPE ? pins.user : pins.admin;
    bool& loggedIn = type == USER_TYPE ? app->userLoggedIn : app->adminLoggedIn;
    // A locked PIN is refused before the comparison, so even the right PIN fails here. This test
    // also keeps the decrement further down from going below zero.
    if (rec.remaining == 0) {
        loggedIn = false;
        if (retry) *retry = 0;
        return SAR_PIN_LOCKED;
    }
    if (rec.matches(pin)) {
        // The store is written only when the counter really moves: 2 of 3 left goes back to 3 and
        // is saved, 3 of 3 needs no write. If that save fails, the login flag is not set.
        bool changed = rec.remaining != rec.maxRetries;
        rec.remaining = rec.maxRetries;
        if (changed && !ctx.store.savePins(app->dev, app->app, pins)) return SAR_WRITEFILEERR;
        loggedIn = true;
        if (retry) *retry = rec.remaining;
        return SAR_OK;
    }
    // A wrong PIN also ends an existing login of that type, and does so before the save, so a
    // write error cannot leave it standing.
    rec.remaining -= 1;
    loggedIn = false;
    if (!ctx.store.savePins(app->dev, app->app, pins)) return SAR_WRITEFILEERR;
    if (retry) *retry = rec.remaining;
    // The attempt that uses up the last try already reports the lock: with 1 left, the counter is
    // saved as 0 and the result is SAR_PIN_LOCKED, not SAR_PIN_INCORRECT.
    return rec.remaining == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
}

}  // namespace

extern "C" {

ULONG SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
    return runEntry(
        "SKF_EnumDev",
        [&](CallContext& ctx) -> ULONG {
            std::vector<std::string> names;
            // A removed device gives an empty list rather than an error. Unless the settings let
            // handles survive removal, enumerating is also the moment when the registered handles
            // are dropped.
            if (!ctx.settings.removed) names = ctx.store.devices();
            else if (!ctx.settings.handlesSurvive) forgetHandles();
            return writeNameList(names, szNameList, pulSize);
        },
        pulSize);
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return runEntry("SKF_ConnectDev", [&](CallContext& ctx) -> ULONG {
        if (!szName || !phDev) return SAR_INVALIDPARAMERR;
        std::string name = szName;
        // The check comes before the handle is made, so a failed connect registers nothing and
        // leaves *phDev untouched.
        if (ULONG rv = checkDevice(ctx, name)) return rv;
        auto h = std::make_unique<DeviceHandle>();
        // The handle keeps just the device name, which is why later calls check the device again
        // instead of relying on this connect.
        h->dev = name;
        *phDev = registerHandle(std::move(h));
        return SAR_OK;
    });
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    return runEntry("SKF_DisConnectDev", [&](CallContext&) -> ULONG {
        // No device check here, so a handle can still be released after its device has gone.
        return releaseHandle(hDev, HandleKind::Device) ? SAR_OK : SAR_INVALIDHANDLEERR;
    });
}

ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    return runEntry("SKF_GetDevState", [&](CallContext& ctx) -> ULONG {
        // The call itself succeeds for an absent or unknown device; whatever error checkDevice
        // gives is turned into DEV_ABSENT_STATE.
        if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
        *pulDevState = checkDevice(ctx, szDevName) == SAR_OK ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
        return SAR_OK;
    });
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    return runEntry("SKF_GetDevInfo", [&](CallContext& ctx) -> ULONG {
        auto* d = handleAs<DeviceHandle>(hDev, HandleKind::Device);
        if (!d) return SAR_INVALIDHANDLEERR;
        if (!pDevInfo) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkDevice(ctx, d->dev)) return rv;
        auto info = ctx.store.deviceInfo(d->dev);
        // Fields not assigned below stay zero instead of carrying over the caller's memory.
        std::memset(pDevInfo, 0, sizeof *pDevInfo);
        pDevInfo->Version = {1, 0};
        copyText(pDevInfo->Manufacturer, sizeof pDevInfo->Manufacturer, kManufacturer);
        copyText(pDevInfo->Issuer, sizeof pDevInfo->Issuer, kIssuer);
        copyText(pDevInfo->Label, sizeof pDevInfo->Label, info["label"]);
        copyText(pDevInfo->SerialNumber, sizeof pDevInfo->SerialNumber, info["serial"]);
        pDevInfo->HWVersion = {1, 0};
        pDevInfo->FirmwareVersion = {1, 0};
        pDevInfo->AlgSymCap = SGD_SMS4_ECB;
        pDevInfo->AlgAsymCap = SGD_RSA | SGD_SM2_1;
        pDevInfo->AlgHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
        // Space and buffer sizes are fixed figures, 1048576 bytes total, 524288 free and 65536 per
        // buffer, and do not follow what the store holds.
        pDevInfo->TotalSpace = 1u << 20;
        pDevInfo->FreeSpace = 1u << 19;
        pDevInfo->MaxECCBufferSize = 1u << 16;
        pDevInfo->MaxBufferSize = 1u << 16;
        return SAR_OK;
    });
}

// The second argument is ignored and no lock state is kept, so this only reports whether the
// handle and device are usable.
ULONG SKF_LockDev(DEVHANDLE hDev, ULONG) {
    return runEntry("SKF_LockDev", [&](CallContext& ctx) -> ULONG {
        auto* d = handleAs<DeviceHandle>(hDev, HandleKind::Device);
        if (!d) return SAR_INVALIDHANDLEERR;
        // Every call already holds the token exclusively while it runs.
        return checkDevice(ctx, d->dev);
    });
}

// With no lock state to undo, this succeeds even when SKF_LockDev was not called before.
ULONG SKF_UnlockDev(DEVHANDLE hDev) {
    return runEntry("SKF_UnlockDev", [&](CallContext& ctx) -> ULONG {
        auto* d = handleAs<DeviceHandle>(hDev, HandleKind::Device);
        if (!d) return SAR_INVALIDHANDLEERR;
        return checkDevice(ctx, d->dev);
    });
}

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return runEntry("SKF_GenRandom", [&](CallContext& ctx) -> ULONG {
        auto* d = handleAs<DeviceHandle>(hDev, HandleKind::Device);
        if (!d) return SAR_INVALIDHANDLEERR;
        // A null buffer is accepted only together with a length of zero.
        if (!pbRandom && ulRandomLen) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkDevice(ctx, d->dev)) return rv;
        return randomBytes(pbRandom, ulRandomLen) ? SAR_OK : SAR_GENRANDERR;
    });
}

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return runEntry(
        "SKF_EnumApplication",
        [&](CallContext& ctx) -> ULONG {
            auto* d = handleAs<DeviceHandle>(hDev, HandleKind::Device);
            if (!d) return SAR_INVALIDHANDLEERR;
            if (ULONG rv = checkDevice(ctx, d->dev)) return rv;
            return writeNameList(ctx.store.apps(d->dev), szAppName, pulSize);
        },
        pulSize);
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    return runEntry("SKF_OpenApplication", [&](CallContext& ctx) -> ULONG {
        auto* d = handleAs<DeviceHandle>(hDev, HandleKind::Device);
        if (!d) return SAR_INVALIDHANDLEERR;
        if (!szAppName || !phApplication) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkDevice(ctx, d->dev)) return rv;
        // Checked before a handle is created, so an unknown name leaves *phApplication unwritten.
        if (!ctx.store.hasApp(d->dev, szAppName)) return SAR_APPLICATION_NOT_EXISTS;
        auto h = std::make_unique<AppHandle>();
        // The device name is copied, so the AppHandle does not point into the DeviceHandle it was
        // opened from.
        h->dev = d->dev;
        h->app = szAppName;
        *phApplication = registerHandle(std::move(h));
        return SAR_OK;
    });
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    return runEntry("SKF_CloseApplication", [&](CallContext&) -> ULONG {
        return releaseHandle(hApplication, HandleKind::App) ? SAR_OK : SAR_INVALIDHANDLEERR;
    });
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return runEntry("SKF_VerifyPIN", [&](CallContext& ctx) -> ULONG {
        auto* a = handleAs<AppHandle>(hApplication, HandleKind::App);
        if (!a) return SAR_INVALIDHANDLEERR;
        if (!szPIN) return SAR_INVALIDPARAMERR;
        // The loaded records are needed only inside checkPin, which has already saved any counter
        // change, so they are dropped here.
        AppPins pins;
        return checkPin(ctx, a, ulPINType, szPIN, pulRetryCount, pins);
    });
}

ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG* pulRetryCount) {
    return runEntry("SKF_ChangePIN", [&](CallContext& ctx) -> ULONG {
        auto* a = handleAs<AppHandle>(hApplication, HandleKind::App);
        if (!a) return SAR_INVALIDHANDLEERR;
        if (!szOldPin || !szNewPin) return SAR_INVALIDPARAMERR;
        // Tested before the old PIN is checked, so a new PIN of 65 bytes fails without costing a
        // retry; 64 bytes still pass.
        if (std::strlen(szNewPin) > 64) return SAR_PIN_LEN_RANGE;
        AppPins pins;
        // A wrong old PIN uses up an attempt just as in SKF_VerifyPIN, and a right one leaves this
        // handle logged in for that PIN type.
        if (ULONG rv = checkPin(ctx, a, ulPINType, szOldPin, pulRetryCount, pins)) return rv;
        PinRecord& rec = ulPINType == USER_TYPE ? pins.user : pins.admin;
        rec.set(szNewPin);
        rec.isDefault = false;
        // This writes both PIN records, including the counter that checkPin has just restored.
        return ctx.store.savePins(a->dev, a->app, pins) ? SAR_OK : SAR_WRITEFILEERR;
    });
}

// Reads the stored record without comparing a PIN, so neither the retry counter nor the login
// flags change.
ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    return runEntry("SKF_GetPINInfo", [&](CallContext& ctx) -> ULONG {
        auto* a = handleAs<AppHandle>(hApplication, HandleKind::App);
        if (!a) return SAR_INVALIDHANDLEERR;
        if (ulPINType != USER_TYPE && ulPINType != ADMIN_TYPE) return SAR_USER_TYPE_INVALID;
        if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkDevice(ctx, a->dev)) return rv;
        AppPins pins;
        if (!ctx.store.loadPins(a->dev, a->app, pins)) return SAR_READFILEERR;
        const PinRecord& rec = ulPINType == USER_TYPE ? pins.user : pins.admin;
        *pulMaxRetryCount = rec.maxRetries;
        *pulRemainRetryCount = rec.remaining;
        *pbDefaultPin = rec.isDefault ? TRUE : FALSE;
        return SAR_OK;
    });
}

ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                     ULONG* pulRetryCount) {
    return runEntry("SKF_UnblockPIN", [&](CallContext& ctx) -> ULONG {
        auto* a = handleAs<AppHandle>(hApplication, HandleKind::App);
        if (!a) return SAR_INVALIDHANDLEERR;
        if (!szAdminPIN || !szNewUserPIN) return SAR_INVALIDPARAMERR;
        if (std::strlen(szNewUserPIN) > 64) return SAR_PIN_LEN_RANGE;
        AppPins pins;
        // The admin PIN is what authorises the reset, so `pulRetryCount` reports admin attempts,
        // not user ones, and success also sets the admin login flag on this handle.
        if (ULONG rv = checkPin(ctx, a, ADMIN_TYPE, szAdminPIN, pulRetryCount, pins)) return rv;
        pins.user.set(szNewUserPIN);
        pins.user.isDefault = false;
        return ctx.store.savePins(a->dev, a->app, pins) ? SAR_OK : SAR_WRITEFILEERR;
    });
}

ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
    return runEntry("SKF_ClearSecureState", [&](CallContext&) -> ULONG {
        auto* a = handleAs<AppHandle>(hApplication, HandleKind::App);
        if (!a) return SAR_INVALIDHANDLEERR;
        // Only the flags of this handle are cleared; the stored PIN records and their counters
        // stay as they are.
        a->userLoggedIn = false;
        a->adminLoggedIn = false;
        return SAR_OK;
    });
}

}  // extern "C"
