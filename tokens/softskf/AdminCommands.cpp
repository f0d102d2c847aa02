/*
 * Runs one command that sets up or alters a software token kept as files in a directory, down to
 * making its calls fail on purpose for tests. runAdminCommand takes the directory lock, sweeps
 * leftovers, checks the form of the arguments and hands over to an Admin method, which works
 * through TokenStore and Settings. Settings are loaded, changed and saved as a whole, so the lock
 * has to span the entire command. The result is an exit status: 0 for done, 1 for refused or
 * failed, 2 for wrong usage or an unknown command.
 */
#include "AdminCommands.h"

#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "SoftCrypto.h"
#include "TestCa.h"
#include "TokenStore.h"

namespace softskf {

namespace {

// The place a command works on. `cont` stays empty when the command names an application only.
struct Ref {
    std::string dev, app, cont;
};

// Splits DEV/APP[/CONT] into its parts; `parts` is 2 or 3.
bool parseRef(const std::string& text, size_t parts, Ref& ref) {
    // "dev0/app0/rsa" becomes three names, so it passes with `parts` 3 and is refused with `parts`
    // 2.
    std::vector<std::string> names;
    std::string cur;
    std::istringstream in(text);
    while (std::getline(in, cur, '/')) names.push_back(cur);
    if (names.size() != parts) return false;
    // The names become parts of paths in the store, so each one is checked first. `ref` is filled
    // only after all have passed and is untouched on failure.
    for (const auto& n : names)
        if (!isValidName(n)) return false;
    ref.dev = names[0];
    ref.app = names[1];
    if (parts == 3) ref.cont = names[2];
    return true;
}

// Two upper-case digits for each byte, so 8 bytes give 16 characters. An empty string means the
// random source failed.
std::string randomHex(size_t bytes) {
    std::string out;
    std::vector<unsigned char> raw(bytes);
    if (!randomBytes(raw.data(), raw.size())) return out;
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    for (unsigned char c : raw) {
        std::snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

// DER to PEM by way of an OpenSSL certificate object. Bytes that do not parse give an empty
// string, not an error.
std::string pemOf(const std::string& der) {
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy of its own.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    std::string out;
    if (cert && bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1) {
        char* data = nullptr;
        // `data` points into memory the BIO owns, so the text is copied out before the BIO is
        // freed on return.
        long n = BIO_get_mem_data(bio.get(), &data);
        out.assign(data, static_cast<size_t>(n));
    }
    return out;
}

// A certificate file in PEM or DER, returned as DER.
bool loadCertFile(const std::string& path, std::string& der) {
    std::string data;
    if (!readFile(path, data)) return false;
    // The marker decides the format. A PEM file may hold text around the block or several blocks;
    // the first certificate is the one taken.
    if (data.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
        OsslPtr<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!cert) return false;
        der = certToDer(cert.get());
        return !der.empty();
    }
    // Without the marker the bytes must parse as DER. They are then kept exactly as read, not
    // encoded anew.
    if (!certFromDer(data)) return false;
    der = data;
    return true;
}

// For display in list(): a certificate that does not parse still gets a text, so the listing goes
// on.
std::string subjectOf(const std::string& der) {
    X509Ptr cert = certFromDer(der);
    if (!cert) return "(unreadable)";
    // X509_NAME_oneline cuts a longer name to fit and ends it with a zero, so at most 255
    // characters are shown.
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), buf, sizeof buf);
    return buf;
}

// The size is given for RSA only, as in "RSA 2048".
std::string algName(EVP_PKEY* key) {
    switch (keyAlgOf(key)) {
        case KeyAlg::Sm2: return "SM2";
        case KeyAlg::Rsa: return "RSA " + std::to_string(rsaBits(key));
        default: return "unknown";
    }
}

// One method for each command, plus helpers. The methods return the exit status, 0 or 1, and take
// no lock themselves: runAdminCommand holds it around them. demo() builds its token by calling the
// other methods in turn.
class Admin {
public:
    // The streams are held by reference and must outlive this object.
    Admin(const std::string& dir, std::ostream& out, std::ostream& err)
        : m_store(dir), m_out(out), m_err(err) {}

