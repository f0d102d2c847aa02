/*
 * Fixes the binary contract between this service and a token library that is found only at run
 * time. Fixed-width types and byte-packed blobs give the memory handed over a set layout, and
 * static_asserts stop the build when a checked size or offset moves. The entry-point table is one
 * macro expanded several times: CSKFProvider declares a null pointer member from each row,
 * loadFile fills the members with dlsym, and the count below comes from the same rows. A row typed
 * PFN_SKF_Unused has a placeholder signature and needs its real one before a call may go through
 * it.
 */
#pragma once
// SKF smart-token interface (GM/T 0016): base types, result codes, algorithm
// numbers, the packed key and signature blobs, and the types of the entry
// points this service calls. Written from the standard; a token maker's
// library is loaded at run time and never linked.
#include <cstddef>
#include <cstdint>

// Widths are fixed because the library writes through pointers to these types: on 64-bit Linux
// unsigned long has 8 bytes, while ULONG here has 4.
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
// A 4-byte integer, not C++ bool; flags such as bSignFlag must cross the call at this width. A
// bool argument converts to 0 or 1.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
// Not const, even for names that are only input, which is why callers holding a std::string pass
// c_str() through const_cast.
typedef CHAR* LPSTR;
typedef void* HANDLE;
// The three handle names are the same void*, so the compiler accepts a container where a device is
// expected; check the argument by eye when adding a call.
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Result codes.
constexpr ULONG SAR_OK = 0x00000000;
// Also the code CSKFProvider answers itself when an entry point is missing or a name list is
// oversized. Functions returning int cast it: 0x0A000001 becomes 167772161, which is positive and
// apart from the container types 0 to 2 and from -1 and -2.
constexpr ULONG SAR_FAIL = 0x0A000001;
// The PIN codes of GM/T 0016.
constexpr ULONG SAR_PIN_INCORRECT = 0x0A000024;
constexpr ULONG SAR_PIN_LOCKED = 0x0A000025;
constexpr ULONG SAR_USER_NOT_LOGGED_IN = 0x0A00002D;
// The one code IsRemovalCode accepts; a library that reports removal with another number needs
// that number added there.
constexpr ULONG SAR_DEVICE_REMOVED = 0x0A000023;
constexpr ULONG SAR_BUFFER_TOO_SMALL = 0x0A000020;

// Algorithm numbers.
constexpr ULONG SGD_SMS4_ECB = 0x00000401;
constexpr ULONG SGD_SM2_1 = 0x00020100;
constexpr ULONG SGD_SM3 = 0x00000001;
constexpr ULONG SGD_SHA1 = 0x00000002;
constexpr ULONG SGD_SHA256 = 0x00000004;

// PIN types.
constexpr ULONG ADMIN_TYPE = 0;
constexpr ULONG USER_TYPE = 1;

// Container types reported by SKF_GetContainerType.
constexpr ULONG SKF_CONTAINER_NONE = 0;
// These numbers also leave getConnectType as its int answer, so they cannot be renumbered freely.
// The 0 above doubles as the answer when the type cannot be read.
constexpr ULONG SKF_CONTAINER_RSA = 1;
constexpr ULONG SKF_CONTAINER_ECC = 2;

// Room for a 2048-bit modulus: 2048 / 8 = 256 bytes. It sizes a blob field, so changing it changes
// the layout shared with the library, not just a limit.
constexpr size_t MAX_RSA_MODULUS_LEN = 256;
constexpr size_t MAX_RSA_EXPONENT_LEN = 4;
// Counted in bits, unlike the RSA sizes above, so the blobs divide by 8: 512 / 8 = 64 bytes. An
// SM2 coordinate has 256 bits and fills 32 of them, which is why skf_value256 has to find the half
// in use.
constexpr size_t ECC_MAX_XCOORDINATE_BITS_LEN = 512;
constexpr size_t ECC_MAX_YCOORDINATE_BITS_LEN = 512;
constexpr size_t ECC_MAX_MODULUS_BITS_LEN = 512;

