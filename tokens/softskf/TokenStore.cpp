/*
 * Stores tokens as a tree of plain files: devices hold apps, apps hold containers, and index files
 * keep the names in the order they were added. Changes go through a write to a temporary file
 * followed by a rename, so readers meet the old contents or the new. New entries are put on disk
 * before they enter an index, and a removed container leaves its index first, so an interruption
 * shows up as an unlisted folder. The store functions take no lock themselves; the lock class here
 * serves to serialise a whole read-and-change sequence.
 */
#include "TokenStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace softskf {

namespace {

// The count isn't stored with the PIN records, so changing it makes the hashes already on disk
// stop matching.
const int kPinIterations = 2000;

// Two lowercase digits per byte, high half first: 0xA7 becomes "a7". The result has no spaces,
// which the PIN lines rely on.
std::string toHex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The salt goes in as its hex text, not decoded to bytes, so both set and matches must pass it in
// that form. The 32-byte result becomes 64 hex digits; failure gives an empty string.
std::string pinHash(const std::string& pin, const std::string& salt) {
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), kPinIterations, EVP_sha256(), sizeof out,
                          out) != 1)
        return std::string();
    return toHex(out, sizeof out);
}

// Reads the fields in the order writePin puts them. A missing or non-numeric field gives false,
// but rec may have been partly overwritten by then.
bool parsePin(std::istringstream& in, PinRecord& rec) {
    int def = 0, empty = 0;
    in >> rec.salt >> rec.hash >> rec.maxRetries >> rec.remaining >> def >> empty;
    rec.isDefault = def != 0;
    rec.isEmpty = empty != 0;
    return !in.fail();
}

// Fields are separated by single spaces and read back by whitespace, so salt and hash must be
// non-empty and free of spaces. With 10 tries allowed and 9 left, the line ends in "10 9 0 0" if
// neither flag is set.
void writePin(std::ostringstream& out, const char* kind, const PinRecord& rec) {
    out << kind << ' ' << rec.salt << ' ' << rec.hash << ' ' << rec.maxRetries << ' '
        << rec.remaining << ' ' << (rec.isDefault ? 1 : 0) << ' ' << (rec.isEmpty ? 1 : 0) << '\n';
}

}  // namespace

std::string defaultTokenDir() {
    const char* env = std::getenv("SOFTSKF_DIR");
    // A variable that is set but empty counts as unset. Its value is taken as the whole path,
    // while ".softskf" is appended to HOME or /tmp.
    if (env && *env) return env;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.softskf";
}

// Names become single path components and index lines. A slash or ".." would lead to another
// folder, and a line break would split one index entry into two. The limit of 64 counts bytes, not
// characters.
bool isValidName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    // Taken as unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they would be
    // negative and fail the test against 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/') return false;
    return true;
}

// ---- settings --------------------------------------------------------------

Settings Settings::load(const std::string& dir) {
    Settings s;
    std::string text;
    // Without a readable file the defaults of Settings apply, and a key absent from the file keeps
    // its default as well.
    if (!readFile(dir + "/settings", text)) return s;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string key, value;
        in >> key >> value;
        // Unknown keys are skipped, and a later line for the same key wins. The switches differ in
        // what an odd value means: removed needs "1" or "on" to be set, while handles_survive
        // stays set unless the value is "off".
        if (key == "removed") {
            s.removed = value == "1" || value == "on";
        } else if (key == "handles_survive") {
            s.handlesSurvive = value != "off";
        } else if (key == "delay_ms") {
            s.delayMs = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "ecc_half") {
            s.eccFirstHalf = value == "first";
        } else if (key == "rsa_digest") {
            s.rsaSha256 = value == "sha256";
        } else if (key == "fault") {
            // The line is "fault NAME CODE", so value holds the name here. An action word goes
            // into one map and a number into the other; base 0 accepts both 0x0000000A and 10.
            std::string code;
            in >> code;
            if (value.empty() || code.empty()) continue;
            if (isFaultAction(code)) s.actions[value] = code;
            else s.faults[value] = static_cast<uint32_t>(std::strtoul(code.c_str(), nullptr, 0));
        } else if (key == "length") {
            std::string n;
            in >> n;
            if (!value.empty() && !n.empty())
                s.lengths[value] = static_cast<uint32_t>(std::strtoul(n.c_str(), nullptr, 0));
        }
    }
    return s;
}