    // Returns 1 so that a command can report and leave in one statement.
    int fail(const std::string& msg) {
        m_err << "softskf-admin: " << msg << '\n';
        return 1;
    }

    // 0 means the token is there, so callers write `if (int rv = needToken()) return rv;` before
    // they touch the store. init() and demo() do not start with it, because they make the token.
    int needToken() {
        if (m_store.exists()) return 0;
        return fail("no token in " + m_store.dir() + " (run: softskf-admin init)");
    }

    int init() {
        std::string err;
        if (!m_store.create()) return fail("cannot create " + m_store.dir());
        // Settings that are already there are kept, so a second init does not reset faults or
        // delays. Defaults are written only when the file is missing.
        if (!fileExists(m_store.dir() + "/settings") && !Settings().save(m_store.dir()))
            return fail("cannot write the settings");
        // Certificates are issued later from this test CA, so it is made along with the token.
        if (!ensureTestCa(m_store, err)) return fail(err);
        return 0;
    }

    int addDevice(const std::string& dev, const std::string& label, const std::string& serial) {
        if (int rv = needToken()) return rv;
        if (!isValidName(dev)) return fail("invalid device name: " + dev);
        if (m_store.hasDevice(dev)) return fail("device exists: " + dev);
        // An empty label falls back to the device name and an empty serial to 16 random hex
        // digits.
        if (!m_store.addDevice(dev, label.empty() ? dev : label,
                               serial.empty() ? randomHex(8) : serial))
            return fail("cannot add device " + dev);
        return 0;
    }

    // `adminPin` is a pointer to tell "not given" from "given but empty": null asks for a random
    // PIN, an empty string is used as it is. Both PINs get the same retry limit.
    int addApp(const Ref& r, const std::string& userPin, const std::string* adminPin,
               uint32_t retries) {
        if (int rv = needToken()) return rv;
        if (!m_store.hasDevice(r.dev)) return fail("no device " + r.dev);
        if (m_store.hasApp(r.dev, r.app)) return fail("application exists: " + r.app);
        AppPins pins;
        // The limits go in before set() is called on either record, the same order as in setPin().
        pins.user.maxRetries = pins.admin.maxRetries = retries;
        pins.user.set(userPin);
        // Without --admin-pin the admin PIN is random and shown nowhere; set-pin
        // gives it a known value when one is needed.
        SecureBytes admin;
        // 16 random bytes, so a PIN of 32 hex digits.
        admin.data = adminPin ? *adminPin : randomHex(16);
        pins.admin.set(admin.data);
        if (!m_store.addApp(r.dev, r.app, pins)) return fail("cannot add application " + r.app);
        return 0;
    }

    int addContainer(const Ref& r) {
        if (int rv = needToken()) return rv;
        if (!m_store.hasApp(r.dev, r.app)) return fail("no application " + r.dev + '/' + r.app);
        if (m_store.hasContainer(r.dev, r.app, r.cont)) return fail("container exists: " + r.cont);
        if (!m_store.addContainer(r.dev, r.app, r.cont)) return fail("cannot add container");
        return 0;
    }

    int deleteContainer(const Ref& r) {
        if (int rv = needToken()) return rv;
        // No check comes before this one: the store's own answer tells whether the container could
        // be removed.
        if (!m_store.removeContainer(r.dev, r.app, r.cont)) return fail("no container " + r.cont);
        return 0;
    }

    // Each container has a signing half and an encryption half, told apart by file name: sign.key
    // and sign.cer, enc.key and enc.cer. Every key or certificate path used by the commands that
    // read or write them comes from here.
    std::string file(const Ref& r, bool sign, const char* ext) {
        return m_store.contPath(r.dev, r.app, r.cont) + (sign ? "/sign." : "/enc.") + ext;
    }

