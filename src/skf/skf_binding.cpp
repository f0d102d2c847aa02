// CSKFProvider: loading the library, choosing device, application and
// container, and the name lists.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "codec/Trace.h"
#include "skf/CSKFProvider.h"
#include "skf/skf_internal.h"

// Copes with libraries that left-align the value and those that right-align it. With the value in
// bytes 32 to 63 the loop finds 32 zeros and answers field + 32; a nonzero byte anywhere in the
// first half answers field itself. The result points into the caller's blob and lives no longer
// than it.
const BYTE* skf_value256(const BYTE field[64]) {
    for (int i = 0; i < 32; ++i) {
        if (field[i] != 0) return field;
    }
    return field + 32;
}

// Opens nothing yet; m_byPath makes ensureLoaded go through LoadLib on first use.
CSKFProvider::CSKFProvider(const std::string& path) : m_path(path), m_byPath(true) {}

// m_path is declared before m_file and so is initialised first, which lets it read the name before
// the file is moved from.
CSKFProvider::CSKFProvider(LibraryFile file) : m_path(file.Name()), m_file(std::move(file)) {}

CSKFProvider::~CSKFProvider() {
    UnInit();
    SetMakerPin(std::string());  // wipes the PIN held
}

ULONG CSKFProvider::LoadLib(const std::string& providerName) {
    m_file = LibraryFile::OpenPath(providerName);
    return loadFile();
}

// A failed load leaves m_hDll null, so the next operation tries again; by path that means opening
// the file afresh.
ULONG CSKFProvider::ensureLoaded() {
    if (m_hDll != nullptr) return SAR_OK;
    return m_byPath ? LoadLib(m_path) : loadFile();
}

ULONG CSKFProvider::loadFile() {
    void* h = m_file.IsOpen() ? m_file.Load() : nullptr;
    if (h == nullptr) {
        const std::string& err = m_file.Error().empty() ? m_path : m_file.Error();
        fprintf(stderr, "%s\n", PrintableText(err).c_str());
        return 0xFFFFFFFF;
    }
    m_hDll = h;  // never closed: the library stays mapped for the process
// The member name doubles as the symbol name through #name. dlsym gives null for a symbol the
// library lacks and loading still succeeds, so the lack shows up only in the operation that needs
// it.
#define SKF_RESOLVE(name, type) name = reinterpret_cast<type>(dlsym(h, #name));
    SKF_ENTRY_POINTS(SKF_RESOLVE)
#undef SKF_RESOLVE
    return SAR_OK;
}

namespace {

// Splits a name list (zero-ended names, ended by an empty name) within len.
void appendNames(const std::vector<char>& buf, ULONG len, std::vector<std::string>& out) {
    // For the 6 bytes A 0 B C 0 0, pos 0 gives "A", pos 2 gives "BC", and the zero at pos 5 ends
    // the list. The clamp to end also stops a list that lacks its closing zeros.
    size_t pos = 0;
    const size_t end = std::min<size_t>(len, buf.size());
    while (pos < end && buf[pos] != '\0') {
        size_t stop = pos;
        while (stop < end && buf[stop] != '\0') ++stop;
        out.emplace_back(&buf[pos], stop - pos);
        pos = stop + 1;
    }
}

// Asks for the size, then for the names. Handle is a template parameter because the device list
// takes a BOOL first where the others take a handle. Names are appended, so what the caller's
// vector already holds stays in front.
template <typename Enum, typename Handle>
ULONG listNames(Enum call, Handle first, std::vector<std::string>& out) {
    ULONG len = 0;
    ULONG rv = call(first, nullptr, &len);
    if (rv != SAR_OK) return rv;
    if (len == 0) return SAR_OK;  // nothing to list
    // Bounds the allocation, since the length comes from the library.
    if (len > kSkfMaxNameList) return SAR_FAIL;
    // The second call overwrites len, so the size allocated is kept apart to check the new length
    // against it.
    const ULONG size = len;
    std::vector<char> buf(size + 1, '\0');
    rv = call(first, buf.data(), &len);
    if (rv != SAR_OK) return rv;
    if (len > size) return SAR_FAIL;
    appendNames(buf, len, out);
    return SAR_OK;
}

}  // namespace

ULONG CSKFProvider::GetDevNameList(std::vector<std::string>& devNameList) {
    if (SKF_EnumDev == nullptr) return SAR_FAIL;
    return listNames(SKF_EnumDev, BOOL(TRUE), devNameList);
}

ULONG CSKFProvider::GetAppNameList(DEVHANDLE hDev, std::vector<std::string>& appNameList) {
    if (SKF_EnumApplication == nullptr || hDev == nullptr) return SAR_FAIL;
    return listNames(SKF_EnumApplication, hDev, appNameList);
}

ULONG CSKFProvider::GetContainerNameList(HAPPLICATION hApp,
                                         std::vector<std::string>& containerNameList) {
    if (SKF_EnumContainer == nullptr || hApp == nullptr) return SAR_FAIL;
    return listNames(SKF_EnumContainer, hApp, containerNameList);
}

