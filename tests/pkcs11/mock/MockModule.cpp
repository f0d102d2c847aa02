// A small PKCS#11 module for tests: slots with and without tokens, objects
// with a few attributes, and signing, encryption and decryption that record
// what they were asked and answer with output of a chosen length. It knows
// the token-defined SM2 mechanism 0x10002 as well as any other: it does no
// cryptography at all.
#include "MockModule.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Attribute values are kept as the raw bytes that C_GetAttributeValue hands out. A type that is
// missing from the map is an attribute the object does not have, which differs from one with an
// empty value.
struct Object {
    CK_OBJECT_HANDLE handle;
    std::map<CK_ATTRIBUTE_TYPE, std::string> attrs;
};

// Holds what a test can set and what the module records, so that mock_reset can replace it in one
// assignment. The function list is the exception: it lives in g_list and is restored separately.
struct State {
    CK_RV getFunctionListRv = CKR_OK;
    // The slot number and whether a token is in it, in the order the slots are listed.
    std::vector<std::pair<CK_SLOT_ID, bool>> slots;
    std::vector<Object> objects;
    // Return codes by function name. They matter only for the functions that ask Failure about
    // their own name.
    std::map<std::string, CK_RV> failures;
    CK_ULONG signLen = 64, encryptLen = 128, decryptLen = 16;
    CK_OBJECT_CLASS findClass = 0;
    size_t findPos = 0;
    int findCalls = 0;
    bool finding = false;
    // Operations started by an Init call and not yet ended (PKCS #11: a
    // call that answers CKR_BUFFER_TOO_SMALL leaves its operation active).
    bool signing = false, encrypting = false, decrypting = false;
    MockCalls calls{};
};

// A local static is built on first use, so the state is ready whichever function is called first.
State& S() {
    static State state;
    return state;
}

// CKR_OK is zero, so callers can write "if (CK_RV rv = Failure(...))" and go on when no failure
// was asked for.
CK_RV Failure(const char* name) {
    auto it = S().failures.find(name);
    return it == S().failures.end() ? CKR_OK : it->second;
}

// The bytes of the number in native order, the form in which a CK_ULONG attribute travels through
// PKCS#11.
std::string Num(CK_ULONG v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); }

// Follows the PKCS#11 length convention. With want 64 and a 4096-byte buffer it writes 64 fill
// bytes and sets the length to 64; with want 4097 it writes nothing, sets the length to 4097 and
// answers CKR_BUFFER_TOO_SMALL. A null buffer only asks for the length.
CK_RV Output(CK_ULONG want, CK_BYTE_PTR out, CK_ULONG_PTR outLen, unsigned char fill) {
    if (out == nullptr) {
        *outLen = want;
        return CKR_OK;
    }
    if (*outLen < want) {
        *outLen = want;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memset(out, fill, want);
    *outLen = want;
    return CKR_OK;
}

CK_RV Initialize(CK_VOID_PTR) { return CKR_OK; }
CK_RV Finalize(CK_VOID_PTR) { return CKR_OK; }

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (CK_RV rv = Failure("C_GetSlotList")) return rv;
    std::vector<CK_SLOT_ID> ids;
    for (auto& s : S().slots)
        if (!tokenPresent || s.second) ids.push_back(s.first);
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    // As for other outputs, a short list gets no entries at all, only the count that is needed.
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < ids.size(); ++i) list[i] = ids[i];
    *count = ids.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    for (auto& s : S().slots) {
        if (s.first != id) continue;
        // Apart from the token flag the caller sees zeros, not blank-padded texts.
        std::memset(info, 0, sizeof(*info));
        info->flags = s.second ? CKF_TOKEN_PRESENT : 0;
        return CKR_OK;
    }
    return CKR_SLOT_ID_INVALID;
}

// Every session gets the handle 1, and the other functions ignore the handle they are given.
CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    *session = 1;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE) { return CKR_OK; }

