// Containers, certificates and key pairs.
#include <cstring>

#include "SkfRuntime.h"

using namespace softskf;

namespace {

// Manages the containers of an opened application and moves certificates and key pairs in and out
// of them. Each entry point passes a lambda to runEntry under its own name; the lambda resolves
// the handle, checks arguments, then device or container state, and changes token files last. A
// ContainerHandle carries only names and its link to the application, while keys and certificates
// live in files. Signing pairs are generated here, but encryption pairs arrive wrapped for the
// signing key, so generation has to precede import. Both routes end in replaceKeyPair, which holds
// a container to one algorithm.
ContainerHandle* openedContainer(HCONTAINER h) {
    return handleAs<ContainerHandle>(h, HandleKind::Container);
}

// A handle on a container of the application `a` opened.
HCONTAINER newContainerHandle(AppHandle* a, const char* name) {
    // The names are copied so that later calls can find the files from this handle alone. The
    // pointer to the application handle does not own it, and its serial is recorded next to it.
    auto h = std::make_unique<ContainerHandle>();
    h->dev = a->dev;
    h->app = a->app;
    h->cont = name;
    h->appHandle = a;
    h->appSerial = a->serial;
    // Ownership moves to the handle registry, so the object lives until releaseHandle gives it up.
    return registerHandle(std::move(h));
}

// Checks a name that is about to become a directory name. Length is tested first to give it a code
// of its own: 65 bytes yield SAR_NAMELENERR, while "a/b" has a fine length and yields
// SAR_INVALIDPARAMERR. Whether the name is taken is left to the caller.
ULONG checkNewName(LPSTR name) {
    if (!name) return SAR_INVALIDPARAMERR;
    size_t len = std::strlen(name);
    if (len == 0 || len > 64) return SAR_NAMELENERR;
    return isValidName(name) ? SAR_OK : SAR_INVALIDPARAMERR;
}

// A new key pair of one kind replaces the old one; a certificate of the old
// key no longer fits it and goes too.
ULONG replaceKeyPair(const CallContext& ctx, const ContainerHandle* c, bool sign, EVP_PKEY* key) {
    // An empty container accepts either algorithm; after that the first one binds both the signing
    // and the encryption slot. Generating an SM2 pair in a container that holds an RSA key stops
    // here with SAR_KEYUSAGEERR, before any file changes.
    KeyAlg have = containerAlg(ctx, c);
    if (have != KeyAlg::None && have != keyAlgOf(key)) return SAR_KEYUSAGEERR;
    // The key is stored before the certificate goes, so a failed store leaves the old certificate
    // in place.
    if (ULONG rv = storeKey(ctx, c, sign, key)) return rv;
    std::string cert = certFile(ctx, c, sign);
    // A missing certificate is the normal case for a first key pair and must not count as a failed
    // removal.
    if (fileExists(cert) && !removeTree(cert)) return SAR_WRITEFILEERR;
    return SAR_OK;
}

}  // namespace

extern "C" {

// Makes the container and opens it in one call, so the caller must close the returned handle.
// *phContainer is written only on success.
ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                          HCONTAINER* phContainer) {
    return runEntry("SKF_CreateContainer", [&](CallContext& ctx) -> ULONG {
        auto* a = handleAs<AppHandle>(hApplication, HandleKind::App);
        if (!a) return SAR_INVALIDHANDLEERR;
        if (!phContainer) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkNewName(szContainerName)) return rv;
        if (ULONG rv = checkDevice(ctx, a->dev)) return rv;
        if (ULONG rv = requireUserApp(ctx, a)) return rv;
        // The lookup and the addition belong to one call, and the token lock is held for each
        // call, so another process cannot add the same name between them.
        if (ctx.store.hasContainer(a->dev, a->app, szContainerName)) return SAR_FILE_ALREADY_EXIST;
        if (!ctx.store.addContainer(a->dev, a->app, szContainerName)) return SAR_WRITEFILEERR;
        *phContainer = newContainerHandle(a, szContainerName);
        return SAR_OK;
    });
}

