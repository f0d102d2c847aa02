// The token directory shared by libsoftskf.so and softskf-admin: layout,
// names, the settings file, PIN records and the lock that lets several
// processes use one token at once.
//
// Layout (every directory 0700, every private key 0600):
//   DIR/settings                     test settings (faults, removed, delay, ...)
//   DIR/.lock                        flock(2) target, held for each call
//   DIR/ca/{rsa,sm2}.{key,cer}       the test certification authority
//   DIR/devices/index                device names in creation order
//   DIR/devices/DEV/info             label and serial number
//   DIR/devices/DEV/apps/index
//   DIR/devices/DEV/apps/APP/pins    salted PIN hashes and retry counters
//   DIR/devices/DEV/apps/APP/containers/index
//   DIR/devices/DEV/apps/APP/containers/CONT/{sign,enc}.{key,cer}
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace softskf {

// $SOFTSKF_DIR when set, else $HOME/.softskf.
std::string defaultTokenDir();

// A name of a device, application or container: 1 to 64 bytes, no '/',
// no control characters, not "." or "..". Names become directory names.
bool isValidName(const std::string& name);

struct Settings {
    bool removed = false;        // no device is listed or connectable
    bool handlesSurvive = true;  // off: a removal a call saw ends the handles opened before
    uint32_t delayMs = 0;        // sleep at the start of every call
    bool eccFirstHalf = false;   // 32-byte values in the first half of 64-byte fields
    bool rsaSha256 = false;      // SKF_RSASignData hashes with SHA-256 instead of SHA-1
    std::map<std::string, uint32_t> faults;  // entry point name -> code it returns
    // entry point name -> what it does to the calling process instead of
    // returning: crash, abort, exit, hang or stdout (see faultActionNames)
    std::map<std::string, std::string> actions;
    std::map<std::string, uint32_t> lengths;  // entry point name -> output length it reports

    // Missing file: defaults. Unknown lines are ignored.
    static Settings load(const std::string& dir);
    bool save(const std::string& dir) const;
};

// The fault actions an entry point can be given in place of a code.
bool isFaultAction(const std::string& word);

struct PinRecord {
    std::string salt;  // hex
    std::string hash;  // hex, PBKDF2-HMAC-SHA256 of the PIN
    uint32_t maxRetries = 10;
    uint32_t remaining = 10;
    bool isDefault = true;
    bool isEmpty = false;

    void set(const std::string& pin);
    bool matches(const std::string& pin) const;
};

struct AppPins {
    PinRecord user;
    PinRecord admin;
};

// Exclusive lock on DIR/.lock for the lifetime of the object. Does nothing
// when the directory does not exist.
class DirLock {
public:
    explicit DirLock(const std::string& dir);
    ~DirLock();
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

private:
    int m_fd = -1;
};

class TokenStore {
public:
    explicit TokenStore(std::string dir) : m_dir(std::move(dir)) {}
    const std::string& dir() const { return m_dir; }

    bool exists() const;  // DIR/devices exists
    bool create() const;  // makes DIR, DIR/devices, DIR/ca

    std::string devPath(const std::string& dev) const;
    std::string appPath(const std::string& dev, const std::string& app) const;
    std::string contPath(const std::string& dev, const std::string& app,
                         const std::string& cont) const;
    std::string caPath(const std::string& file) const;

    // Child lists in creation order; the folder holds an index file.
    std::vector<std::string> devices() const;
    std::vector<std::string> apps(const std::string& dev) const;
    std::vector<std::string> containers(const std::string& dev, const std::string& app) const;

    bool hasDevice(const std::string& dev) const;
    bool hasApp(const std::string& dev, const std::string& app) const;
    bool hasContainer(const std::string& dev, const std::string& app,
                      const std::string& cont) const;

    bool addDevice(const std::string& dev, const std::string& label,
                   const std::string& serial) const;
    bool addApp(const std::string& dev, const std::string& app, const AppPins& pins) const;
    bool addContainer(const std::string& dev, const std::string& app,
                      const std::string& cont) const;
    bool removeContainer(const std::string& dev, const std::string& app,
                         const std::string& cont) const;

    // "label" and "serial" of a device.
    std::map<std::string, std::string> deviceInfo(const std::string& dev) const;
    bool setDeviceLabel(const std::string& dev, const std::string& label) const;

    // Removes what writeFile leaves behind when its process dies mid-write
    // ("NAME.tmp.PID" anywhere under DIR); returns how many went. Call it with
    // the lock held: every writer holds it, so no such file is still in use.
    int removeStaleTemporaries() const;
    // Container folders that are not in the index: a create or delete that was
    // interrupted between its two steps.
    std::vector<std::string> unlistedContainers(const std::string& dev,
                                                const std::string& app) const;

    bool loadPins(const std::string& dev, const std::string& app, AppPins& out) const;
    bool savePins(const std::string& dev, const std::string& app, const AppPins& pins) const;

private:
    std::vector<std::string> listIndex(const std::string& folder) const;
    bool addToIndex(const std::string& folder, const std::string& name) const;

    std::string m_dir;
};

// Whole-file helpers. writeFile replaces the file atomically (temporary file
// and rename) and creates it with the given mode.
bool readFile(const std::string& path, std::string& out);
bool writeFile(const std::string& path, const std::string& data, unsigned mode = 0600);
bool fileExists(const std::string& path);
bool makeDir(const std::string& path);
bool removeTree(const std::string& path);

}  // namespace softskf
