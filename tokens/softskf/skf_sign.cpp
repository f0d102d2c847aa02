// Digests, signatures and verification.
#include <cstring>
#include <functional>

#include "SkfRuntime.h"

using namespace softskf;

namespace {

// Hashes data, signs it with container keys and verifies signatures against public key blobs, for
// SM2 and RSA. Both signing families end in a shared helper, eccSign or rsaSign, which checks the
// container, loads the key, confirms its algorithm and requires a user login before signing. A
// HashHandle carries a running digest from SKF_DigestInit through updates to finishHash, after
// which its stored result can be read or signed but takes no more data. For the plain data calls,
// the form of the input decides whether it is hashed first, and the verify calls apply the same
// test so that both sides agree.
const EVP_MD* digestFor(ULONG alg) {
    switch (alg) {
        case SGD_SM3: return EVP_sm3();
        case SGD_SHA1: return EVP_sha1();
        case SGD_SHA256: return EVP_sha256();
        default: return nullptr;
    }
}

ContainerHandle* openedContainer(HCONTAINER h) {
    return handleAs<ContainerHandle>(h, HandleKind::Container);
}

// e = SM3(Z || M) with the public key of `key` and the default identity.
bool preprocess(EVP_PKEY* key, const BYTE* data, ULONG len, unsigned char e[32]) {
    unsigned char x[32], y[32], z[32];
    // Z depends on the public key, so the same message gives a different e under another key. The
    // 16 is the byte length of the default identity.
    if (!sm2PublicXY(key, x, y) ||
        !sm2Z(x, y, reinterpret_cast<const unsigned char*>(kDefaultSm2Id), 16, z))
        return false;
    MdCtxPtr md(EVP_MD_CTX_new());
    unsigned int outLen = 0;
    // The update is skipped for an empty message, whose pointer may be null; e is then SM3 of the
    // 32 bytes of Z alone.
    return md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) == 1 &&
           EVP_DigestUpdate(md.get(), z, 32) == 1 &&
           (len == 0 || EVP_DigestUpdate(md.get(), data, len) == 1) &&
           EVP_DigestFinal_ex(md.get(), e, &outLen) == 1;
}

// Says how eccSign reads its input: by length, as a message whatever its length, or strictly as a
// digest.
enum class EccInput { AsDigestIf32, AlwaysMessage, Digest };

// Signs with the SM2 key pair of a container. `data` is the message or, as
// `mode` says, the pre-processed digest e.
ULONG eccSign(const CallContext& ctx, ContainerHandle* c, bool sign, const BYTE* data, ULONG len,
              EccInput mode, PECCSIGNATUREBLOB out) {
    if (ULONG rv = checkContainer(ctx, c)) return rv;
    PKeyPtr key;
    if (ULONG rv = loadKey(ctx, c, sign, key)) return rv;
    // An RSA container is turned away before the login check, so that caller sees the key type
    // error even when not logged in.
    if (keyAlgOf(key.get()) != KeyAlg::Sm2) return SAR_KEYINFOTYPEERR;
    if (ULONG rv = requireUser(ctx, c)) return rv;
    unsigned char e[32];
    // In AsDigestIf32 mode a 32-byte input is signed as e itself, while 31 or 33 bytes are run
    // through preprocess. A message that happens to be 32 bytes long needs AlwaysMessage to be
    // hashed.
    bool isDigest = mode == EccInput::Digest || (mode == EccInput::AsDigestIf32 && len == 32);
    if (isDigest) {
        // Can fail only in Digest mode, for example when a 20-byte SHA-1 hash object is passed to
        // SKF_ECCSignHash.
        if (len != 32) return SAR_INDATALENERR;
        std::memcpy(e, data, 32);
    } else if (!preprocess(key.get(), data, len, e)) {
        return SAR_HASHERR;
    }
    unsigned char r[32], s[32];
    if (!sm2SignDigest(key.get(), e, r, s)) return SAR_FAIL;
    // Cleared first because r and s are 32 bytes each and putHalf places them in one half of their
    // field, chosen by the setting. The output stays untouched when signing fails.
    std::memset(out, 0, sizeof *out);
    putHalf(out->r, r, ctx.settings.eccFirstHalf);
    putHalf(out->s, s, ctx.settings.eccFirstHalf);
    return SAR_OK;
}

