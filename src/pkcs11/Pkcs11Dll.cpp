/*
 * Maps a PKCS#11 module into the process, obtains its function table and forwards the library-wide
 * calls to it. Load has to succeed first: until then Functions() is null and the other calls
 * answer CKR_FUNCTION_FAILED. PKCS#11 then expects C_Initialize before slots are listed. Each Slot
 * created here receives a raw pointer to this object, which must therefore outlive it.
 */
#include "pkcs11/Pkcs11Dll.h"

#include <dlfcn.h>

#include "pkcs11/Slot.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

bool Pkcs11Dll::Load(const std::string& path) { return Load(LibraryFile::OpenPath(path)); }

bool Pkcs11Dll::Load(LibraryFile file) {
    // State is reset before anything can fail, so an unsuccessful second Load leaves the object
    // unloaded and does not offer the earlier module's functions.
    m_bLoaded = false;
    m_p11Funcs = nullptr;
    m_loadError.clear();
    const std::string path = file.Name();

    // The handle is kept and never closed: the module stays mapped.
    m_handle = file.IsOpen() ? file.Load() : nullptr;
    if (m_handle == nullptr) {
        m_loadError = file.Error().empty() ? path + ": cannot be opened" : file.Error();
        return false;
    }
    // Discards any older error, so that the dlerror() below can only describe this dlsym call.
    dlerror();
    void* sym = dlsym(m_handle, "C_GetFunctionList");
    if (sym == nullptr) {
        const char* why = dlerror();
        m_loadError = path + ": " + (why ? why : "no C_GetFunctionList");
        return false;
    }
    m_GetFuncList = reinterpret_cast<CK_C_GetFunctionList>(sym);

    CK_FUNCTION_LIST* funcs = nullptr;
    CK_RV rv = m_GetFuncList(&funcs);
    if (rv != CKR_OK || funcs == nullptr) {
        m_loadError = path + ": C_GetFunctionList answered " + std::to_string(rv);
        return false;
    }
    m_p11Funcs = funcs;
    m_bLoaded = true;
    return m_bLoaded;
}

CK_RV Pkcs11Dll::Initialize() {
    CK_FUNCTION_LIST* f = Functions();
    if (f == nullptr || f->C_Initialize == nullptr) return CKR_FUNCTION_FAILED;
    return f->C_Initialize(nullptr);
}

CK_RV Pkcs11Dll::Finalize() {
    CK_FUNCTION_LIST* f = Functions();
    if (f == nullptr || f->C_Finalize == nullptr) return CKR_FUNCTION_FAILED;
    return f->C_Finalize(nullptr);
}

CK_RV Pkcs11Dll::GetSlotList(std::vector<std::unique_ptr<Slot>>& slots) {
    CK_FUNCTION_LIST* f = Functions();
    if (f == nullptr || f->C_GetSlotList == nullptr) return CKR_FUNCTION_FAILED;

    CK_ULONG count = 0;
    // A null list asks for the count alone; CK_TRUE leaves out slots without a token.
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return rv;

    std::vector<CK_SLOT_ID> ids(count, 0);
    // Goes in as the capacity and comes out as the number written. With a count of 0 the second
    // call is again a pure count query, and the clamp below keeps the loop from reading ids that
    // do not exist.
    CK_ULONG filled = count;
    rv = f->C_GetSlotList(CK_TRUE, ids.empty() ? nullptr : ids.data(), &filled);
    if (rv != CKR_OK) return rv;

    // A module may report fewer slots the second time, never more than fit.
    if (filled > count) filled = count;
    for (CK_ULONG i = 0; i < filled; ++i) slots.push_back(std::make_unique<Slot>(ids[i], this));
    return rv;
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