// Removes the container from the store but leaves handles already opened on it registered; they
// still have to be closed.
ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    return runEntry("SKF_DeleteContainer", [&](CallContext& ctx) -> ULONG {
        auto* a = handleAs<AppHandle>(hApplication, HandleKind::App);
        if (!a) return SAR_INVALIDHANDLEERR;
        if (!szContainerName) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkDevice(ctx, a->dev)) return rv;
        if (ULONG rv = requireUserApp(ctx, a)) return rv;
        if (!ctx.store.hasContainer(a->dev, a->app, szContainerName)) return SAR_FILE_NOT_EXIST;
        return ctx.store.removeContainer(a->dev, a->app, szContainerName) ? SAR_OK
                                                                          : SAR_WRITEFILEERR;
    });
}

// Does without the requireUserApp check that creating and deleting make. Each call registers a new
// handle, so opening one container twice gives two handles to close.
ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return runEntry("SKF_OpenContainer", [&](CallContext& ctx) -> ULONG {
        auto* a = handleAs<AppHandle>(hApplication, HandleKind::App);
        if (!a) return SAR_INVALIDHANDLEERR;
        if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkDevice(ctx, a->dev)) return rv;
        if (!ctx.store.hasContainer(a->dev, a->app, szContainerName)) return SAR_FILE_NOT_EXIST;
        *phContainer = newContainerHandle(a, szContainerName);
        return SAR_OK;
    });
}

// Frees the handle only, and the container stays on the token. Passing the kind keeps a device or
// application handle from being closed through this call.
ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    return runEntry("SKF_CloseContainer", [&](CallContext&) -> ULONG {
        return releaseHandle(hContainer, HandleKind::Container) ? SAR_OK : SAR_INVALIDHANDLEERR;
    });
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    // The size pointer goes to runEntry as well as to the lambda, since the settings can give an
    // entry point an output length to report.
    return runEntry(
        "SKF_EnumContainer",
        [&](CallContext& ctx) -> ULONG {
            auto* a = handleAs<AppHandle>(hApplication, HandleKind::App);
            if (!a) return SAR_INVALIDHANDLEERR;
            if (ULONG rv = checkDevice(ctx, a->dev)) return rv;
            return writeNameList(ctx.store.containers(a->dev, a->app), szContainerName, pulSize);
        },
        pulSize);
}

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return runEntry("SKF_GetContainerType", [&](CallContext& ctx) -> ULONG {
        auto* c = openedContainer(hContainer);
        if (!c) return SAR_INVALIDHANDLEERR;
        if (!pulContainerType) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkContainer(ctx, c)) return rv;
        // The result comes from the keys in the container, so one that was just created reports 0
        // until a pair is generated.
        switch (containerAlg(ctx, c)) {
            case KeyAlg::Rsa: *pulContainerType = 1; break;
            case KeyAlg::Sm2: *pulContainerType = 2; break;
            default: *pulContainerType = 0; break;
        }
        return SAR_OK;
    });
}

// Stores a certificate in the signing or the encryption slot; any non-zero bSignFlag selects
// signing. An existing certificate in that slot is replaced.
ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    return runEntry("SKF_ImportCertificate", [&](CallContext& ctx) -> ULONG {
        auto* c = openedContainer(hContainer);
        if (!c) return SAR_INVALIDHANDLEERR;
        if (!pbCert || ulCertLen == 0) return SAR_INVALIDPARAMERR;
        if (ULONG rv = checkContainer(ctx, c)) return rv;
        if (ULONG rv = requireUser(ctx, c)) return rv;
        std::string der(reinterpret_cast<const char*>(pbCert), ulCertLen);
        // Parsing comes before writing, so bytes that are not a certificate never replace one that
        // is already there.
        if (!certFromDer(der)) return SAR_INDATAERR;
        // A certificate is public, hence mode 0644 in place of the 0600 that writeFile uses by
        // default.
        return writeFile(certFile(ctx, c, bSignFlag != FALSE), der, 0644) ? SAR_OK
                                                                          : SAR_WRITEFILEERR;
    });
}