// PKCS #1 v1.5 over a DigestInfo with the RSA key pair of a container, with
// the two-call length protocol for the signature buffer.
ULONG rsaSign(const CallContext& ctx, ContainerHandle* c, bool sign,
              const std::function<ULONG(std::string&)>& makeDigestInfo, BYTE* out, ULONG* outLen) {
    if (!outLen) return SAR_INVALIDPARAMERR;
    if (ULONG rv = checkContainer(ctx, c)) return rv;
    PKeyPtr key;
    if (ULONG rv = loadKey(ctx, c, sign, key)) return rv;
    if (keyAlgOf(key.get()) != KeyAlg::Rsa) return SAR_KEYINFOTYPEERR;
    // An RSA signature is as long as the modulus, so a 2048-bit key needs 256 bytes.
    ULONG need = rsaBits(key.get()) / 8;
    // A length query needs a readable RSA key but no login, and it returns before makeDigestInfo
    // runs, so it has no effect on a hash object.
    if (!out) {
        *outLen = need;
        return SAR_OK;
    }
    // The required size is reported here too, so the caller can retry with a larger buffer.
    if (*outLen < need) {
        *outLen = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (ULONG rv = requireUser(ctx, c)) return rv;
    std::string info, sig;
    // Built last, after the buffer and login checks, because for SKF_RSASignHash this step
    // finishes the hash.
    if (ULONG rv = makeDigestInfo(info)) return rv;
    if (!rsaSignPkcs1(key.get(), info, sig)) return SAR_RSAENCERR;
    return writeSized(sig, out, outLen);
}

// Hashes the data and wraps the result in the DigestInfo for `md`. An empty DigestInfo counts as a
// failure and is reported as SAR_HASHERR.
ULONG hashedDigestInfo(const EVP_MD* md, const BYTE* data, ULONG len, std::string& info) {
    std::string digest;
    if (!digestOf(md, std::string(reinterpret_cast<const char*>(data), len), digest))
        return SAR_HASHERR;
    info = digestInfo(md, digest);
    return info.empty() ? SAR_HASHERR : SAR_OK;
}

ULONG finishHash(HashHandle* h) {
    // An OpenSSL context can be finalised only once, so the result is kept in the handle and later
    // calls return at once. This lets a hash be both read and signed.
    if (h->done) return SAR_OK;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(h->ctx.get(), buf, &len) != 1) return SAR_HASHERR;
    h->digest.assign(reinterpret_cast<char*>(buf), len);
    h->done = true;
    return SAR_OK;
}

}  // namespace