// A new action word must be listed here, otherwise load would parse it as a number and record it
// as a fault of 0.
bool isFaultAction(const std::string& word) {
    return word == "crash" || word == "abort" || word == "exit" || word == "hang" ||
           word == "stdout";
}

// Writes the form that load reads, replacing the whole file, so comments or unknown lines in it
// are lost.
bool Settings::save(const std::string& dir) const {
    std::ostringstream out;
    out << "removed " << (removed ? "on" : "off") << '\n'
        << "handles_survive " << (handlesSurvive ? "on" : "off") << '\n'
        << "delay_ms " << delayMs << '\n'
        << "ecc_half " << (eccFirstHalf ? "first" : "second") << '\n'
        << "rsa_digest " << (rsaSha256 ? "sha256" : "sha1") << '\n';
    for (const auto& f : faults) {
        // "0x" and eight hex digits take 10 characters plus the terminating null. A code of 10 is
        // written as 0x0000000A, and the prefix makes load read it as hex again.
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", f.second);
        out << "fault " << f.first << ' ' << code << '\n';
    }
    for (const auto& a : actions) out << "fault " << a.first << ' ' << a.second << '\n';
    for (const auto& l : lengths) out << "length " << l.first << ' ' << l.second << '\n';
    return writeFile(dir + "/settings", out.str(), 0600);
}

// ---- PINs ------------------------------------------------------------------

void PinRecord::set(const std::string& pin) {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return;
    // The new salt must be in place before the hash is made from it.
    salt = toHex(raw, sizeof raw);
    hash = pinHash(pin, salt);
    isEmpty = pin.empty();
    remaining = maxRetries;
}

// Compares without changing the try counter, so callers have to count failures and save the record
// themselves.
bool PinRecord::matches(const std::string& pin) const {
    std::string h = pinHash(pin, salt);
    // An empty hash means the derivation failed and must not match an empty stored one. Lengths
    // are compared first because CRYPTO_memcmp reads the same number of bytes from both; its
    // running time doesn't depend on where they differ.
    return !h.empty() && h.size() == hash.size() &&
           CRYPTO_memcmp(h.data(), hash.data(), h.size()) == 0;
}

// ---- lock ------------------------------------------------------------------

DirLock::DirLock(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and so holding the
    // lock on. The lock file stays in the directory after use.
    m_fd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) return;
    // Waits until the current holder closes its descriptor; a signal just restarts the wait. The
    // lock belongs to the open file, so a second DirLock on the same directory inside one thread
    // would wait for the first without end.
    while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

DirLock::~DirLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
}

// ---- files -----------------------------------------------------------------

bool readFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    out.swap(data);
    return true;
}

bool writeFile(const std::string& path, const std::string& data, unsigned mode) {
    // The temporary file sits beside its target because rename replaces a file atomically only
    // within one file system. The process number keeps two processes from writing to the same
    // temporary file.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    // open applies the umask to mode and ignores it for a file that already exists, so fchmod sets
    // the exact permissions afterwards.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than offered, so the loop goes on from done.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The data is forced to disk before the rename; otherwise a power loss could leave the final
    // name on a file whose contents hadn't arrived.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// True for folders too, which exists and hasContainer rely on.
bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A folder that is already there counts as success, so the functions that create entries can be
// repeated after an interruption. Just the last path component is made, so parents have to come
// first.
bool makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st;
    // errno is tested before stat is called, because that call could overwrite it.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeTree(const std::string& path) {
    struct stat st;
    // lstat doesn't follow a symbolic link, so a link is removed itself and its target stays
    // untouched. A path that is already gone counts as removed.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        DIR* d = ::opendir(path.c_str());
        if (!d) return false;
        bool ok = true;
        while (struct dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            // The recursive call stands before ok so that it still runs after an earlier failure
            // and as much as possible is removed.
            ok = removeTree(path + "/" + n) && ok;
        }
        ::closedir(d);
        return ::rmdir(path.c_str()) == 0 && ok;
    }
    return ::unlink(path.c_str()) == 0;
}

// ---- store -----------------------------------------------------------------

bool TokenStore::exists() const { return fileExists(m_dir + "/devices"); }

bool TokenStore::create() const {
    return makeDir(m_dir) && makeDir(m_dir + "/devices") && makeDir(m_dir + "/ca");
}

// The path functions just join strings, so names must have passed isValidName before they get
// here. For device D and app A, appPath gives devices/D/apps/A below the store's directory.
std::string TokenStore::devPath(const std::string& dev) const { return m_dir + "/devices/" + dev; }