// Needs no requireUser check, as the content is public. pbCert may be null as far as this function
// is concerned: only the length pointer is checked, and writeSized deals with both.
ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                            ULONG* pulCertLen) {
    return runEntry(
        "SKF_ExportCertificate",
        [&](CallContext& ctx) -> ULONG {
            auto* c = openedContainer(hContainer);
            if (!c) return SAR_INVALIDHANDLEERR;
            if (!pulCertLen) return SAR_INVALIDPARAMERR;
            if (ULONG rv = checkContainer(ctx, c)) return rv;
            std::string der;
            // Any read failure is reported as a missing certificate, which is also what a
            // container gives after a new key pair has replaced the old one.
            if (!readFile(certFile(ctx, c, bSignFlag != FALSE), der)) return SAR_CERTNOTFOUNTERR;
            return writeSized(der, pbCert, pulCertLen);
        },
        pulCertLen);
}

// Generates the signing pair and returns its public half. Only 1024 and 2048 bits pass, the larger
// being the most the blob can hold.
ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return runEntry("SKF_GenRSAKeyPair", [&](CallContext& ctx) -> ULONG {
        auto* c = openedContainer(hContainer);
        if (!c) return SAR_INVALIDHANDLEERR;
        if (!pBlob) return SAR_INVALIDPARAMERR;
        if (ulBitsLen != 1024 && ulBitsLen != 2048) return SAR_MODULUSLENERR;
        if (ULONG rv = checkContainer(ctx, c)) return rv;
        if (ULONG rv = requireUser(ctx, c)) return rv;
        // Generation is slow, so it waits until the container and user checks have passed.
        PKeyPtr key = generateRsaKey(ulBitsLen);
        if (!key) return SAR_GENRSAKEYERR;
        if (ULONG rv = replaceKeyPair(ctx, c, true, key.get())) return rv;
        // Runs after the pair is stored, so an error from here does not undo the replacement.
        return fillRsaPublicBlob(key.get(), pBlob);
    });
}

ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return runEntry("SKF_GenECCKeyPair", [&](CallContext& ctx) -> ULONG {
        auto* c = openedContainer(hContainer);
        if (!c) return SAR_INVALIDHANDLEERR;
        if (!pBlob) return SAR_INVALIDPARAMERR;
        // Of the three SM2 identifiers only this one is accepted; SGD_SM2_2 and SGD_SM2_3 get
        // SAR_NOTSUPPORTYETERR.
        if (ulAlgId != SGD_SM2_1) return SAR_NOTSUPPORTYETERR;
        if (ULONG rv = checkContainer(ctx, c)) return rv;
        if (ULONG rv = requireUser(ctx, c)) return rv;
        PKeyPtr key = generateSm2Key();
        if (!key) return SAR_FAIL;
        if (ULONG rv = replaceKeyPair(ctx, c, true, key.get())) return rv;
        // The eccFirstHalf setting decides which half of each 64-byte coordinate field receives
        // the 32-byte value.
        return fillEccPublicBlob(key.get(), ctx.settings.eccFirstHalf, pBlob);
    });
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    return runEntry(
        "SKF_ExportPublicKey",
        [&](CallContext& ctx) -> ULONG {
            auto* c = openedContainer(hContainer);
            if (!c) return SAR_INVALIDHANDLEERR;
            if (!pulBlobLen) return SAR_INVALIDPARAMERR;
            if (ULONG rv = checkContainer(ctx, c)) return rv;
            PKeyPtr key;
            // The token has no separate public key file, so the stored key pair is loaded and just
            // its public part is copied out.
            if (ULONG rv = loadKey(ctx, c, bSignFlag != FALSE, key)) return rv;
            std::string blob;
            // The caller gets no type tag: 132 bytes mean an SM2 blob and 268 bytes an RSA blob.
            if (keyAlgOf(key.get()) == KeyAlg::Sm2) {
                ECCPUBLICKEYBLOB ecc;
                if (ULONG rv = fillEccPublicBlob(key.get(), ctx.settings.eccFirstHalf, &ecc))
                    return rv;
                blob.assign(reinterpret_cast<const char*>(&ecc), sizeof ecc);
            } else {
                RSAPUBLICKEYBLOB rsa;
                if (ULONG rv = fillRsaPublicBlob(key.get(), &rsa)) return rv;
                blob.assign(reinterpret_cast<const char*>(&rsa), sizeof rsa);
            }
            return writeSized(blob, pbBlob, pulBlobLen);
        },
        pulBlobLen);
}

