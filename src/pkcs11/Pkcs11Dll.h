#pragma once
// One loaded PKCS#11 module and the function list it hands out.
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "codec/LibraryFile.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

class Slot;

// Pkcs11Dll binds one token maker's module. Every call into the module goes
// through the function list returned by its C_GetFunctionList; nothing else
// is looked up by name. The library is never unloaded: once mapped it stays
// for the life of the process, so function pointers never dangle.
//
// Result codes are the module's CK_RV values, passed through unchanged.
class Pkcs11Dll {
public:
    Pkcs11Dll() = default;
    Pkcs11Dll(const Pkcs11Dll&) = delete;
    Pkcs11Dll& operator=(const Pkcs11Dll&) = delete;

    // Load maps the module from |file| (lazy binding), looks up
    // "C_GetFunctionList" and calls it. Returns true only when the call
    // answered CKR_OK; LoadError() then tells why it did not.
    bool Load(LibraryFile file);
    // The same for the module at |path|, opened with no trust rule (tools and
    // tests that name a module of their own).
    bool Load(const std::string& path);

    // Initialize calls C_Initialize with no arguments (the module is told
    // nothing about threads). CKR_FUNCTION_FAILED when not loaded.
    CK_RV Initialize();

    // Finalize calls C_Finalize. CKR_FUNCTION_FAILED when not loaded.
    CK_RV Finalize();

    // GetSlotList appends one Slot for each slot that holds a token, in the
    // module's order. Returns the code of the first (counting) call when it
    // fails, otherwise that of the second; nothing is appended when the
    // second call fails.
    CK_RV GetSlotList(std::vector<std::unique_ptr<Slot>>& slots);

    bool IsLoaded() const { return m_bLoaded; }

    // Functions returns the module's function list, null before a good Load.
    // Entries may still be null: callers check the ones they need.
    CK_FUNCTION_LIST* Functions() const { return m_bLoaded ? m_p11Funcs : nullptr; }

    // LoadError names the library and what went wrong in the last Load.
    const std::string& LoadError() const { return m_loadError; }

private:
    void* m_handle = nullptr;
    CK_C_GetFunctionList m_GetFuncList = nullptr;
    bool m_bLoaded = false;
    CK_FUNCTION_LIST* m_p11Funcs = nullptr;
    std::string m_loadError;
};

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