extern "C" {

ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pbID,
                     ULONG ulIDLen, HANDLE* phHash) {
    return runEntry("SKF_DigestInit", [&](CallContext& ctx) -> ULONG {
        auto* d = handleAs<DeviceHandle>(hDev, HandleKind::Device);
        if (!d) return SAR_INVALIDHANDLEERR;
        if (!phHash || (ulIDLen && !pbID)) return SAR_INVALIDPARAMERR;
        const EVP_MD* md = digestFor(ulAlgID);
        // digestFor is the gate for hash handles: an algorithm it does not map never gets one, so
        // `alg` in a handle can be mapped again later.
        if (!md) return SAR_NOTSUPPORTYETERR;
        if (ULONG rv = checkDevice(ctx, d->dev)) return rv;
        auto h = std::make_unique<HashHandle>();
        h->alg = ulAlgID;
        h->ctx.reset(EVP_MD_CTX_new());
        if (!h->ctx || EVP_DigestInit_ex(h->ctx.get(), md, nullptr) != 1) return SAR_HASHERR;
        // Without a public key, SM3 runs as a plain hash. For SHA-1 and SHA-256 the key and ID are
        // ignored.
        if (ulAlgID == SGD_SM3 && pPubKey) {
            // SM3 with a public key: the digest starts with Z of that key and ID.
            const unsigned char* id = pbID;
            size_t idLen = ulIDLen;
            // An ID length of zero selects the 16-byte default identity, the same one preprocess
            // uses, so both routes give the same e for the same key and message.
            if (!idLen) {
                id = reinterpret_cast<const unsigned char*>(kDefaultSm2Id);
                idLen = 16;
            }
            unsigned char x[32], y[32], z[32];
            getHalf(pPubKey->XCoordinate, x);
            getHalf(pPubKey->YCoordinate, y);
            if (!sm2Z(x, y, id, idLen, z)) return SAR_INVALIDPARAMERR;
            // Z must go in before the handle is registered, so that it precedes whatever the
            // caller adds with SKF_DigestUpdate.
            if (EVP_DigestUpdate(h->ctx.get(), z, 32) != 1) return SAR_HASHERR;
        }
        *phHash = registerHandle(std::move(h));
        return SAR_OK;
    });
}

ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    return runEntry(
        "SKF_Digest",
        [&](CallContext&) -> ULONG {
            auto* h = handleAs<HashHandle>(hHash, HandleKind::Hash);
            if (!h) return SAR_INVALIDHANDLEERR;
            if (!pulHashLen || (ulDataLen && !pbData)) return SAR_INVALIDPARAMERR;
            // The size comes from the context's algorithm, so it can be asked for before any data
            // is hashed: 32 for SM3 and SHA-256, 20 for SHA-1.
            ULONG need = static_cast<ULONG>(EVP_MD_CTX_get_size(h->ctx.get()));
            if (!pbHashData) {
                *pulHashLen = need;
                return SAR_OK;
            }
            // Returning before the update matters: a call with a short buffer adds no data, so it
            // can be repeated without hashing the input twice.
            if (*pulHashLen < need) {
                *pulHashLen = need;
                return SAR_BUFFER_TOO_SMALL;
            }
            // Size queries still work on a finished hash, but hashing more data does not. Data
            // from earlier SKF_DigestUpdate calls is kept, and this input is appended to it.
            if (h->done) return SAR_HASHOBJERR;
            if (ulDataLen && EVP_DigestUpdate(h->ctx.get(), pbData, ulDataLen) != 1)
                return SAR_HASHERR;
            if (ULONG rv = finishHash(h)) return rv;
            return writeSized(h->digest, pbHashData, pulHashLen);
        },
        pulHashLen);
}

ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    return runEntry("SKF_DigestUpdate", [&](CallContext&) -> ULONG {
        auto* h = handleAs<HashHandle>(hHash, HandleKind::Hash);
        if (!h) return SAR_INVALIDHANDLEERR;
        if (ulDataLen && !pbData) return SAR_INVALIDPARAMERR;
        // Finishing happens in SKF_DigestFinal, SKF_Digest and the two sign-hash calls; after
        // that, updates are refused.
        if (h->done) return SAR_HASHOBJERR;
        if (ulDataLen && EVP_DigestUpdate(h->ctx.get(), pbData, ulDataLen) != 1) return SAR_HASHERR;
        return SAR_OK;
    });
}

ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    return runEntry("SKF_DigestFinal", [&](CallContext&) -> ULONG {
        auto* h = handleAs<HashHandle>(hHash, HandleKind::Hash);
        if (!h) return SAR_INVALIDHANDLEERR;
        if (!pulHashLen) return SAR_INVALIDPARAMERR;
        ULONG need = static_cast<ULONG>(EVP_MD_CTX_get_size(h->ctx.get()));
        if (!pHashData) {
            *pulHashLen = need;
            return SAR_OK;
        }
        if (*pulHashLen < need) {
            *pulHashLen = need;
            return SAR_BUFFER_TOO_SMALL;
        }
        // Unlike SKF_Digest, this does not refuse a finished hash, so repeated calls return the
        // same stored digest.
        if (ULONG rv = finishHash(h)) return rv;
        return writeSized(h->digest, pHashData, pulHashLen);
    });
}

ULONG SKF_CloseHandle(HANDLE hHandle) {
    return runEntry("SKF_CloseHandle", [&](CallContext&) -> ULONG {
        // Accepts hash handles only; device, application and container handles do not match this
        // kind.
        return releaseHandle(hHandle, HandleKind::Hash) ? SAR_OK : SAR_INVALIDHANDLEERR;
    });
}

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                      PECCSIGNATUREBLOB pSignature) {
    return runEntry("SKF_ECCSignData", [&](CallContext& ctx) -> ULONG {
        auto* c = openedContainer(hContainer);
        if (!c) return SAR_INVALIDHANDLEERR;
        if (!pSignature || (ulDataLen && !pbData)) return SAR_INVALIDPARAMERR;
        // Exactly 32 bytes are taken as a ready digest e, so the caller must have included Z
        // already.
        return eccSign(ctx, c, true, pbData, ulDataLen, EccInput::AsDigestIf32, pSignature);
    });
}