#pragma pack(push, 1)

// The blobs keep the struct tags of the standard's header, so a call through
// one of our entry-point types has the very function type the library defined.

typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    // A 1024-bit modulus takes the last 128 bytes, from index 128, after 128 zero bytes. Leading
    // zeros do not change a big-endian number, so the whole array can be converted without looking
    // at BitLen.
    BYTE Modulus[MAX_RSA_MODULUS_LEN];  // big-endian, right-aligned
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

// Carries no algorithm number, unlike the RSA blob, so the reader must already know that the key
// pair is an ECC one.
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

// Variable length: the declared size is 64 + 64 + 32 + 4 + 1 = 165 bytes, with room for one cipher
// byte. Allocate the offset of Cipher plus CipherLen instead, 164 + 16 = 180 bytes for a 16-byte
// cipher. Plain assignment copies just the first cipher byte.
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];  // CipherLen bytes follow in the allocation
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

// Each field has 64 bytes for a 32-byte SM2 value, so the blob's 128 bytes are not a plain 64-byte
// r and s pair; that takes the used half of each field.
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

// ECCCipherBlob must stay last, because its cipher bytes run past the end of the struct. They
// start at offset 372, so a 16-byte wrapped key needs 372 + 16 = 388 bytes, more than the 373 that
// sizeof gives.
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

#pragma pack(pop)

// 4 + 4 + 256 + 4 = 268. The library receives a bare pointer, so a wrong layout would compile and
// show up as garbled keys at run time.
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB layout");
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB layout");
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB layout");
// 64 + 64 + 32 = 160. Packing matters at the end of this blob: natural alignment would pad its 165
// bytes to 168.
static_assert(offsetof(ECCCIPHERBLOB, CipherLen) == 160, "ECCCIPHERBLOB layout");
// Three ULONGs and the encrypted key: 3 * 4 + 64 = 76. The 132 bytes of the public key then put
// the cipher blob at 208.
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "ENVELOPEDKEYBLOB layout");
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "ENVELOPEDKEYBLOB layout");
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher) == 372, "ENVELOPEDKEYBLOB layout");

