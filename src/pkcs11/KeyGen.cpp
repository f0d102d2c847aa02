// Key pair generation on the token and the identifiers of the new objects.
#include <cstdlib>
#include <vector>

#include "pkcs11/Key.h"
#include "pkcs11/ObjectAccess.h"
#include "pkcs11/Pkcs11Dll.h"
#include "pkcs11/Session.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

namespace {
// Length in bytes of both identifiers. GenKeyPair sizes its arrays with it and the templates take
// sizeof of those arrays, so a change here reaches both key objects.
constexpr size_t kIdLength = 32;
}

void Key::GenRand(CK_BYTE* buf, size_t len) {
    // The remainder is 0 to 25, so a draw of 27 gives 1 and the letter 'B'. No terminating zero is
    // written: the length must travel with the buffer.
    for (size_t i = 0; i < len; ++i) buf[i] = static_cast<CK_BYTE>('A' + std::rand() % 26);
}

CK_RV Key::GenKeyPair(size_t bit) {
    CK_FUNCTION_LIST* f = Functions();
    if (f == nullptr || f->C_GenerateKeyPair == nullptr) return CKR_GENERAL_ERROR;

    CK_BYTE id[kIdLength];
    CK_BYTE subject[kIdLength];
    // Each identifier is drawn once, before the templates are built, and both templates point at
    // the same two arrays. That is how the public and the private object come to share one CKA_ID.
    GenRand(id, sizeof(id));
    GenRand(subject, sizeof(subject));

    // The templates hold addresses, not copies, so these locals must stay alive and unchanged
    // until C_GenerateKeyPair returns.
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    // CKA_MODULUS_BITS is defined as a CK_ULONG, so the size is copied into that type before its
    // address and length enter the template.
    CK_ULONG modulusBits = bit;
    CK_BBOOL yes = CK_TRUE;

    // Exponent, sensitivity and extractability are left to the module.
    CK_ATTRIBUTE pubTmpl[] = {
        {CKA_CLASS, &pubClass, sizeof(pubClass)},
        {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
        {CKA_ID, id, sizeof(id)},
        {CKA_SUBJECT, subject, sizeof(subject)},
        {CKA_ENCRYPT, &yes, sizeof(yes)},
        {CKA_VERIFY, &yes, sizeof(yes)},
        {CKA_VERIFY_RECOVER, &yes, sizeof(yes)},
        {CKA_WRAP, &yes, sizeof(yes)},
        {CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)},
        {CKA_TOKEN, &yes, sizeof(yes)},
    };
    // No modulus size here: PKCS#11 takes it from the public template.
    CK_ATTRIBUTE privTmpl[] = {
        {CKA_CLASS, &privClass, sizeof(privClass)},
        {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
        {CKA_ID, id, sizeof(id)},
        {CKA_SUBJECT, subject, sizeof(subject)},
        {CKA_DECRYPT, &yes, sizeof(yes)},
        {CKA_SIGN, &yes, sizeof(yes)},
        {CKA_SIGN_RECOVER, &yes, sizeof(yes)},
        {CKA_UNWRAP, &yes, sizeof(yes)},
        {CKA_TOKEN, &yes, sizeof(yes)},
    };
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // The module writes to locals first, so a failed generation leaves the handles already held in
    // this Key unchanged.
    CK_OBJECT_HANDLE hPub = 0;
    CK_OBJECT_HANDLE hPriv = 0;
    CK_RV rv =
        f->C_GenerateKeyPair(SessionHandle(), &mech, pubTmpl, sizeof(pubTmpl) / sizeof(pubTmpl[0]),
                             privTmpl, sizeof(privTmpl) / sizeof(privTmpl[0]), &hPub, &hPriv);
    if (rv == CKR_OK) {
        m_hPublicKey = hPub;
        m_hPrivateKey = hPriv;
    }
    return rv;
}

CK_RV Key::GetSubjectAndId(std::string& id, std::string& subject) {
    std::vector<std::string> v;
    // The order of the requested types fixes the result: v[0] is the subject and v[1] the ID, the
    // reverse of the parameter order. Both indexes exist once CKR_OK is returned.
    CK_RV rv = ReadAttributes(m_dll, SessionHandle(), m_hPublicKey, {CKA_SUBJECT, CKA_ID}, v);
    if (rv != CKR_OK) return rv;
    subject = v[0];
    id = v[1];
    return rv;
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
