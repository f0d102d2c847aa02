#pragma once
// CSKFProvider: one SKF token library (GM/T 0016) loaded from an open file,
// its table of entry points, and the device, application and container open
// on it. The library is loaded on first use and stays mapped for the life of
// the process. Every operation checks the entry points it needs and answers
// SAR_FAIL when one is missing.
#include <string>
#include <vector>

#include "codec/CertRequestRecord.h"
#include "codec/LibraryFile.h"
#include "skf/SKFAPI.h"

typedef struct evp_pkey_st EVP_PKEY;

class CSKFProvider {
public:
    // The library at `path`, opened on first use with no trust rule (tools
    // and tests that name a library of their own).
    explicit CSKFProvider(const std::string& path);
    // The library already opened (and checked) by the caller.
    explicit CSKFProvider(LibraryFile file);
    ~CSKFProvider();
    CSKFProvider(const CSKFProvider&) = delete;
    CSKFProvider& operator=(const CSKFProvider&) = delete;

    // --- binding and device session ---
    // Opens `providerName` (no trust rule) and loads it: 0, or 0xFFFFFFFF
    // when it cannot be opened or loaded (the reason goes to standard error).
    ULONG LoadLib(const std::string& providerName);
    // Opens a device, an application and a container; empty names let Init
    // choose. Init prefers an RSA container with a signing certificate,
    // Init_SM3 an SM2 one. libPath is accepted and not used.
    ULONG Init(std::string devName, std::string appName, std::string containerName,
               std::string libPath);
    ULONG Init_SM3(std::string devName, std::string appName, std::string containerName,
                   std::string libPath);
    // Opens the first device and application and the named container, and
    // answers its type (0, 1, 2); -1 when it cannot be opened, -2 when the
    // library cannot be loaded.
    int getConnectType(std::string containerName);
    // The same in the application open now, without looking for the first
    // device again (getConnectType when none is open): for going through
    // the containers that application lists.
    int OpenContainerType(const std::string& containerName);
    // Opens the named container in the device and application open now
    // (the first ones when none is), without asking its type: for a caller
    // that knows it already. The library's code.
    ULONG OpenNamedContainer(const std::string& containerName);
    // Closes container, application and device; code of the last close.
    // Init, Init_SM3 and getConnectType keep the device and application open
    // (and a login made on it) when they name the ones open now, and change
    // only the container.
    ULONG UnInit();
    // Closes the open container only.
    ULONG CloseContainer();
    ULONG GetDevNameList(std::vector<std::string>& devNameList);
    ULONG GetAppNameList(DEVHANDLE hDev, std::vector<std::string>& appNameList);
    ULONG GetContainerNameList(HAPPLICATION hApp, std::vector<std::string>& containerNameList);
    // True for the codes with which a library says the device was pulled out.
    static bool IsRemovalCode(ULONG rv);
    // Passes `rv` through; a removal code makes the next Reconnect open the
    // device again, since the handles held now died with it.
    ULONG NoteResult(ULONG rv);
    bool DeviceLost() const { return m_deviceLost; }
    // After a removal code: closes the dead handles and opens the device, the
    // application and the container that was open (else the first) again.
    // SAR_OK when nothing was lost or the device is back, else the code.
    ULONG Reconnect();
    HAPPLICATION GetAppHandle() const { return m_hApp; }
    // The container open now; empty when none is.
    const std::string& CurrentContainer() const { return m_containerName; }

    // --- containers and certificates ---
    // sigFlag true: the signing certificate; false: the encryption one.
    ULONG ExportCert(std::string& cert, bool sigFlag);
    ULONG ImportCert(const std::string& cert, bool signFlag);
    ULONG ImportCert(const std::string& cert, bool signFlag, const std::string& key,
                     const std::string& prikey, ULONG ulSymAlgId);
    // Presents `pin` (zero-ended; the caller wipes it) to the open
    // application; retryCount gets the tries the token reports.
    ULONG VerifyPin(ULONG ulPINType, const char* pin, ULONG& retryCount);
    // The tries left for the user PIN of the open application.
    ULONG UserPinTries(ULONG& remaining);
    ULONG ImportKey(std::string keypairCipherKey, std::string keypairCipher, std::string cert,
                    ULONG ulSymAlgId);
    // SAR_OK when the DER certificate `cert` holds the public key of the open
    // container's signing (sign true) or encryption key pair; SAR_FAIL when
    // it holds another key (or another algorithm's) or cannot be read; the
    // token's code when the key pair cannot be exported.
    ULONG KeyMatchesCert(const std::string& cert, bool sign);