// Entry points this service calls.
extern "C" {
// Names are fetched in two calls: a null szNameList asks for the size in *pulSize, then a buffer
// of that size gets the names. The application and container lists differ only in the first
// argument, which lets one template, listNames, serve the three.
typedef ULONG (*PFN_SKF_EnumDev)(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
typedef ULONG (*PFN_SKF_ConnectDev)(LPSTR szName, DEVHANDLE* phDev);
typedef ULONG (*PFN_SKF_DisConnectDev)(DEVHANDLE hDev);
typedef ULONG (*PFN_SKF_GetPINInfo)(HAPPLICATION hApplication, ULONG ulPINType,
                                    ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                    BOOL* pbDefaultPin);
typedef ULONG (*PFN_SKF_VerifyPIN)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                   ULONG* pulRetryCount);
typedef ULONG (*PFN_SKF_EnumApplication)(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
typedef ULONG (*PFN_SKF_OpenApplication)(DEVHANDLE hDev, LPSTR szAppName,
                                         HAPPLICATION* phApplication);
typedef ULONG (*PFN_SKF_CloseApplication)(HAPPLICATION hApplication);
typedef ULONG (*PFN_SKF_CreateContainer)(HAPPLICATION hApplication, LPSTR szContainerName,
                                         HCONTAINER* phContainer);
typedef ULONG (*PFN_SKF_OpenContainer)(HAPPLICATION hApplication, LPSTR szContainerName,
                                       HCONTAINER* phContainer);
typedef ULONG (*PFN_SKF_CloseContainer)(HCONTAINER hContainer);
typedef ULONG (*PFN_SKF_EnumContainer)(HAPPLICATION hApplication, LPSTR szContainerName,
                                       ULONG* pulSize);
typedef ULONG (*PFN_SKF_GetContainerType)(HCONTAINER hContainer, ULONG* pulContainerType);
typedef ULONG (*PFN_SKF_ImportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                           ULONG ulCertLen);
typedef ULONG (*PFN_SKF_ExportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                           ULONG* pulCertLen);
typedef ULONG (*PFN_SKF_GenRSAKeyPair)(HCONTAINER hContainer, ULONG ulBitsLen,
                                       RSAPUBLICKEYBLOB* pBlob);
typedef ULONG (*PFN_SKF_ImportRSAKeyPair)(HCONTAINER hContainer, ULONG ulSymAlgId,
                                          BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                          BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
// *pulSignLen is read as well as written: it holds the size of pbSignature on the way in and the
// signature's length on the way out. That length follows the key, 256 bytes for 2048 bits.
typedef ULONG (*PFN_SKF_RSASignData)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                     BYTE* pbSignature, ULONG* pulSignLen);
typedef ULONG (*PFN_SKF_GenECCKeyPair)(HCONTAINER hContainer, ULONG ulAlgId,
                                       ECCPUBLICKEYBLOB* pBlob);
typedef ULONG (*PFN_SKF_ImportECCKeyPair)(HCONTAINER hContainer,
                                          PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
// Needs no length argument, since the signature blob has a fixed size; the sizing call used for
// RSA does not arise.
typedef ULONG (*PFN_SKF_ECCSignData)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                     PECCSIGNATUREBLOB pSignature);
// Serves both algorithms through an untyped buffer, so the caller must pass the struct that fits
// the container and its size in *pulBlobLen: 268 for RSA, 132 for ECC.
typedef ULONG (*PFN_SKF_ExportPublicKey)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                         ULONG* pulBlobLen);
typedef ULONG (*PFN_SKF_DigestInit)(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                    unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
typedef ULONG (*PFN_SKF_Digest)(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                ULONG* pulHashLen);
// Releases handles that have no closing call of their own, such as the hash handle from
// SKF_DigestInit.
typedef ULONG (*PFN_SKF_CloseHandle)(HANDLE hHandle);

// Maker extensions.
typedef ULONG (*PFN_SKF_ECCSignHash)(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash,
                                     PECCSIGNATUREBLOB pSignature);
typedef ULONG (*PFN_SKF_RSASignHash)(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash,
                                     BYTE* pbSignature, ULONG* pulSignLen);
// SKF_RSASignData with an algorithm number added. As a maker extension it may be absent from a
// library, which leaves the member null.
typedef ULONG (*PFN_SKF_RSASignDataEx)(HCONTAINER hContainer, ULONG ulAlgID, BYTE* pbData,
                                       ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
// The same function type as PFN_SKF_ECCSignData, as is SKF_ECCSignDataEx below, so signEcc can
// take any of the three as its call argument.
typedef ULONG (*PFN_SKF_SM2SignDataEx)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                       PECCSIGNATUREBLOB pSignature);
typedef ULONG (*PFN_SKF_ECCSignDataEx)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                       PECCSIGNATUREBLOB pSignature);

// Entry points that are resolved and kept but never called.
typedef ULONG (*PFN_SKF_Unused)(void);
}