std::string TokenStore::appPath(const std::string& dev, const std::string& app) const {
    return devPath(dev) + "/apps/" + app;
}

std::string TokenStore::contPath(const std::string& dev, const std::string& app,
                                 const std::string& cont) const {
    return appPath(dev, app) + "/containers/" + cont;
}

std::string TokenStore::caPath(const std::string& file) const { return m_dir + "/ca/" + file; }

// Returns names in index order and skips those whose entry is gone: with "a" and "b" listed but
// b's folder missing, the result is just "a". A missing index gives an empty list.
std::vector<std::string> TokenStore::listIndex(const std::string& folder) const {
    std::vector<std::string> names;
    std::string text;
    if (!readFile(folder + "/index", text)) return names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (isValidName(line) && fileExists(folder + "/" + line)) names.push_back(line);
    return names;
}

// Reads the whole index, appends one line and writes it back, so two processes doing this at once
// could lose an entry unless a DirLock is held. Duplicates aren't checked here; the callers do
// that.
bool TokenStore::addToIndex(const std::string& folder, const std::string& name) const {
    std::string text;
    // The result is ignored because the first entry of a folder finds no index yet; text then
    // stays empty.
    readFile(folder + "/index", text);
    text += name + "\n";
    return writeFile(folder + "/index", text, 0600);
}

std::vector<std::string> TokenStore::devices() const { return listIndex(m_dir + "/devices"); }

std::vector<std::string> TokenStore::apps(const std::string& dev) const {
    if (!isValidName(dev)) return {};
    return listIndex(devPath(dev) + "/apps");
}

std::vector<std::string> TokenStore::containers(const std::string& dev,
                                                const std::string& app) const {
    if (!isValidName(dev) || !isValidName(app)) return {};
    return listIndex(appPath(dev, app) + "/containers");
}

// The info file marks a finished device. A folder without it doesn't count, so addDevice can be
// run again over one that was interrupted earlier. hasApp uses the pins file in the same way.
bool TokenStore::hasDevice(const std::string& dev) const {
    return isValidName(dev) && fileExists(devPath(dev) + "/info");
}

bool TokenStore::hasApp(const std::string& dev, const std::string& app) const {
    return hasDevice(dev) && isValidName(app) && fileExists(appPath(dev, app) + "/pins");
}

bool TokenStore::hasContainer(const std::string& dev, const std::string& app,
                              const std::string& cont) const {
    // Goes by the folder and not by the index, so a container that is on disk but unlisted counts
    // as present: addContainer refuses its name and removeContainer can still delete it.
    return hasApp(dev, app) && isValidName(cont) && fileExists(contPath(dev, app, cont));
}

namespace {

// "NAME.tmp.DIGITS", as writeFile names its temporary files.
bool isTemporaryName(const std::string& name) {
    // For "info.tmp.4321" the marker is at 4 and the digits start at 4 + 5 = 9. Names with nothing
    // before the marker or nothing after it are refused, as is "a.tmp.1x".
    size_t at = name.rfind(".tmp.");
    if (at == std::string::npos || at == 0 || at + 5 == name.size()) return false;
    return name.find_first_not_of("0123456789", at + 5) == std::string::npos;
}

// Returns how many files were deleted in folder and below it; a folder that can't be opened adds
// 0. A file that another process is still writing looks just like a leftover, and deleting it
// makes that process's rename fail, so writers must be kept out meanwhile.
int removeTemporariesIn(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    int removed = 0;
    std::vector<std::string> subfolders;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string path = folder + "/" + n;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Folders are visited after this one is closed, so one directory is open at a time however
        // deep the tree. A container whose name looks temporary is a folder and therefore stays.
        if (S_ISDIR(st.st_mode)) {
            subfolders.push_back(path);
        } else if (S_ISREG(st.st_mode) && isTemporaryName(n) && ::unlink(path.c_str()) == 0) {
            ++removed;
        }
    }
    ::closedir(d);
    for (const auto& sub : subfolders) removed += removeTemporariesIn(sub);
    return removed;
}

}  // namespace

int TokenStore::removeStaleTemporaries() const { return removeTemporariesIn(m_dir); }