    // An empty pointer stands for "no key pair". Callers treat it as a normal answer, as when the
    // other half of a container was never made.
    PKeyPtr loadKey(const Ref& r, bool sign) {
        SecureBytes pem;
        if (!readFile(file(r, sign, "key"), pem.data)) return PKeyPtr();
        return privateKeyFromPem(pem.data);
    }

    // Makes the key pair of one half and replaces one that is there. Nothing is written until the
    // type is known and fits the other half.
    int genKey(const Ref& r, const std::string& alg, bool sign) {
        if (int rv = needToken()) return rv;
        if (!m_store.hasContainer(r.dev, r.app, r.cont)) return fail("no container " + r.cont);
        PKeyPtr key = alg == "sm2"       ? generateSm2Key()
                      : alg == "rsa1024" ? generateRsaKey(1024)
                      : alg == "rsa2048" ? generateRsaKey(2048)
                                         : PKeyPtr();
        if (!key) return fail("unknown key type " + alg + " (sm2, rsa1024 or rsa2048)");
        // Both halves must be of one algorithm. Only the algorithm is compared, not the size: an
        // rsa1024 signing key may sit beside an rsa2048 encryption key, but not beside an sm2 one.
        PKeyPtr other = loadKey(r, !sign);
        if (other && keyAlgOf(other.get()) != keyAlgOf(key.get()))
            return fail("the container already holds keys of another type");
        SecureBytes pem;
        pem.data = privateKeyToPem(key.get());
        // Mode 0600 keeps the private key to its owner; certificates are public and get 0644.
        if (!writeFile(file(r, sign, "key"), pem.data, 0600)) return fail("cannot write the key");
        // The certificate of this half belongs to the key just replaced and would no longer match,
        // so it goes. issue-cert has to be run again after gen-key.
        std::string cert = file(r, sign, "cer");
        if (fileExists(cert)) removeTree(cert);
        return 0;
    }

    int issueCert(const Ref& r, bool sign, const std::string& cn, unsigned days) {
        if (int rv = needToken()) return rv;
        // The container is not looked up separately: a missing one has no key file and ends in the
        // same message.
        PKeyPtr key = loadKey(r, sign);
        if (!key)
            return fail(std::string("no ") + (sign ? "signing" : "encryption") + " key pair in " +
                        r.cont + " (run gen-key first)");
        std::string der, err;
        // Without a name the container's own name becomes the common name. `sign` goes along so
        // that the certificate is issued for the right half.
        if (!issueCertificate(m_store, key.get(), cn.empty() ? r.cont : cn, sign, days, der, err))
            return fail(err);
        if (!writeFile(file(r, sign, "cer"), der, 0644))
            return fail("cannot write the certificate");
        return 0;
    }

    // The half needs no key pair, so a container can hold a certificate alone; list() then shows
    // "no key pair" beside it.
    int importCert(const Ref& r, const std::string& path, bool sign) {
        if (int rv = needToken()) return rv;
        if (!m_store.hasContainer(r.dev, r.app, r.cont)) return fail("no container " + r.cont);
        std::string der;
        if (!loadCertFile(path, der)) return fail("not a certificate in PEM or DER: " + path);
        if (!writeFile(file(r, sign, "cer"), der, 0644))
            return fail("cannot write the certificate");
        return 0;
    }

    int exportCert(const Ref& r, bool sign) {
        if (int rv = needToken()) return rv;
        std::string der;
        if (!readFile(file(r, sign, "cer"), der)) return fail("no such certificate");
        m_out << pemOf(der);
        return 0;
    }