// The table of every entry point, in the order the back end keeps them.
// X(name, pointer type).
#define SKF_ENTRY_POINTS(X)                                   \
    X(SKF_WaitForDevEvent, PFN_SKF_Unused)                    \
    X(SKF_CancelWaitForDevEvent, PFN_SKF_Unused)              \
    X(SKF_EnumDev, PFN_SKF_EnumDev)                           \
    X(SKF_ConnectDev, PFN_SKF_ConnectDev)                     \
    X(SKF_DisConnectDev, PFN_SKF_DisConnectDev)               \
    X(SKF_GetDevState, PFN_SKF_Unused)                        \
    X(SKF_SetLabel, PFN_SKF_Unused)                           \
    X(SKF_GetDevInfo, PFN_SKF_Unused)                         \
    X(SKF_LockDev, PFN_SKF_Unused)                            \
    X(SKF_UnlockDev, PFN_SKF_Unused)                          \
    X(SKF_Transmit, PFN_SKF_Unused)                           \
    X(SKF_ChangeDevAuthKey, PFN_SKF_Unused)                   \
    X(SKF_DevAuth, PFN_SKF_Unused)                            \
    X(SKF_ChangePIN, PFN_SKF_Unused)                          \
    X(SKF_GetPINInfo, PFN_SKF_GetPINInfo)                     \
    X(SKF_VerifyPIN, PFN_SKF_VerifyPIN)                       \
    X(SKF_UnblockPIN, PFN_SKF_Unused)                         \
    X(SKF_ClearSecureState, PFN_SKF_Unused)                   \
    X(SKF_CreateApplication, PFN_SKF_Unused)                  \
    X(SKF_EnumApplication, PFN_SKF_EnumApplication)           \
    X(SKF_DeleteApplication, PFN_SKF_Unused)                  \
    X(SKF_OpenApplication, PFN_SKF_OpenApplication)           \
    X(SKF_CloseApplication, PFN_SKF_CloseApplication)         \
    X(SKF_CreateFile, PFN_SKF_Unused)                         \
    X(SKF_DeleteFile, PFN_SKF_Unused)                         \
    X(SKF_EnumFiles, PFN_SKF_Unused)                          \
    X(SKF_GetFileInfo, PFN_SKF_Unused)                        \
    X(SKF_ReadFile, PFN_SKF_Unused)                           \
    X(SKF_WriteFile, PFN_SKF_Unused)                          \
    X(SKF_CreateContainer, PFN_SKF_CreateContainer)           \
    X(SKF_DeleteContainer, PFN_SKF_Unused)                    \
    X(SKF_OpenContainer, PFN_SKF_OpenContainer)               \
    X(SKF_CloseContainer, PFN_SKF_CloseContainer)             \
    X(SKF_EnumContainer, PFN_SKF_EnumContainer)               \
    X(SKF_GetContainerType, PFN_SKF_GetContainerType)         \
    X(SKF_ImportCertificate, PFN_SKF_ImportCertificate)       \
    X(SKF_ExportCertificate, PFN_SKF_ExportCertificate)       \
    X(SKF_GenRandom, PFN_SKF_Unused)                          \
    X(SKF_GenRSAKeyPair, PFN_SKF_GenRSAKeyPair)               \
    X(SKF_ImportRSAKeyPair, PFN_SKF_ImportRSAKeyPair)         \
    X(SKF_RSASignData, PFN_SKF_RSASignData)                   \
    X(SKF_RSAVerify, PFN_SKF_Unused)                          \
    X(SKF_RSAExportSessionKey, PFN_SKF_Unused)                \
    X(SKF_GenECCKeyPair, PFN_SKF_GenECCKeyPair)               \
    X(SKF_ImportECCKeyPair, PFN_SKF_ImportECCKeyPair)         \
    X(SKF_ECCSignData, PFN_SKF_ECCSignData)                   \
    X(SKF_ECCVerify, PFN_SKF_Unused)                          \
    X(SKF_ECCExportSessionKey, PFN_SKF_Unused)                \
    X(SKF_ExtECCEncrypt, PFN_SKF_Unused)                      \
    X(SKF_GenerateAgreementDataWithECC, PFN_SKF_Unused)       \
    X(SKF_GenerateKeyWithECC, PFN_SKF_Unused)                 \
    X(SKF_GenerateAgreementDataAndKeyWithECC, PFN_SKF_Unused) \
    X(SKF_ExportPublicKey, PFN_SKF_ExportPublicKey)           \
    X(SKF_ImportSessionKey, PFN_SKF_Unused)                   \
    X(SKF_EncryptInit, PFN_SKF_Unused)                        \
    X(SKF_Encrypt, PFN_SKF_Unused)                            \
    X(SKF_EncryptUpdate, PFN_SKF_Unused)                      \
    X(SKF_EncryptFinal, PFN_SKF_Unused)                       \
    X(SKF_DecryptInit, PFN_SKF_Unused)                        \
    X(SKF_Decrypt, PFN_SKF_Unused)                            \
    X(SKF_DecryptUpdate, PFN_SKF_Unused)                      \
    X(SKF_DecryptFinal, PFN_SKF_Unused)                       \
    X(SKF_DigestInit, PFN_SKF_DigestInit)                     \
    X(SKF_Digest, PFN_SKF_Digest)                             \
    X(SKF_DigestUpdate, PFN_SKF_Unused)                       \
    X(SKF_DigestFinal, PFN_SKF_Unused)                        \
    X(SKF_MacInit, PFN_SKF_Unused)                            \
    X(SKF_Mac, PFN_SKF_Unused)                                \
    X(SKF_MacUpdate, PFN_SKF_Unused)                          \
    X(SKF_MacFinal, PFN_SKF_Unused)                           \
    X(SKF_CloseHandle, PFN_SKF_CloseHandle)                   \
    X(SKF_SetSymmKey, PFN_SKF_Unused)                         \
    X(SKF_RSAPubKeyEncrypt, PFN_SKF_Unused)                   \
    X(SKF_RSAPriKeyDecrypt, PFN_SKF_Unused)                   \
    X(SKF_RSAPriKeyEncrypt, PFN_SKF_Unused)                   \
    X(SKF_RSAPubKeyDecrypt, PFN_SKF_Unused)                   \
    X(SKF_RSADecrypt, PFN_SKF_Unused)                         \
    X(SKF_ECCDecrypt, PFN_SKF_Unused)                         \
    X(SKF_PrvKeyDecrypt, PFN_SKF_Unused)                      \
    X(SKF_GetConProperty, PFN_SKF_Unused)                     \
    X(SKF_ImportCACertificate, PFN_SKF_Unused)                \
    X(SKF_ExportCACertificate, PFN_SKF_Unused)                \
    X(SKF_GetDevAuthSymmAlgID, PFN_SKF_Unused)                \
    X(SKF_GenExtRSAKey, PFN_SKF_Unused)                       \
    X(SKF_ExtRSAPubKeyOperation, PFN_SKF_Unused)              \
    X(SKF_ExtRSAPriKeyOperation, PFN_SKF_Unused)              \
    X(SKF_ExtRSAPubKeyOperationEx, PFN_SKF_Unused)            \
    X(SKF_ExtRSAPriKeyOperationEx, PFN_SKF_Unused)            \
    X(SKF_ExtECCDecrypt, PFN_SKF_Unused)                      \
    X(SKF_ExtECCSign, PFN_SKF_Unused)                         \
    X(SKF_ExtECCVerify, PFN_SKF_Unused)                       \
    X(SKF_ECCSignHash, PFN_SKF_ECCSignHash)                   \
    X(SKF_RSASignHash, PFN_SKF_RSASignHash)                   \
    X(SKF_RSASignDataEx, PFN_SKF_RSASignDataEx)               \
    X(SKF_SM2SignDataEx, PFN_SKF_SM2SignDataEx)               \
    X(SKF_ECCSignDataEx, PFN_SKF_ECCSignDataEx)

// Turns each row into +1 and drops its arguments, so the constant expands to 0 +1 +1 and so on,
// summed at compile time.
#define SKF_COUNT_ONE(name, type) +1
constexpr int SKF_ENTRY_POINT_COUNT = 0 SKF_ENTRY_POINTS(SKF_COUNT_ONE);
#undef SKF_COUNT_ONE
// Catches a row lost or doubled by accident; a deliberate change to the table has to change this
// number too.
static_assert(SKF_ENTRY_POINT_COUNT == 96, "the SKF table has 96 entry points");

// A 256-bit value in a 64-byte blob field: the second half when the first
// 32 bytes are all zero, else the first half.
const BYTE* skf_value256(const BYTE field[64]);
