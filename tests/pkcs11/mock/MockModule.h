#pragma once
// Control surface of the mock PKCS#11 module used by the unit tests. The
// module keeps its state in the process, so a test that links it and loads
// it through Pkcs11Dll talks to the same instance.
#include <p11-kit/pkcs11.h>

#include <cstddef>

extern "C" {

// What the module saw in its last signing, encryption or decryption.
struct MockCalls {
    CK_MECHANISM_TYPE signMechanism;
    CK_OBJECT_HANDLE signKey;
    unsigned char signData[256];
    CK_ULONG signDataLen;
    int signCalls;
    int encryptCalls;
    int decryptCalls;
    int findInits;
    CK_OBJECT_HANDLE encryptKey;
    CK_OBJECT_HANDLE decryptKey;
};

// Forgets every slot, object and setting; restores the full function list.
void mock_reset(void);
// Makes C_GetFunctionList answer |rv|.
void mock_set_get_function_list_rv(CK_RV rv);
void mock_add_slot(CK_SLOT_ID id, int tokenPresent);
// Adds a token object; attributes whose pointer is null are absent.
CK_OBJECT_HANDLE mock_add_object(CK_OBJECT_CLASS cls, const void* modulus, size_t modulusLen,
                                 const void* exponent, size_t exponentLen, const void* value,
                                 size_t valueLen);
// Lengths of the outputs of C_Sign, C_Encrypt and C_Decrypt.
void mock_set_output_lengths(CK_ULONG sign, CK_ULONG encrypt, CK_ULONG decrypt);
// Sets the named entry of the function list to null ("C_Sign", ...).
void mock_drop_function(const char* name);
// Makes the named function answer |rv| (C_GetSlotList, C_FindObjectsInit,
// C_FindObjects, C_SignInit, C_GenerateKeyPair).
void mock_fail(const char* name, CK_RV rv);
const MockCalls* mock_calls(void);
}