    int caCert(const std::string& alg) {
        if (int rv = needToken()) return rv;
        // Any other word becomes KeyAlg::None, and an empty certificate is what counts as failure
        // below.
        KeyAlg a = alg == "sm2" ? KeyAlg::Sm2 : alg == "rsa" ? KeyAlg::Rsa : KeyAlg::None;
        std::string der = testCaCertificate(m_store, a);
        if (der.empty()) return fail("no CA certificate for " + alg + " (rsa or sm2)");
        m_out << pemOf(der);
        return 0;
    }

    // Changes one of the two PINs and writes both back, so the records are loaded first and the
    // other one is kept. A null `retries` leaves the stored limit alone.
    int setPin(const Ref& r, const std::string& kind, const std::string& pin, const char* retries) {
        if (int rv = needToken()) return rv;
        AppPins pins;
        if (!m_store.loadPins(r.dev, r.app, pins)) return fail("no application " + r.app);
        if (kind != "user" && kind != "admin") return fail("PIN kind is user or admin");
        PinRecord& rec = kind == "user" ? pins.user : pins.admin;
        // strtoul gives 0 for text that is not a number, so "abc" is caught by the check for 0
        // below, before anything is saved.
        if (retries) rec.maxRetries = static_cast<uint32_t>(std::strtoul(retries, nullptr, 10));
        if (rec.maxRetries == 0) return fail("--max-retries must be at least 1");
        rec.set(pin);
        rec.isDefault = true;
        if (!m_store.savePins(r.dev, r.app, pins)) return fail("cannot write the PINs");
        return 0;
    }

    // Each branch accepts a key only together with a valid value, so a bad value ends in the same
    // refusal as an unknown key, and the file stays as it was.
    int set(const std::string& key, const std::string& value) {
        if (int rv = needToken()) return rv;
        Settings s = Settings::load(m_store.dir());
        if (key == "removed" && (value == "on" || value == "off")) {
            s.removed = value == "on";
        } else if (key == "handles-survive" && (value == "on" || value == "off")) {
            // strtoul alone would take a sign or stop at a letter, so the value must be all
            // digits: "250" passes, "-1" and "10ms" do not.
            s.handlesSurvive = value == "on";
        } else if (key == "delay-ms" && !value.empty() &&
                   value.find_first_not_of("0123456789") == std::string::npos) {
            s.delayMs = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "ecc-half" && (value == "first" || value == "second")) {
            s.eccFirstHalf = value == "first";
        } else if (key == "rsa-digest" && (value == "sha1" || value == "sha256")) {
            s.rsaSha256 = value == "sha256";
        } else {
            return fail("unknown setting or value: " + key + " " + value);
        }
        return s.save(m_store.dir()) ? 0 : fail("cannot write the settings");
    }

    // Sets what one SKF_ function does when called: return a code, or carry out an action such as
    // a crash. Changes are made on a loaded copy, so a refused code leaves the saved faults as
    // they were.
    int fault(const std::vector<std::string>& w) {
        if (int rv = needToken()) return rv;
        Settings s = Settings::load(m_store.dir());
        // Drops the codes and actions of every function. Lengths set with the length command stay.
        if (w.size() == 1 && w[0] == "clear") {
            s.faults.clear();
            s.actions.clear();
        } else if (w.size() == 2 && w[0].rfind("SKF_", 0) == 0 && isValidName(w[0])) {
            // Both old entries go first, so a name has a code or an action but never both. For
            // "off" this is all there is to do.
            s.faults.erase(w[0]);
            s.actions.erase(w[0]);
            if (isFaultAction(w[1])) {
                s.actions[w[0]] = w[1];
            } else if (w[1] != "off") {
                char* end = nullptr;
                // Base 0 reads "0x0A000001" as hexadecimal and "10" as decimal. `*end` is non-zero
                // when anything follows the number, and the upper bound keeps the cast to 32 bits
                // from losing digits.
                unsigned long code = std::strtoul(w[1].c_str(), &end, 0);
                if (!end || *end || code > 0xFFFFFFFFul) return fail("bad code " + w[1]);
                if (code == 0) return fail("a fault code is never 0 (SAR_OK)");
                s.faults[w[0]] = static_cast<uint32_t>(code);
            }
        } else {
            return fail(
                "usage: fault SKF_NAME CODE|crash|abort|exit|hang|stdout | fault SKF_NAME off | "
                "fault clear");
        }
        return s.save(m_store.dir()) ? 0 : fail("cannot write the settings");
    }