// Unwraps in two stages: the SM2 signing key decrypts a 16-byte SM4 key, and that key decrypts the
// 32-byte private key. The result is stored as the encryption pair only after its public point
// matches the envelope.
ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    return runEntry("SKF_ImportECCKeyPair", [&](CallContext& ctx) -> ULONG {
        auto* c = openedContainer(hContainer);
        if (!c) return SAR_INVALIDHANDLEERR;
        if (!pEnvelopedKeyBlob) return SAR_INVALIDPARAMERR;
        const ENVELOPEDKEYBLOB& env = *pEnvelopedKeyBlob;
        if (env.ulSymmAlgID != SGD_SMS4_ECB) return SAR_NOTSUPPORTYETERR;
        // The wrapped key is a 16-byte SM4 key; anything much longer is not one.
        if (env.ECCCipherBlob.CipherLen == 0 || env.ECCCipherBlob.CipherLen > 256)
            return SAR_INDATALENERR;
        if (ULONG rv = checkContainer(ctx, c)) return rv;
        if (ULONG rv = requireUser(ctx, c)) return rv;
        PKeyPtr signKey;
        if (ULONG rv = loadKey(ctx, c, true, signKey)) return rv;
        // A container with RSA keys has a signing key too, but it cannot open an SM2 envelope.
        if (keyAlgOf(signKey.get()) != KeyAlg::Sm2) return SAR_KEYUSAGEERR;

        // The SM4 key, encrypted with the signing public key.
        unsigned char x[32], y[32];
        // Values fill one half of their 64-byte fields, and getHalf extracts those 32 bytes.
        getHalf(env.ECCCipherBlob.XCoordinate, x);
        getHalf(env.ECCCipherBlob.YCoordinate, y);
        // Reads past the declared one-byte array into the data behind the envelope, so the caller
        // must supply CipherLen bytes there. The limit of 256 above bounds this read.
        std::string cipher(reinterpret_cast<const char*>(env.ECCCipherBlob.Cipher),
                           env.ECCCipherBlob.CipherLen);
        SecureBytes symKey;
        // The blob keeps point, hash and ciphertext in separate fields, so they are joined into
        // the DER form before decryption. A result of any other size than 16 bytes is no SM4 key
        // and is refused.
        if (!sm2Decrypt(signKey.get(), sm2CipherDer(x, y, env.ECCCipherBlob.HASH, cipher),
                        symKey.data) ||
            symKey.data.size() != 16)
            return SAR_INDATAERR;

        // The private key, 32 bytes of SM4-ECB in one half of cbEncryptedPriKey.
        unsigned char encPriv[32];
        getHalf(env.cbEncryptedPriKey, encPriv);
        SecureBytes d;
        if (!sm4EcbDecrypt(symKey.data, std::string(reinterpret_cast<char*>(encPriv), 32),
                           d.data) ||
            d.data.size() != 32)
            return SAR_INDATAERR;
        PKeyPtr encKey = sm2PrivateKey(reinterpret_cast<const unsigned char*>(d.data.data()));
        if (!encKey) return SAR_INDATAERR;

        // The envelope names the public key; it has to be the one decrypted.
        unsigned char px[32], py[32], kx[32], ky[32];
        getHalf(env.PubKey.XCoordinate, px);
        getHalf(env.PubKey.YCoordinate, py);
        // Both coordinates are derived again from the decrypted private key. A wrong SM4 key could
        // still yield 32 plausible bytes, and this comparison catches that before anything is
        // stored.
        if (!sm2PublicXY(encKey.get(), kx, ky) || std::memcmp(px, kx, 32) != 0 ||
            std::memcmp(py, ky, 32) != 0)
            return SAR_INDATAERR;
        // False selects the encryption slot, so the signing pair that opened the envelope stays as
        // it is.
        return replaceKeyPair(ctx, c, false, encKey.get());
    });
}

