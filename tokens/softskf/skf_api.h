// Types, blobs, result codes and entry points of the SKF smart-token
// interface (GM/T 0016) as libsoftskf.so exports them, plus the maker
// extensions it offers. Written from the public standard for this token.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Defines the binary interface that callers of libsoftskf.so are built against: fixed-width scalar
// types, packed blobs passed by pointer, numeric algorithm and result codes, and entry points with
// C linkage. An entry point returns a result code and hands its data back through pointer
// arguments. Handles form a chain: SKF_ConnectDev yields a device handle, SKF_OpenApplication
// turns that into an application handle, and SKF_OpenContainer turns that into the container
// handle that key, certificate and signing calls take. Sizes, field order and packing are part of
// the contract, so changing any of them breaks callers that are already compiled.
typedef uint8_t BYTE;
typedef char CHAR;
// Fixed at 32 bits on purpose: unsigned long has 64 bits on 64-bit Linux, which would change the
// size of the blobs and of every length passed by pointer.
typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef char* LPSTR;
// The handle types below are all plain void pointers, so the compiler accepts a device handle
// where a container handle belongs. The kind has to be checked at run time, as handleAs does with
// HandleKind.
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// In bytes, so the largest modulus is 256 * 8 = 2048 bits. The private key blob gives primes, CRT
// exponents and coefficient half of this, 128 bytes each.
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
// In bits, unlike the RSA limits above. The blobs divide by 8 and get 64-byte fields, of which a
// 32-byte SM2 value fills one half.
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512

// Algorithm identifiers.
#define SGD_SM1_ECB 0x00000101
#define SGD_SMS4_ECB 0x00000401
#define SGD_SMS4_CBC 0x00000402
#define SGD_RSA 0x00010000
#define SGD_SM2_1 0x00020100
#define SGD_SM2_2 0x00020200
#define SGD_SM2_3 0x00020400
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
// Compare digest identifiers for equality and do not test them as bits: SGD_MD5 below is 3, which
// equals SGD_SM3 | SGD_SHA1.
#define SGD_SHA256 0x00000004
// Maker extension accepted by SKF_RSASignDataEx.
#define SGD_MD5 0x00000003

// PIN types.
#define ADMIN_TYPE 0
#define USER_TYPE 1

// Device states.
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001

// Result codes.
#define SAR_OK 0x00000000
// Failure codes must stay non-zero, because the implementation passes them on with "if (ULONG rv =
// ...) return rv" and treats zero as success.
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
// Also the answer when a container already holds keys of the other algorithm, or when an import
// finds a signing key of the wrong one.
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
// Container calls use the file codes too: this one for creating a name that is taken,
// SAR_FILE_NOT_EXIST for opening or deleting an unknown one.
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

#pragma pack(push, 1)

typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

// 268 bytes: 4 + 4 + 256 + 4. The size does not depend on the key, so a 1024-bit key is also
// exported in the full 256-byte modulus field.
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

// 1164 bytes: 8 + 256 + 4 + 256 + 5 * 128. SKF_ImportRSAKeyPair decrypts into this layout, so its
// minimum input length follows from this size.
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

// 132 bytes. SKF_ExportPublicKey returns either this blob or the 268-byte RSA one, and the length
// tells them apart.
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

// sizeof is 165 because it counts one cipher byte. A blob with n cipher bytes takes 164 + n, so a
// wrapped 16-byte key needs 180.
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    // Start of CipherLen bytes that run on past the declared end, so this field has to stay last
    // and the caller has to allocate the extra room.
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

// The cipher blob is the last member because its data extends beyond the struct. With a 16-byte
// wrapped key the envelope takes 373 + 15 = 388 bytes.
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    // Holds 32 encrypted bytes in one half of the field, not 64 bytes of ciphertext.
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

#pragma pack(pop)

// Keeps the entry points visible to dlsym and the linker even when the library is built with
// hidden visibility as the default.
#define SKF_EXPORT __attribute__((visibility("default")))

// Devices.
SKF_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
SKF_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
SKF_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev);
SKF_EXPORT ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
SKF_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
SKF_EXPORT ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_EXPORT ULONG SKF_UnlockDev(DEVHANDLE hDev);
SKF_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);

// PINs.
SKF_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                               LPSTR szNewPin, ULONG* pulRetryCount);
SKF_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
SKF_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                               ULONG* pulRetryCount);
SKF_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                ULONG* pulRetryCount);
SKF_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApplication);

// Applications.
SKF_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
SKF_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
SKF_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication);

// Containers and certificates.
SKF_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                     HCONTAINER* phContainer);
SKF_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                   HCONTAINER* phContainer);
SKF_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer);
SKF_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                   ULONG* pulSize);
// Reports 1 for RSA, 2 for SM2 and 0 for a container without a key of either kind.
SKF_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
SKF_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                       ULONG ulCertLen);
SKF_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                       ULONG* pulCertLen);

// Key pairs.
SKF_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
// The wrapped key is opened with the container's RSA signing key, so SKF_GenRSAKeyPair has to have
// run on the container first.
SKF_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                      ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                      ULONG ulEncryptedDataLen);
SKF_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
// Needs an SM2 signing pair in the container, whose private half opens the envelope. The imported
// pair becomes the encryption pair.
SKF_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
SKF_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                     ULONG* pulBlobLen);

// Digests.
SKF_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                BYTE* pbID, ULONG ulIDLen, HANDLE* phHash);
SKF_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                            ULONG* pulHashLen);
SKF_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
SKF_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
SKF_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle);

// Signing and verification.
SKF_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                 BYTE* pbSignature, ULONG* pulSignLen);
SKF_EXPORT ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                               ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
SKF_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                 PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                               ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);

// Maker extensions.
SKF_EXPORT ULONG SKF_SM2SignDataEx(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                   PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG SKF_ECCSignDataEx(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                   PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG SKF_ECCSignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash,
                                 PECCSIGNATUREBLOB pSignature);
SKF_EXPORT ULONG SKF_RSASignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash,
                                 BYTE* pbSignature, ULONG* pulSignLen);
// Takes the digest algorithm as an argument, whereas for SKF_RSASignData the rsaSha256 setting
// chooses between SHA-1 and SHA-256.
SKF_EXPORT ULONG SKF_RSASignDataEx(HCONTAINER hContainer, ULONG ulAlgID, BYTE* pbData,
                                   ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);

#ifdef __cplusplus
}
#endif