// The pointer leads into the vector, so it is good only until an object is added or the mock is
// reset.
Object* Find(CK_OBJECT_HANDLE h) {
    for (auto& o : S().objects)
        if (o.handle == h) return &o;
    return nullptr;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    Object* o = Find(h);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    // The loop goes on after an error, as PKCS#11 asks, so the attributes that can be read are
    // still filled in. When several fail, the code of the last one is returned.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = o->attrs.find(tmpl[i].type);
        if (it == o->attrs.end()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (tmpl[i].pValue == nullptr) {
            tmpl[i].ulValueLen = it->second.size();
        } else if (tmpl[i].ulValueLen < it->second.size()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(tmpl[i].pValue, it->second.data(), it->second.size());
            tmpl[i].ulValueLen = it->second.size();
        }
    }
    return rv;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    // Counted before the failure check, so a refused search counts as well.
    S().calls.findInits++;
    if (CK_RV rv = Failure("C_FindObjectsInit")) return rv;
    // Without a CKA_CLASS in the template the search keeps this value and finds no object of an
    // ordinary class. Other template attributes are ignored.
    S().findClass = CK_UNAVAILABLE_INFORMATION;
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type == CKA_CLASS)
            std::memcpy(&S().findClass, tmpl[i].pValue, sizeof(CK_OBJECT_CLASS));
    S().findPos = 0;
    // Starting at zero lets each search complete one C_FindObjects call before a failure that was
    // asked for appears.
    S().findCalls = 0;
    S().finding = true;
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR found) {
    if (!S().finding) return CKR_OPERATION_NOT_INITIALIZED;
    *found = 0;
    // A failure, when asked for, comes after the first object was handed out.
    if (S().findCalls++ > 0)
        if (CK_RV rv = Failure("C_FindObjects")) return rv;
    auto& objs = S().objects;
    // findPos also moves past objects of other classes, so an object is looked at once per search
    // and the next call goes on behind it. A call that leaves *found at 0 tells the caller that
    // the list has ended.
    while (*found < max && S().findPos < objs.size()) {
        Object& o = objs[S().findPos++];
        if (o.attrs[CKA_CLASS] == Num(S().findClass)) out[(*found)++] = o.handle;
    }
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE) {
    S().finding = false;
    return CKR_OK;
}

// Init: a null mechanism cancels the active operation (PKCS #11 3.0);
// another Init while one is active is refused.
CK_RV StartOperation(bool& active, CK_MECHANISM_PTR mech) {
    if (mech == nullptr) {
        // Cancelling is accepted even when nothing is active.
        active = false;
        return CKR_OK;
    }
    if (active) return CKR_OPERATION_ACTIVE;
    active = true;
    return CKR_OK;
}

// The single-part call: ends its operation unless it only told the length.
CK_RV RunOperation(bool& active, CK_ULONG want, CK_BYTE_PTR out, CK_ULONG_PTR outLen,
                   unsigned char fill) {
    if (!active) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = Output(want, out, outLen, fill);
    // A length query and a short buffer both leave the operation active. A caller that gives up
    // after CKR_BUFFER_TOO_SMALL must therefore cancel with a null mechanism, or its next Init
    // gets CKR_OPERATION_ACTIVE.
    if (rv != CKR_BUFFER_TOO_SMALL && out != nullptr) active = false;
    return rv;
}

CK_RV SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    // Checked first, so a SignInit that is made to fail leaves no operation active.
    if (CK_RV rv = Failure("C_SignInit")) return rv;
    if (CK_RV rv = StartOperation(S().signing, mech)) return rv;
    // A cancelling call has no mechanism to read, so it returns before the pointer is used and the
    // recorded values stay.
    if (mech == nullptr) return CKR_OK;
    S().calls.signMechanism = mech->mechanism;
    S().calls.signKey = key;
    return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
           CK_ULONG_PTR sigLen) {
    // Counts attempts: length queries and calls without an active operation are included.
    S().calls.signCalls++;
    S().calls.signDataLen = len;
    // At most 256 bytes are kept, but signDataLen holds the full length, so compare contents only
    // for messages that fit.
    std::memcpy(S().calls.signData, data,
                len < sizeof(S().calls.signData) ? len : sizeof(S().calls.signData));
    // Sm2KeyLookupAndMechanism compares the signature with bytes of 0x5a, so the two have to
    // change together.
    return RunOperation(S().signing, S().signLen, sig, sigLen, 0x5a);
}

CK_RV EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    if (CK_RV rv = StartOperation(S().encrypting, mech)) return rv;
    S().calls.encryptKey = key;
    return CKR_OK;
}

CK_RV Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    S().calls.encryptCalls++;
    return RunOperation(S().encrypting, S().encryptLen, out, outLen, 0xc3);
}

CK_RV DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    if (CK_RV rv = StartOperation(S().decrypting, mech)) return rv;
    S().calls.decryptKey = key;
    return CKR_OK;
}