// Finds the folders that an interrupted addContainer or removeContainer left outside the index.
// The index file itself is passed over because it isn't a folder.
std::vector<std::string> TokenStore::unlistedContainers(const std::string& dev,
                                                        const std::string& app) const {
    std::vector<std::string> out;
    if (!isValidName(dev) || !isValidName(app)) return out;
    std::vector<std::string> listed = containers(dev, app);
    std::string folder = appPath(dev, app) + "/containers";
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        struct stat st;
        if (!isValidName(n) || ::lstat((folder + "/" + n).c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode))
            continue;
        if (std::find(listed.begin(), listed.end(), n) == listed.end()) out.push_back(n);
    }
    ::closedir(d);
    // readdir gives no particular order, so sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// The order matters: folders first, then info, which makes hasDevice true, and the index line
// last. Label and serial are stored one to a line, so a line break in either would cut its value
// short when deviceInfo reads it.
bool TokenStore::addDevice(const std::string& dev, const std::string& label,
                           const std::string& serial) const {
    if (!isValidName(dev) || hasDevice(dev)) return false;
    std::string path = devPath(dev);
    if (!makeDir(path) || !makeDir(path + "/apps")) return false;
    if (!writeFile(path + "/info", "label " + label + "\nserial " + serial + "\n", 0600))
        return false;
    return addToIndex(m_dir + "/devices", dev);
}

bool TokenStore::addApp(const std::string& dev, const std::string& app, const AppPins& pins) const {
    if (!hasDevice(dev) || !isValidName(app) || hasApp(dev, app)) return false;
    std::string path = appPath(dev, app);
    if (!makeDir(path) || !makeDir(path + "/containers")) return false;
    // Writing the pins is what makes hasApp true, so the containers folder has to exist by then.
    if (!savePins(dev, app, pins)) return false;
    return addToIndex(devPath(dev) + "/apps", app);
}

bool TokenStore::addContainer(const std::string& dev, const std::string& app,
                              const std::string& cont) const {
    if (!hasApp(dev, app) || !isValidName(cont) || hasContainer(dev, app, cont)) return false;
    if (!makeDir(contPath(dev, app, cont))) return false;
    return addToIndex(appPath(dev, app) + "/containers", cont);
}

bool TokenStore::removeContainer(const std::string& dev, const std::string& app,
                                 const std::string& cont) const {
    if (!hasContainer(dev, app, cont)) return false;
    std::string folder = appPath(dev, app) + "/containers";
    std::string text, kept, line;
    readFile(folder + "/index", text);
    std::istringstream lines(text);
    while (std::getline(lines, line))
        if (line != cont) kept += line + "\n";
    // The index goes first: if the write fails, the folder isn't touched and the container stays
    // whole. If the removal stops midway, the rest is unlisted and unlistedContainers finds it.
    return writeFile(folder + "/index", kept, 0600) && removeTree(contPath(dev, app, cont));
}

std::map<std::string, std::string> TokenStore::deviceInfo(const std::string& dev) const {
    std::map<std::string, std::string> info;
    std::string text;
    if (!isValidName(dev) || !readFile(devPath(dev) + "/info", text)) return info;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first space, so values may contain spaces: "label My Token" gives "My
        // Token" under "label". Lines without a space are skipped.
        size_t sp = line.find(' ');
        if (sp != std::string::npos) info[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return info;
}

// Rewrites the info file with the new label and the old serial; other keys aren't carried over. A
// device without readable info gives false.
bool TokenStore::setDeviceLabel(const std::string& dev, const std::string& label) const {
    auto info = deviceInfo(dev);
    if (info.empty()) return false;
    return writeFile(devPath(dev) + "/info", "label " + label + "\nserial " + info["serial"] + "\n",
                     0600);
}

// Needs both a user and an admin line to succeed. On false, out may already hold values from the
// lines that were read, so it must not be used.
bool TokenStore::loadPins(const std::string& dev, const std::string& app, AppPins& out) const {
    std::string text;
    if (!isValidName(dev) || !isValidName(app) || !readFile(appPath(dev, app) + "/pins", text))
        return false;
    std::istringstream lines(text);
    std::string line;
    bool user = false, admin = false;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "user") user = parsePin(in, out.user);
        if (kind == "admin") admin = parsePin(in, out.admin);
    }
    return user && admin;
}

// Both records are written together, so callers that change one load the pair first.
bool TokenStore::savePins(const std::string& dev, const std::string& app,
                          const AppPins& pins) const {
    std::ostringstream out;
    writePin(out, "user", pins.user);
    writePin(out, "admin", pins.admin);
    return writeFile(appPath(dev, app) + "/pins", out.str(), 0600);
}

}  // namespace softskf