ULONG SKF_SM2SignDataEx(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                        PECCSIGNATUREBLOB pSignature) {
    return runEntry("SKF_SM2SignDataEx", [&](CallContext& ctx) -> ULONG {
        auto* c = openedContainer(hContainer);
        if (!c) return SAR_INVALIDHANDLEERR;
        if (!pSignature || (ulDataLen && !pbData)) return SAR_INVALIDPARAMERR;
        // The data is hashed with Z at any length, so a 32-byte message is not mistaken for a
        // digest.
        return eccSign(ctx, c, true, pbData, ulDataLen, EccInput::AlwaysMessage, pSignature);
    });
}

ULONG SKF_ECCSignDataEx(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                        PECCSIGNATUREBLOB pSignature) {
    return runEntry("SKF_ECCSignDataEx", [&](CallContext& ctx) -> ULONG {
        auto* c = openedContainer(hContainer);
        if (!c) return SAR_INVALIDHANDLEERR;
        if (!pSignature || (ulDataLen && !pbData)) return SAR_INVALIDPARAMERR;
        // Same mode as SKF_SM2SignDataEx, so both names accept the same input and treat it alike.
        return eccSign(ctx, c, true, pbData, ulDataLen, EccInput::AlwaysMessage, pSignature);
    });
}

ULONG SKF_ECCSignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash,
                      PECCSIGNATUREBLOB pSignature) {
    return runEntry("SKF_ECCSignHash", [&](CallContext& ctx) -> ULONG {
        auto* c = openedContainer(hContainer);
        auto* h = handleAs<HashHandle>(hHash, HandleKind::Hash);
        if (!c || !h) return SAR_INVALIDHANDLEERR;
        if (!pSignature) return SAR_INVALIDPARAMERR;
        // The hash is finished before eccSign checks container, key and login, so it takes no more
        // updates even if signing then fails. Its digest is signed as e without adding Z; for
        // that, SKF_DigestInit must have been given the public key.
        if (ULONG rv = finishHash(h)) return rv;
        return eccSign(ctx, c, bSignFlag != FALSE, reinterpret_cast<const BYTE*>(h->digest.data()),
                       static_cast<ULONG>(h->digest.size()), EccInput::Digest, pSignature);
    });
}

ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                      ULONG* pulSignLen) {
    return runEntry(
        "SKF_RSASignData",
        [&](CallContext& ctx) -> ULONG {
            auto* c = openedContainer(hContainer);
            if (!c) return SAR_INVALIDHANDLEERR;
            if (ulDataLen && !pbData) return SAR_INVALIDPARAMERR;
            // Runs inside rsaSign once a signature is really to be made. A DigestInfo is signed as
            // it stands; other data is hashed with SHA-256 or SHA-1, depending on the setting.
            auto make = [&](std::string& info) -> ULONG {
                std::string in(reinterpret_cast<const char*>(pbData), ulDataLen);
                if (isDigestInfo(in)) {
                    info = in;
                    return SAR_OK;
                }
                return hashedDigestInfo(ctx.settings.rsaSha256 ? EVP_sha256() : EVP_sha1(), pbData,
                                        ulDataLen, info);
            };
            return rsaSign(ctx, c, true, make, pbSignature, pulSignLen);
        },
        pulSignLen);
}

ULONG SKF_RSASignDataEx(HCONTAINER hContainer, ULONG ulAlgID, BYTE* pbData, ULONG ulDataLen,
                        BYTE* pbSignature, ULONG* pulSignLen) {
    return runEntry(
        "SKF_RSASignDataEx",
        [&](CallContext& ctx) -> ULONG {
            auto* c = openedContainer(hContainer);
            if (!c) return SAR_INVALIDHANDLEERR;
            if (ulDataLen && !pbData) return SAR_INVALIDPARAMERR;
            // Here the caller names the hash and the data is always hashed, even if it already
            // looks like a DigestInfo. MD5 is accepted here although digestFor does not offer it
            // for hash handles.
            const EVP_MD* md = ulAlgID == SGD_MD5      ? EVP_md5()
                               : ulAlgID == SGD_SHA1   ? EVP_sha1()
                               : ulAlgID == SGD_SHA256 ? EVP_sha256()
                                                       : nullptr;
            if (!md) return SAR_NOTSUPPORTYETERR;
            auto make = [&](std::string& info) {
                return hashedDigestInfo(md, pbData, ulDataLen, info);
            };
            return rsaSign(ctx, c, true, make, pbSignature, pulSignLen);
        },
        pulSignLen);
}