// Closes from the inside out, since the container belongs to the application and the application
// to the device. A failing close does not stop the later ones, and with nothing open the answer is
// SAR_OK.
ULONG CSKFProvider::UnInit() {
    ULONG rv = CloseContainer();
    m_devName.clear();
    m_appName.clear();
    if (m_hApp != nullptr && SKF_CloseApplication != nullptr) {
        rv = SKF_CloseApplication(m_hApp);
        m_hApp = nullptr;
    }
    if (m_hDev != nullptr && SKF_DisConnectDev != nullptr) {
        rv = SKF_DisConnectDev(m_hDev);
        m_hDev = nullptr;
    }
    return rv;
}

// A type that cannot be read becomes SKF_CONTAINER_NONE, which initPreferring does not take for
// the other algorithm.
ULONG CSKFProvider::containerType(HCONTAINER hContainer) {
    ULONG type = SKF_CONTAINER_NONE;
    if (SKF_GetContainerType == nullptr || hContainer == nullptr) return SKF_CONTAINER_NONE;
    if (SKF_GetContainerType(hContainer, &type) != SAR_OK) return SKF_CONTAINER_NONE;
    return type;
}

ULONG CSKFProvider::Init(std::string devName, std::string appName, std::string containerName,
                         std::string /*libPath*/) {
    return initPreferring(SKF_CONTAINER_RSA, devName, appName, containerName);
}

ULONG CSKFProvider::Init_SM3(std::string devName, std::string appName, std::string containerName,
                             std::string /*libPath*/) {
    return initPreferring(SKF_CONTAINER_ECC, devName, appName, containerName);
}

ULONG CSKFProvider::initPreferring(ULONG wantType, const std::string& devNameIn,
                                   const std::string& appNameIn,
                                   const std::string& containerNameIn) {
    const ULONG loaded = ensureLoaded();
    if (loaded != SAR_OK) return loaded;
    if (SKF_ConnectDev == nullptr || SKF_OpenApplication == nullptr || SKF_OpenContainer == nullptr)
        return SAR_FAIL;
    ULONG rv = openApplication(devNameIn, appNameIn);
    if (rv != SAR_OK) return rv;

    std::string containerName = containerNameIn;
    size_t containerCount = 0;
    if (containerName.empty()) {
        std::vector<std::string> names;
        if (GetContainerNameList(m_hApp, names) == SAR_OK && !names.empty())
            containerName = names.front();
        // Stays 0 when the caller named the container, so a named one is never passed over for
        // lacking a certificate, only for its algorithm.
        containerCount = names.size();
    }

    rv = openContainer(containerName);
    ULONG type = containerType(m_hContainer);
    std::string cert;

    // The first container is passed over when it holds the other algorithm,
    // or when it was chosen from several and has no signing certificate
    // (read only then: a certificate read is slow on a USB token).
    const ULONG otherType = wantType == SKF_CONTAINER_RSA ? SKF_CONTAINER_ECC : SKF_CONTAINER_RSA;
    // When Init (wantType 1) opens an SM2 container, type 2 equals otherType and the search starts
    // without a certificate read. A sole container of the wanted type ends here, also without one.
    bool search = type == otherType || (containerCount > 1 && ExportCert(cert, true) != SAR_OK);
    if (!search) return rv;

    std::vector<std::string> names;
    rv = GetContainerNameList(m_hApp, names);
    // Stops at the first container with the wanted type and a signing certificate. Without a match
    // the last one listed is the one tried last, and rv is the code of its opening.
    for (const std::string& name : names) {
        // Each container passed over is closed before the next one opens.
        if (m_hContainer != nullptr && SKF_CloseContainer != nullptr) {
            SKF_CloseContainer(m_hContainer);
        }
        m_hContainer = nullptr;
        rv = openContainer(name);
        type = containerType(m_hContainer);
        cert.clear();
        if (type == wantType && ExportCert(cert, true) == SAR_OK) break;
    }
    return rv;
}

