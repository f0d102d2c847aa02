#pragma once
// The numbers a reply shows for what a command did: its "code", and the
// other members that carry a result ("dev" of get_dev_info, "verify", the
// registry's 2 and 6). This is the one place where the service's typed
// results (ProviderResult) become the wire's numbers; the token's own codes
// (SAR_*, CK_RV) pass through unchanged where a command passes them on.
// Pages rely on every number as it is, including where the SKF and the
// PKCS#11 families answer differently.
#include <cstdint>

#include "provider/ProviderResult.h"

namespace WireCodes {
// Numbers that mean the same to every command.
constexpr int kOk = 0;
constexpr int kFailed = -1;  // also: the request entry delivers no reply
constexpr int kNotRun = -2;  // nothing was done; the dispatcher's default

// The commands, as "pcode" 0 to 9 and "ccode" 0 to 6 number them.
enum class Command : uint8_t {
    GetProvider,
    GenCSR,
    ImpCert,
    ExpCert,
    DeleteCert,
    GetCertList,
    SelectCert,
    GetKeyCount,
    SelectKey,
    GetDevInfo,
    GetCertInfo,
    Sign,
    Verify,
    Encrypt,
    Decrypt,
    SetPin,
    SignDigest,
};

// What `command` answers for `result`: the reply's "code" (get_dev_info:
// its "dev").
int Code(Command command, const ProviderResult& result);
// verify's "verify" member: 1 when the signature verified, else 0.
int Verified(const ProviderResult& result);
}  // namespace WireCodes