    // --- signing; results go into sign only on success ---
    // Exports the signing public key first, proving the key pair is there,
    // unless `keyPairKnown` says an earlier export or signature proved it.
    ULONG Sign(std::string& sign, const std::string& msg, bool bDer, bool keyPairKnown = false);
    ULONG SignTDR(std::string& sign, const std::string& msg, bool bDer);
    ULONG SignWDC1(std::string& sign, const std::string& msg, bool bDer, bool bSign);
    ULONG Signex(std::string& sign, const std::string& msg, bool bDer);
    ULONG SignFT(std::string& sign, const std::string& msg, bool bDer);
    // Signs only in a container with a signing certificate: read first,
    // unless `certificateKnown` says the caller has read it already.
    // `signatureLength`, when given, is the length the library reported for
    // this key before (0: not known yet): a known one is passed at once with
    // the buffer, else the library is asked for it first, and it is set.
    ULONG SignRsa(std::string& sign, const std::string& msg, bool bDer, ULONG ulAlgID,
                  bool certificateKnown = false, ULONG* signatureLength = nullptr);
    ULONG SignRsaTDR(std::string& sign, const std::string& msg, bool bDer, ULONG ulAlgID);
    ULONG SignRsaWDC1(std::string& sign, const std::string& msg, bool bDer, ULONG ulAlgID,
                      bool bSign);
    ULONG SignRsaFT(std::string& sign, const std::string& msg, bool bDer, ULONG ulAlgID);

    // --- key generation and certificate requests ---
    // Opens (or, with bCreate, creates) the container, makes a signing key
    // pair unless one exists, and writes the DER PKCS#10 request signed on
    // the token. An empty name draws a fresh random one.
    ULONG GenCSR(const csr_t* csr_info, std::string& signedEncodedCertReq, bool bCreate,
                 std::string strContainerName);

    // Public keys from the blobs: SM2 by the half rule for X and Y; RSA
    // with all 256 modulus bytes as one big-endian number. Null on failure;
    // the caller owns the key.
    static EVP_PKEY* ECCPUBLICKEYBLOB2EVP_PKEY(const ECCPUBLICKEYBLOB* blob);
    static EVP_PKEY* RSAPUBLICKEYBLOB2EVP_PKEY(const RSAPUBLICKEYBLOB* blob);

    // The token-maker PIN presented before key generation (a setting):
    // only when it is not empty, and no more once this token refused it.
    // Setting the same PIN again keeps the refusal; another PIN is tried.
    void SetMakerPin(const std::string& pin);

private:
    bool hasSession() const { return m_hDev != nullptr && m_hContainer != nullptr; }
    // Loads the library once: from its path or from the file handed over.
    ULONG ensureLoaded();
    ULONG loadFile();
    ULONG initPreferring(ULONG wantType, const std::string& devName, const std::string& appName,
                         const std::string& containerName);
    // Connects the device and opens the application (empty names: the first
    // listed), or keeps them when they are open already.
    ULONG openApplication(const std::string& devName, const std::string& appName);
    ULONG containerType(HCONTAINER hContainer);
    ULONG openContainer(const std::string& name);
    ULONG exportEccPublicKey(BOOL bSign, ECCPUBLICKEYBLOB& blob);
    ULONG exportRsaPublicKey(BOOL bSign, RSAPUBLICKEYBLOB& blob);
    ULONG signEcc(std::string& sign, const std::string& msg, bool bDer, PFN_SKF_ECCSignData call);
    // SKF_RSASignData with the sized two-call protocol; no other checks.
    ULONG rsaSignData(std::string& sign, const std::string& data, ULONG* knownLength);
    ULONG signRequestSm2(const ECCPUBLICKEYBLOB& pub, const std::string& body,
                         std::string& signature);

    std::string m_path;  // how logs name the library
    bool m_byPath = false;
    LibraryFile m_file;  // open until loaded
    void* m_hDll = nullptr;
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hContainer = nullptr;
    std::string m_containerName;
    std::string m_devName, m_appName;  // of the open device and application
    bool m_deviceLost = false;
    std::string m_lostContainer;  // the container open when the device went
    std::string m_makerPin;       // wiped when replaced and with this object
    bool m_makerPinRefused = false;

public:
    // Entry-point table, each member named like the entry point it holds;
    // null when the library does not export it.
#define SKF_DECLARE_MEMBER(name, type) type name = nullptr;
    SKF_ENTRY_POINTS(SKF_DECLARE_MEMBER)
#undef SKF_DECLARE_MEMBER
};

// A new ENVELOPEDKEYBLOB for SKF_ImportECCKeyPair built from the wrapped key,
// the encrypted private key and the DER certificate; null when it cannot be
// allocated. The caller frees it with free().
ENVELOPEDKEYBLOB* GetEnvelopedKeyblob(std::string key, std::string prikey, std::string cert);

// Sixteen bytes from the crypto library's random generator; false when it
// cannot deliver them.
bool GenRand16(unsigned char buf[16]);