    // Works like fault(), but for a number kept per function in a map of its own. 0 is accepted
    // here, so "off" is the way to remove an entry.
    int length(const std::vector<std::string>& w) {
        if (int rv = needToken()) return rv;
        Settings s = Settings::load(m_store.dir());
        if (w.size() != 2 || w[0].rfind("SKF_", 0) != 0 || !isValidName(w[0]))
            return fail("usage: length SKF_NAME N | length SKF_NAME off");
        if (w[1] == "off") {
            s.lengths.erase(w[0]);
        } else {
            char* end = nullptr;
            unsigned long n = std::strtoul(w[1].c_str(), &end, 0);
            if (!end || *end || n > 0xFFFFFFFFul) return fail("bad length " + w[1]);
            s.lengths[w[0]] = static_cast<uint32_t>(n);
        }
        return s.save(m_store.dir()) ? 0 : fail("cannot write the settings");
    }

    // Prints the settings, then devices, applications and containers, each level indented further.
    // It only reads, and goes on past a part it cannot load.
    int list() {
        if (int rv = needToken()) return rv;
        Settings s = Settings::load(m_store.dir());
        // "0x" with eight digits and the zero takes 11 characters.
        char code[16];
        m_out << "token " << m_store.dir() << '\n'
              << "settings: removed " << (s.removed ? "on" : "off") << ", delay-ms " << s.delayMs
              << ", ecc-half " << (s.eccFirstHalf ? "first" : "second") << ", rsa-digest "
              << (s.rsaSha256 ? "sha256" : "sha1") << '\n';
        for (const auto& f : s.faults) {
            std::snprintf(code, sizeof code, "0x%08X", f.second);
            m_out << "fault " << f.first << ' ' << code << '\n';
        }
        for (const auto& a : s.actions) m_out << "fault " << a.first << ' ' << a.second << '\n';
        for (const auto& l : s.lengths) m_out << "length " << l.first << ' ' << l.second << '\n';
        for (const auto& dev : m_store.devices()) {
            auto info = m_store.deviceInfo(dev);
            m_out << "device " << dev << " (label \"" << info["label"] << "\", serial "
                  << info["serial"] << ")\n";
            for (const auto& app : m_store.apps(dev)) {
                AppPins pins;
                m_store.loadPins(dev, app, pins);
                m_out << "  application " << app << ": user PIN "
                      << (pins.user.isEmpty ? "empty" : "set") << ", " << pins.user.remaining
                      << " of " << pins.user.maxRetries << " tries left; admin PIN "
                      << pins.admin.remaining << " of " << pins.admin.maxRetries << " tries left\n";
                for (const auto& cont : m_store.containers(dev, app)) {
                    Ref r{dev, app, cont};
                    m_out << "    container " << cont << '\n';
                    for (bool sign : {true, false}) {
                        PKeyPtr key = loadKey(r, sign);
                        std::string der;
                        bool cert = readFile(file(r, sign, "cer"), der);
                        // A half with neither key nor certificate gets no line; a container made
                        // by gen-key alone shows just its "sign" line.
                        if (!key && !cert) continue;
                        m_out << "      " << (sign ? "sign" : "enc ") << ": "
                              << (key ? algName(key.get()) + " key pair" : "no key pair") << ", "
                              << (cert ? "certificate " + subjectOf(der) : "no certificate")
                              << '\n';
                    }
                    // Looks at the files, not at what was loaded above: a key file that does not
                    // load gives no key pair, yet the container is not called empty.
                    bool empty = true;
                    for (const char* f : {"sign.key", "sign.cer", "enc.key", "enc.cer"})
                        empty = empty && !fileExists(m_store.contPath(dev, app, cont) + "/" + f);
                    if (empty) m_out << "      empty: no key pair, no certificate\n";
                }
                for (const auto& cont : m_store.unlistedContainers(dev, app))
                    m_out << "    container " << cont
                          << " (not listed: an interrupted create or delete)\n";
            }
        }
        return 0;
    }