ULONG SKF_RSASignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, BYTE* pbSignature,
                      ULONG* pulSignLen) {
    return runEntry(
        "SKF_RSASignHash",
        [&](CallContext& ctx) -> ULONG {
            auto* c = openedContainer(hContainer);
            auto* h = handleAs<HashHandle>(hHash, HandleKind::Hash);
            if (!c || !h) return SAR_INVALIDHANDLEERR;
            // Finishing the hash is left to this callback, so asking for the signature length
            // first keeps the hash open for updates. The DigestInfo names the algorithm the handle
            // was started with.
            auto make = [&](std::string& info) -> ULONG {
                if (ULONG rv = finishHash(h)) return rv;
                info = digestInfo(digestFor(h->alg), h->digest);
                return info.empty() ? SAR_HASHERR : SAR_OK;
            };
            return rsaSign(ctx, c, bSignFlag != FALSE, make, pbSignature, pulSignLen);
        },
        pulSignLen);
}

ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    PECCSIGNATUREBLOB pSignature) {
    return runEntry("SKF_ECCVerify", [&](CallContext& ctx) -> ULONG {
        auto* d = handleAs<DeviceHandle>(hDev, HandleKind::Device);
        if (!d) return SAR_INVALIDHANDLEERR;
        if (!pECCPubKeyBlob || !pSignature || (ulDataLen && !pbData)) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkDevice(ctx, d->dev)) return rv;
        // Verification works from the caller's key blob, so it needs a usable device but no
        // container or login.
        PKeyPtr key = eccBlobKey(pECCPubKeyBlob);
        if (!key) return SAR_INVALIDPARAMERR;
        // Like SKF_ECCSignData: 32 bytes are the digest e, anything else the message.
        unsigned char e[32];
        // A 32-byte message signed through one of the always-message calls is therefore read as e
        // here; the caller has to pass its computed digest to verify it.
        if (ulDataLen == 32) {
            std::memcpy(e, pbData, 32);
        } else if (!preprocess(key.get(), pbData, ulDataLen, e)) {
            return SAR_HASHERR;
        }
        unsigned char r[32], s[32];
        // Reduces each signature field to its 32-byte value, undoing the placement done by
        // putHalf.
        getHalf(pSignature->r, r);
        getHalf(pSignature->s, s);
        return sm2VerifyDigest(key.get(), e, r, s) ? SAR_OK : SAR_FAIL;
    });
}

ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    BYTE* pbSignature, ULONG ulSignLen) {
    return runEntry("SKF_RSAVerify", [&](CallContext& ctx) -> ULONG {
        auto* d = handleAs<DeviceHandle>(hDev, HandleKind::Device);
        if (!d) return SAR_INVALIDHANDLEERR;
        if (!pRSAPubKeyBlob || !pbSignature || (ulDataLen && !pbData)) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkDevice(ctx, d->dev)) return rv;
        PKeyPtr key = rsaBlobKey(pRSAPubKeyBlob);
        if (!key) return SAR_INVALIDPARAMERR;
        // Like SKF_RSASignData: a DigestInfo as it is, anything else hashed first.
        std::string in(reinterpret_cast<const char*>(pbData), ulDataLen), info = in;
        // The hash setting must match the one used for signing: data signed with SHA-1 does not
        // verify once rsaSha256 is on. A caller-supplied DigestInfo does not depend on it.
        if (!isDigestInfo(in)) {
            if (ULONG rv = hashedDigestInfo(ctx.settings.rsaSha256 ? EVP_sha256() : EVP_sha1(),
                                            pbData, ulDataLen, info))
                return rv;
        }
        std::string sig(reinterpret_cast<const char*>(pbSignature), ulSignLen);
        // A signature that does not match gives SAR_RSADECERR here, whereas SKF_ECCVerify reports
        // SAR_FAIL.
        return rsaVerifyPkcs1(key.get(), info, sig) ? SAR_OK : SAR_RSADECERR;
    });
}

}  // extern "C"