// The RSA counterpart: the signing key unwraps an SM4 key, which decrypts a whole
// RSAPRIVATEKEYBLOB.
ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                           ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    return runEntry("SKF_ImportRSAKeyPair", [&](CallContext& ctx) -> ULONG {
        auto* c = openedContainer(hContainer);
        if (!c) return SAR_INVALIDHANDLEERR;
        if (!pbWrappedKey || !pbEncryptedData) return SAR_INVALIDPARAMERR;
        if (ulSymAlgId != SGD_SMS4_ECB) return SAR_NOTSUPPORTYETERR;
        // The blob has 1164 bytes, which is not a multiple of 16 (1164 = 72 * 16 + 12), so the
        // shortest accepted input is 1168. The length test also guarantees enough data for the
        // memcpy below.
        if (ulEncryptedDataLen % 16 != 0 || ulEncryptedDataLen < sizeof(RSAPRIVATEKEYBLOB))
            return SAR_INDATALENERR;
        if (ULONG rv = checkContainer(ctx, c)) return rv;
        if (ULONG rv = requireUser(ctx, c)) return rv;
        PKeyPtr signKey;
        if (ULONG rv = loadKey(ctx, c, true, signKey)) return rv;
        if (keyAlgOf(signKey.get()) != KeyAlg::Rsa) return SAR_KEYUSAGEERR;

        SecureBytes symKey, plain;
        if (!rsaDecryptPkcs1(signKey.get(),
                             std::string(reinterpret_cast<char*>(pbWrappedKey), ulWrappedKeyLen),
                             symKey.data) ||
            symKey.data.size() != 16)
            return SAR_RSADECERR;
        if (!sm4EcbDecrypt(
                symKey.data,
                std::string(reinterpret_cast<char*>(pbEncryptedData), ulEncryptedDataLen),
                plain.data))
            return SAR_INDATAERR;
        RSAPRIVATEKEYBLOB blob;
        // Copies exactly one blob; padding bytes after it are ignored.
        std::memcpy(&blob, plain.data.data(), sizeof blob);
        auto field = [](const BYTE* p, size_t n) {
            return std::string(reinterpret_cast<const char*>(p), n);
        };
        // rsaPrivateKey receives the parts by position, so this order must not change: modulus,
        // public and private exponent, both primes, both CRT exponents, coefficient. Fields are
        // passed at full width whatever the key size.
        std::string parts[8] = {field(blob.Modulus, sizeof blob.Modulus),
                                field(blob.PublicExponent, sizeof blob.PublicExponent),
                                field(blob.PrivateExponent, sizeof blob.PrivateExponent),
                                field(blob.Prime1, sizeof blob.Prime1),
                                field(blob.Prime2, sizeof blob.Prime2),
                                field(blob.Prime1Exponent, sizeof blob.Prime1Exponent),
                                field(blob.Prime2Exponent, sizeof blob.Prime2Exponent),
                                field(blob.Coefficient, sizeof blob.Coefficient)};
        PKeyPtr encKey = rsaPrivateKey(parts);
        // Clears the copies before the result is checked, so the error return below leaves none of
        // them behind either. OPENSSL_cleanse is used because a compiler may drop a plain memset
        // on memory that is not read again.
        for (auto& p : parts) OPENSSL_cleanse(&p[0], p.size());
        OPENSSL_cleanse(&blob, sizeof blob);
        // Tests the size of the key actually built, not the BitLen that the blob claims, and
        // allows the same two sizes as generation.
        if (!encKey || (rsaBits(encKey.get()) != 1024 && rsaBits(encKey.get()) != 2048))
            return SAR_INDATAERR;
        return replaceKeyPair(ctx, c, false, encKey.get());
    });
}

}  // extern "C"