    // Only for a directory without a token, so that it never mixes its containers into one in use.
    // The first step that fails ends it with that step's status.
    int demo() {
        if (m_store.exists()) return fail("a token already exists in " + m_store.dir());
        if (int rv = init()) return rv;
        const std::string dev = "softskf0", app = "SEALGATE";
        std::string noPin;
        if (int rv = addDevice(dev, "sealgate demo token", "")) return rv;
        // The user PIN is empty, and the null asks for a random admin PIN. Both allow 10 tries.
        if (int rv = addApp(Ref{dev, app, ""}, noPin, nullptr, 10)) return rv;
        // `enc` asks for the encryption half on top of the signing half that each container gets.
        struct Item {
            const char* cont;
            const char* alg;
            bool enc;
            const char* cn;
        } items[] = {{"RSA-SIGN", "rsa2048", false, "softskf demo RSA signer"},
                     {"SM2-SIGN", "sm2", false, "softskf demo SM2 signer"},
                     {"SM2-DUAL", "sm2", true, "softskf demo SM2 dual"}};
        for (const auto& it : items) {
            Ref r{dev, app, it.cont};
            if (int rv = addContainer(r)) return rv;
            // The key comes before the certificate, because issueCert() loads it from the
            // container.
            if (int rv = genKey(r, it.alg, true)) return rv;
            if (int rv = issueCert(r, true, it.cn, 3650)) return rv;
            if (it.enc) {
                if (int rv = genKey(r, it.alg, false)) return rv;
                if (int rv = issueCert(r, false, it.cn, 3650)) return rv;
            }
        }
        m_out << "demo token ready in " << m_store.dir() << '\n';
        return 0;
    }

private:
    TokenStore m_store;
    std::ostream& m_out;
    std::ostream& m_err;
};

}  // namespace

bool AdminArgs::flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

// An option given with an empty value and one that is absent look alike when `def` is empty. A
// caller that must tell them apart asks `options` itself, as add-app does for --admin-pin.
std::string AdminArgs::option(const std::string& name, const std::string& def) const {
    auto it = options.find(name);
    return it == options.end() ? def : it->second;
}

// Tells options that are followed by a value from plain flags such as --enc. A new option with a
// value has to be added here.
bool adminOptionTakesValue(const std::string& name) {
    static const char* withValue[] = {"--dir",       "--label",       "--serial", "--user-pin",
                                      "--admin-pin", "--max-retries", "--cn",     "--days"};
    for (const char* n : withValue)
        if (name == n) return true;
    return false;
}