ULONG CSKFProvider::openApplication(const std::string& devNameIn, const std::string& appNameIn) {
    // A copy, so that UnInit clearing m_devName further down does not empty the name about to be
    // connected.
    std::string devName = devNameIn;
    // The device open now stays the one used while it answers: a token
    // plugged in ahead of it does not move the session, and its login, away.
    if (devName.empty() && m_hApp != nullptr && !m_deviceLost) devName = m_devName;
    if (devName.empty()) {
        std::vector<std::string> devs;
        GetDevNameList(devs);
        if (!devs.empty()) devName = devs.front();
    }
    // The same device and application stay open, and with them the login
    // made on the application: only the container changes.
    if (m_hApp != nullptr && !m_deviceLost && devName == m_devName &&
        (appNameIn.empty() || appNameIn == m_appName)) {
        CloseContainer();
        return SAR_OK;
    }
    UnInit();
    DEVHANDLE hDev = nullptr;
    ULONG rv = SKF_ConnectDev(const_cast<LPSTR>(devName.c_str()), &hDev);
    if (rv != SAR_OK) return rv;
    // Stored before the application is opened: if that fails, m_hApp stays null, and the next call
    // gets past the keep-open test to UnInit, which disconnects this device.
    m_hDev = hDev;

    std::string appName = appNameIn;
    if (appName.empty()) {
        std::vector<std::string> apps;
        GetAppNameList(m_hDev, apps);
        if (!apps.empty()) appName = apps.front();
    }
    HAPPLICATION hApp = nullptr;
    rv = SKF_OpenApplication(m_hDev, const_cast<LPSTR>(appName.c_str()), &hApp);
    if (rv != SAR_OK) return rv;
    m_hApp = hApp;
    // Recorded only after both opens succeeded, because the keep-open test above compares against
    // these names.
    m_devName = devName;
    m_appName = appName;
    return SAR_OK;
}

ULONG CSKFProvider::CloseContainer() {
    ULONG rv = SAR_OK;
    if (m_hContainer != nullptr && SKF_CloseContainer != nullptr)
        rv = SKF_CloseContainer(m_hContainer);
    m_hContainer = nullptr;
    m_containerName.clear();
    return rv;
}

// Opens a container of the current application into m_hContainer, which
// stays null when the library refuses.
ULONG CSKFProvider::openContainer(const std::string& name) {
    HCONTAINER hContainer = nullptr;
    ULONG rv = SKF_OpenContainer(m_hApp, const_cast<LPSTR>(name.c_str()), &hContainer);
    // Handle and name change together, so CurrentContainer never names a container that failed to
    // open.
    m_hContainer = rv == SAR_OK ? hContainer : nullptr;
    m_containerName = rv == SAR_OK ? name : std::string();
    return rv;
}

int CSKFProvider::OpenContainerType(const std::string& containerName) {
    // With no usable session, getConnectType does the full path of loading, connecting and
    // opening.
    if (m_hApp == nullptr || m_deviceLost) return getConnectType(containerName);
    if (SKF_OpenContainer == nullptr) return static_cast<int>(SAR_FAIL);
    CloseContainer();
    if (openContainer(containerName) != SAR_OK) return -1;
    return static_cast<int>(containerType(m_hContainer));
}

ULONG CSKFProvider::OpenNamedContainer(const std::string& containerName) {
    const ULONG loaded = ensureLoaded();
    if (loaded != SAR_OK) return loaded;
    if (SKF_ConnectDev == nullptr || SKF_OpenApplication == nullptr || SKF_OpenContainer == nullptr)
        return SAR_FAIL;
    // Empty names keep the application open now, and its login, and close just the container.
    const ULONG rv = openApplication("", "");
    if (rv != SAR_OK) return rv;
    return openContainer(containerName);
}

int CSKFProvider::getConnectType(std::string containerName) {
    if (ensureLoaded() != SAR_OK) return -2;
    if (SKF_ConnectDev == nullptr || SKF_OpenApplication == nullptr || SKF_OpenContainer == nullptr)
        return static_cast<int>(SAR_FAIL);
    openApplication("", "");
    if (openContainer(containerName) != SAR_OK) return -1;
    return static_cast<int>(containerType(m_hContainer));
}

bool CSKFProvider::IsRemovalCode(ULONG rv) { return rv == SAR_DEVICE_REMOVED; }

ULONG CSKFProvider::NoteResult(ULONG rv) {
    // Only the first removal code records the container. A later one may arrive after a close has
    // emptied m_containerName, and would lose the name to reopen.
    if (IsRemovalCode(rv) && !m_deviceLost) {
        m_deviceLost = true;
        m_lostContainer = m_containerName;
        sg_trace("token of %s removed (0x%X); it is opened again on its next use",
                 PrintableText(m_path).c_str(), static_cast<unsigned>(rv));
    }
    return rv;
}

ULONG CSKFProvider::Reconnect() {
    if (!m_deviceLost) return SAR_OK;
    // Init prefers an RSA container and Init_SM3 an SM2 one; the container
    // that was open is reopened whatever its algorithm.
    ULONG rv = Init("", "", m_lostContainer, "");
    // If the lost container holds an SM2 key, Init passes over it in search of an RSA one and the
    // names differ; Init_SM3 then opens it by name. m_deviceLost is still set during both, which
    // makes openApplication drop the old handles and connect anew.
    if (rv == SAR_OK && !m_lostContainer.empty() && m_containerName != m_lostContainer)
        rv = Init_SM3("", "", m_lostContainer, "");
    // The flag stays set while the device is still out, so the next Reconnect tries again; other
    // codes, failures included, clear it.
    if (IsRemovalCode(rv)) return rv;
    m_deviceLost = false;
    sg_trace("token of %s opened again (0x%X)", PrintableText(m_path).c_str(),
             static_cast<unsigned>(rv));
    return rv;
}