CK_RV Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    S().calls.decryptCalls++;
    return RunOperation(S().decrypting, S().decryptLen, out, outLen, 0x3c);
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                      CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    if (CK_RV rv = Failure("C_GenerateKeyPair")) return rv;
    // Key generation does not succeed in this module; mock_fail merely changes the code it
    // answers.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_FUNCTION_LIST FullList() {
    CK_FUNCTION_LIST f;
    // Entries not assigned below stay null, which is how a function the mock does not have appears
    // to the caller.
    std::memset(&f, 0, sizeof(f));
    f.version = {2, 40};
    f.C_Initialize = Initialize;
    f.C_Finalize = Finalize;
    f.C_GetSlotList = GetSlotList;
    f.C_GetSlotInfo = GetSlotInfo;
    f.C_OpenSession = OpenSession;
    f.C_CloseSession = CloseSession;
    f.C_GetAttributeValue = GetAttributeValue;
    f.C_FindObjectsInit = FindObjectsInit;
    f.C_FindObjects = FindObjects;
    f.C_FindObjectsFinal = FindObjectsFinal;
    f.C_SignInit = SignInit;
    f.C_Sign = Sign;
    f.C_EncryptInit = EncryptInit;
    f.C_Encrypt = Encrypt;
    f.C_DecryptInit = DecryptInit;
    f.C_Decrypt = Decrypt;
    f.C_GenerateKeyPair = GenerateKeyPair;
    return f;
}

// Writable, so that mock_drop_function can clear entries. C_GetFunctionList hands out this one
// address, so a caller that holds the pointer sees dropped and restored entries at once.
CK_FUNCTION_LIST g_list = FullList();

}  // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (S().getFunctionListRv != CKR_OK) return S().getFunctionListRv;
    *list = &g_list;
    return CKR_OK;
}

void mock_reset(void) {
    // Assigns into the existing object, so a pointer from mock_calls stays usable and reads zeros
    // after the reset.
    S() = State();
    g_list = FullList();
}

void mock_set_get_function_list_rv(CK_RV rv) { S().getFunctionListRv = rv; }

void mock_add_slot(CK_SLOT_ID id, int tokenPresent) {
    S().slots.emplace_back(id, tokenPresent != 0);
}

CK_OBJECT_HANDLE mock_add_object(CK_OBJECT_CLASS cls, const void* modulus, size_t modulusLen,
                                 const void* exponent, size_t exponentLen, const void* value,
                                 size_t valueLen) {
    Object o;
    // Handles count up from 100, so the first object after a reset is 100 and the second 101.
    // Tests compare against these numbers, which makes the order of adding objects matter.
    o.handle = 100 + S().objects.size();
    o.attrs[CKA_CLASS] = Num(cls);
    o.attrs[CKA_TOKEN] = std::string(1, '\1');
    o.attrs[CKA_ID] = "id" + std::to_string(o.handle);
    // Present but empty, so reading the subject succeeds with length 0.
    o.attrs[CKA_SUBJECT] = std::string();
    // The pointer decides, not the length: a non-null pointer with length 0 gives an attribute
    // that exists and is empty.
    if (modulus) o.attrs[CKA_MODULUS].assign(static_cast<const char*>(modulus), modulusLen);
    if (exponent)
        o.attrs[CKA_PUBLIC_EXPONENT].assign(static_cast<const char*>(exponent), exponentLen);
    if (value) o.attrs[CKA_VALUE].assign(static_cast<const char*>(value), valueLen);
    S().objects.push_back(o);
    return o.handle;
}

void mock_set_output_lengths(CK_ULONG sign, CK_ULONG encrypt, CK_ULONG decrypt) {
    S().signLen = sign;
    S().encryptLen = encrypt;
    S().decryptLen = decrypt;
}

// A name that is not in this list changes nothing and reports nothing.
void mock_drop_function(const char* name) {
    const std::string n(name);
    if (n == "C_SignInit") g_list.C_SignInit = nullptr;
    else if (n == "C_Sign") g_list.C_Sign = nullptr;
    else if (n == "C_EncryptInit") g_list.C_EncryptInit = nullptr;
    else if (n == "C_Encrypt") g_list.C_Encrypt = nullptr;
    else if (n == "C_DecryptInit") g_list.C_DecryptInit = nullptr;
    else if (n == "C_Decrypt") g_list.C_Decrypt = nullptr;
    else if (n == "C_GenerateKeyPair") g_list.C_GenerateKeyPair = nullptr;
    else if (n == "C_FindObjects") g_list.C_FindObjects = nullptr;
    else if (n == "C_GetAttributeValue") g_list.C_GetAttributeValue = nullptr;
}

// The code stays in force until it is replaced or the mock is reset; setting CKR_OK lifts it.
void mock_fail(const char* name, CK_RV rv) { S().failures[name] = rv; }

// A live view and not a snapshot: copy a counter before the next call if it is to be compared
// later.
const MockCalls* mock_calls(void) { return &S().calls; }
}