int runAdminCommand(const std::string& dir, const std::string& command, const AdminArgs& args,
                    std::ostream& out, std::ostream& err) {
    Admin admin(dir, out, err);
    // The library holds the same lock for each call, so provisioning a token
    // that a service is using is safe.
    DirLock lock(dir);
    // Done under the lock, so a temporary file that another lock holder is still writing is not
    // taken away.
    TokenStore(dir).removeStaleTemporaries();
    const auto& w = args.words;
    auto usage = [&](const char* form) {
        err << "usage: softskf-admin " << form << '\n';
        return 2;
    };
    // Filled by parseRef inside the conditions below. The word count is tested first, so w[0] is
    // read only when it exists.
    Ref r;
    if (command == "init") return w.empty() ? admin.init() : usage("init");
    if (command == "demo") return w.empty() ? admin.demo() : usage("demo");
    if (command == "list") return w.empty() ? admin.list() : usage("list");
    if (command == "add-device") {
        if (w.size() != 1) return usage("add-device DEV [--label TEXT] [--serial TEXT]");
        return admin.addDevice(w[0], args.option("--label", ""), args.option("--serial", ""));
    }
    if (command == "add-app") {
        if (w.size() != 1 || !parseRef(w[0], 2, r))
            return usage("add-app DEV/APP [--user-pin PIN] [--admin-pin PIN] [--max-retries N]");
        std::string adminPin = args.option("--admin-pin", "");
        unsigned long retries =
            std::strtoul(args.option("--max-retries", "10").c_str(), nullptr, 10);
        // Covers "0" and text that is not a number. The form of the command was right, so this is
        // a failure with status 1, not a usage error with status 2.
        if (retries == 0) return admin.fail("--max-retries must be at least 1");
        return admin.addApp(r, args.option("--user-pin", ""),
                            args.options.count("--admin-pin") ? &adminPin : nullptr,
                            static_cast<uint32_t>(retries));
    }
    if (command == "add-container" || command == "delete-container") {
        if (w.size() != 1 || !parseRef(w[0], 3, r)) return usage("add-container DEV/APP/CONT");
        return command == "add-container" ? admin.addContainer(r) : admin.deleteContainer(r);
    }
    if (command == "gen-key") {
        if (w.size() != 2 || !parseRef(w[0], 3, r))
            return usage("gen-key DEV/APP/CONT sm2|rsa1024|rsa2048 [--enc]");
        // The methods take "signing half" as true, the command line names the exception, hence the
        // negation. Without --enc the signing half is meant, here and in the certificate commands.
        return admin.genKey(r, w[1], !args.flag("--enc"));
    }
    if (command == "issue-cert") {
        if (w.size() != 1 || !parseRef(w[0], 3, r))
            return usage("issue-cert DEV/APP/CONT [--enc] [--cn NAME] [--days N]");
        // 0 or text that is not a number falls back to 3650 days below, where add-app refuses such
        // a retry count.
        unsigned long days = std::strtoul(args.option("--days", "3650").c_str(), nullptr, 10);
        return admin.issueCert(r, !args.flag("--enc"), args.option("--cn", ""),
                               static_cast<unsigned>(days ? days : 3650));
    }
    if (command == "import-cert") {
        if (w.size() != 2 || !parseRef(w[0], 3, r))
            return usage("import-cert DEV/APP/CONT FILE [--enc]");
        return admin.importCert(r, w[1], !args.flag("--enc"));
    }
    if (command == "export-cert") {
        if (w.size() != 1 || !parseRef(w[0], 3, r))
            return usage("export-cert DEV/APP/CONT [--enc]");
        return admin.exportCert(r, !args.flag("--enc"));
    }
    if (command == "ca-cert") {
        if (w.size() != 1) return usage("ca-cert rsa|sm2");
        return admin.caCert(w[0]);
    }
    if (command == "set-pin") {
        if (w.size() != 3 || !parseRef(w[0], 2, r))
            return usage("set-pin DEV/APP user|admin PIN [--max-retries N]");
        // Null tells setPin() to keep the stored limit, so changing a PIN does not also reset the
        // number of tries allowed.
        std::string retries = args.option("--max-retries", "");
        return admin.setPin(r, w[1], w[2], retries.empty() ? nullptr : retries.c_str());
    }
    if (command == "set") {
        if (w.size() != 2)
            return usage("set removed|handles-survive|delay-ms|ecc-half|rsa-digest VALUE");
        return admin.set(w[0], w[1]);
    }
    // These two take a varying number of words, so they check the form themselves and answer a
    // wrong one with status 1.
    if (command == "fault") return admin.fault(w);
    if (command == "length") return admin.length(w);
    err << "softskf-admin: unknown command " << command << " (try: softskf-admin help)\n";
    return 2;
}

}  // namespace softskf
