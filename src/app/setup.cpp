// sealgate-setup: creates the settings file with a fresh TLS identity.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/Settings.h"
#include "app/SettingsOwner.h"
#include "app/SetupTrust.h"
#include "codec/Base64.h"
#include "codec/HexCode.h"
#include "codec/OsslPtr.h"
#include "sealgate/Version.h"

namespace {
using PKey = OsslPtr<EVP_PKEY>;
using Cert = OsslPtr<X509>;
using Bio = OsslPtr<BIO>;

// Ten years of 365 days, for the authority and the server certificate alike. As the authority's
// key is thrown away, neither can be renewed: a new pair takes init --force and then trust again.
const int kValidDays = 3650;

// The options described here are accepted or refused by the loop in main, and the statuses come
// from init, Trust, Untrust and Status; change them together.
void usage(FILE* to) {
    std::fprintf(to,
                 "Usage: sealgate-setup COMMAND [--config PATH] [OPTIONS]\n"
                 "\n"
                 "  init [--force | --if-missing]\n"
                 "      Writes a complete settings file (mode 0600, in a folder of mode 0700:\n"
                 "      an existing folder is made 0700; one that belongs to another user or\n"
                 "      is shared, such as /tmp, is refused) with a fresh TLS identity: a\n"
                 "      local certification authority limited to\n"
                 "      127.0.0.1, ::1 and localhost, whose private key is discarded once it\n"
                 "      has signed the server certificate. The authority's certificate is\n"
                 "      written beside the file as sealgate-ca.pem. An existing file is kept\n"
                 "      (status 1; 0 with --if-missing) unless --force replaces it.\n"
                 "  trust [--system [--user NAME]]\n"
                 "      Makes the browsers trust that authority for TLS servers only: adds it\n"
                 "      with certutil to ~/.pki/nssdb (Chromium; created if missing) and to\n"
                 "      every Firefox profile, replacing the authority of an earlier init.\n"
                 "      --system also installs it for curl, Node and other programs as\n"
                 "      sealgate-<user>-ca.crt (update-ca-certificates; as root). Root names\n"
                 "      the user whose authority it is with --user; their browsers are left\n"
                 "      to them.\n"
                 "  untrust [--system [--user NAME]]\n"
                 "      Removes the authority from those databases (and the system store);\n"
                 "      status 0 also when it was not there.\n"
                 "  status\n"
                 "      Shows the settings file, the service's processes and port (and what\n"
                 "      answers on its ports), a version query over TLS checked against the\n"
                 "      authority, the trust of every browser database and Firefox profile,\n"
                 "      and the token libraries the service can load. Status 0 only when the\n"
                 "      service answers.\n"
                 "\n"
                 "  --config PATH  settings file (else $SEALGATE_CONFIG, else\n"
                 "                 $XDG_CONFIG_HOME/sealgate/sealgate.json, or\n"
                 "                 /etc/sealgate/sealgate.json for root)\n"
                 "  --help, --version\n");
}

// Null when generation fails; makeIdentity tests both of its keys before using them.
PKey rsaKey() { return PKey(EVP_RSA_gen(2048)); }

// The result is hex, so it has two characters for each random byte: 4 bytes give 8 digits, 16 give
// 32. An empty string means the random source failed.
std::string randomText(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(bytes)) != 1)
        return {};
    return HexCode::encode(raw, false);
}

// OpenSSL builds the extension from its configuration-file syntax. The context matters because
// "hash" reads the public key of `cert` and "keyid" reads the key identifier of `issuer`: the key
// must be set first, and the authority needs its own identifier before the server certificate
// refers to it. X509_add_ext stores a copy, so `ext` is freed here.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // Without a configuration database a value cannot point to an @section, so each one is written
    // out in full.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    OsslPtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Gives a certificate with no issuer, extensions or signature. The caller adds them in that order,
// because the signature covers everything before it. The certificate keeps its own hold on the
// public key; the caller still owns `subjectKey`.
Cert newCert(EVP_PKEY* subjectKey, const char* cn) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit, for example 0x9C to 0x1C, leaves 127 random bits and keeps the encoded
    // number within 16 bytes.
    serial[0] &= 0x7F;  // positive
    OsslPtr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Starts one hour in the past, so that a clock running slightly behind does not find the
    // certificate not yet valid. The end is counted from now, not from this start.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr);
    // This points into the certificate, so the entries added below change it directly and `name`
    // must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("sealgate"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_pubkey(cert.get(), subjectKey);
    return cert;
}

// The first i2d_X509 call only measures and the second writes. The second also moves the pointer
// it is given past the end, hence the separate `p`. Empty when the certificate cannot be encoded.
std::string der(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return {};
    std::string out(static_cast<size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(&out[0]);
    i2d_X509(cert, &p);
    return out;
}

// BIO_get_mem_data points into the BIO's own buffer, which has no terminating zero, so the text is
// copied by length while the BIO still lives.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

// What init writes to disk: the first three go into the settings file, the last into
// sealgate-ca.pem. The server certificate is Base64 of its DER form, while the key and the
// authority are PEM; the key is encrypted with `passphrase`.
struct Identity {
    std::string certificateBase64;
    std::string privateKeyPem;
    std::string passphrase;
    std::string authorityPem;
};

// Makes the authority first, signs the server certificate with it, then exports both. `out` is
// filled step by step, so it is usable only when the result is true.
bool makeIdentity(Identity& out) {
    PKey caKey = rsaKey(), serverKey = rsaKey();
    if (!caKey || !serverKey) return false;

    // Eight hex digits, as in "sealgate local authority 3fa91c07", tell the authorities of
    // separate init runs apart by name.
    std::string tag = randomText(4);
    Cert ca = newCert(caKey.get(), ("sealgate local authority " + tag).c_str());
    if (!ca) return false;
    // Issuer and subject are the same, which makes this a self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    // The chain stops at the first failure and signs last, since an extension added afterwards
    // would break the signature. pathlen:0 allows no further authority below this one. Name
    // constraints take an address and a mask: a mask of all ones permits exactly one address.
    bool ok = addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
              addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign") &&
              addExt(ca.get(), ca.get(), NID_name_constraints,
                     "critical,permitted;IP:127.0.0.1/255.255.255.255,"
                     "permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF,"
                     "permitted;DNS:localhost") &&
              addExt(ca.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
              addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0;
    if (!ok) return false;

    Cert server = newCert(serverKey.get(), "localhost");
    if (!server) return false;
    // Clients find the issuer by name, so this must match the authority's subject exactly.
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    // The authority is passed as issuer so that "keyid:always" can copy its key identifier; it
    // fails if there is none. Each alternative name must lie within the authority's name
    // constraints, so a new address or name has to be added to both lists. The signature is made
    // with the authority's key, not the server's.
    ok =
        addExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        addExt(server.get(), ca.get(), NID_key_usage,
               "critical,digitalSignature,keyEncipherment") &&
        addExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
        addExt(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
        addExt(server.get(), ca.get(), NID_subject_key_identifier, "hash") &&
        addExt(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
        X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0;
    // Comes before `ok` is tested, so the key is freed whether or not signing worked.
    caKey.reset();  // the authority never signs anything else
    if (!ok) return false;

    // 32 hex digits. An empty result would leave the key encrypted under an empty passphrase, so
    // it counts as failure.
    out.passphrase = randomText(16);
    if (out.passphrase.empty()) return false;
    Bio keyBio(BIO_new(BIO_s_mem()));
    if (!keyBio || PEM_write_bio_PKCS8PrivateKey(
                       keyBio.get(), serverKey.get(), EVP_aes_256_cbc(), out.passphrase.data(),
                       static_cast<int>(out.passphrase.size()), nullptr, nullptr) != 1)
        return false;
    out.privateKeyPem = bioText(keyBio.get());
    out.certificateBase64 = Base64::encode64(der(server.get()));

    Bio caBio(BIO_new(BIO_s_mem()));
    if (!caBio || PEM_write_bio_X509(caBio.get(), ca.get()) != 1) return false;
    out.authorityPem = bioText(caBio.get());
    return true;
}

// Returns the string with its quotes. The line breaks of a PEM key become \n, since JSON allows no
// raw control characters inside a string. Bytes from 0x80 up pass unchanged, which keeps UTF-8
// intact.
std::string jsonText(const std::string& s) {
    std::string out = "\"";
    // Unsigned matters: as a negative char, a UTF-8 byte would pass the test for less than 0x20
    // and be escaped wrongly.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Replaces the content in place and returns true only when every byte was written and the close
// succeeded.
bool writeFile(const std::string& path, const std::string& content, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The mode given to open is cut by the umask and ignored for an existing file. Setting it
    // here, before the first byte, means that replacing a 0644 settings file never puts the new
    // key into a file others can read.
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        // An interrupted write stored nothing and is repeated. A short write moves `done` forward,
        // and a result of 0 counts as failure so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // close stands first so that it runs after a failed write too; its own error also makes the
    // result false.
    return close(fd) == 0 && ok;
}

// "a.json" gives ".", "/a.json" gives "/", and "/x/y.json" gives "/x". The first two are where
// makeDirs stops climbing.
std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The settings' own folder is made 0700, folders above it 0755.
bool makeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty() || dir == "." || dir == "/") return true;
    struct stat st;
    // An existing folder keeps its mode here; init tightens the settings folder afterwards.
    // Something other than a folder at this path is a failure.
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // For /home/ann/.config/sealgate with .config missing, this makes .config with 0755 before
    // sealgate gets the caller's 0700.
    if (!makeDirs(dirOf(dir), 0755)) return false;
    // EEXIST is accepted because another process may have made the folder since the stat above.
    return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

int init(const std::string& configArg, bool force, bool ifMissing) {
    std::string path = FindSettingsPath(configArg);
    struct stat st;
    // Tested before the refusal below, so that an existing file gives status 0 with --if-missing
    // and 1 without it.
    if (ifMissing && stat(path.c_str(), &st) == 0) return 0;
    if (!force && stat(path.c_str(), &st) == 0) {
        std::fprintf(stderr, "sealgate-setup: %s exists; use --force to replace it\n",
                     path.c_str());
        return 1;
    }
    // Made before anything on disk changes, so a failure here leaves the old settings in place
    // even with --force.
    Identity id;
    if (!makeIdentity(id)) {
        std::fprintf(stderr, "sealgate-setup: could not make the TLS identity\n");
        return 1;
    }
    // The JSON is put together by hand: values that vary go through jsonText, while the fixed
    // parts must be valid JSON as they stand.
    std::string text =
        "{\n"
        "  \"listen\": { \"first_port\": 5376, \"port_count\": 5, \"pause_ms\": 0, "
        "\"request_timeout_ms\": 3000, \"max_connections\": 64 },\n"
        "  \"tls\": {\n"
        "    \"certificate\": " +
        jsonText(id.certificateBase64) +
        ",\n"
        "    \"private_key\": " +
        jsonText(id.privateKeyPem) +
        ",\n"
        "    \"passphrase\": " +
        jsonText(id.passphrase) +
        "\n"
        "  },\n"
        "  \"request\": { \"key\": " +
        jsonText(kDefaultRequestKey) + ", \"mask\": " + jsonText(kDefaultRequestMaskHex) +
        " },\n"
        "  \"sessions\": { \"max\": 256 },\n"
        "  \"skf\": { \"maker_pin\": \"\" },\n"
        "  \"tokens\": { \"libraries\": [], \"folders\": [\"/opt/sealgateservice.kq\", "
        "\"/usr/lib/sealgate/tokens\"],\n"
        "              \"call_timeout_ms\": 60000 },\n"
        "  \"access\": { \"ask\": true, \"origins\": [], \"same_user_only\": true },\n"
        "  \"pin\": { \"program\": \"pinentry\", \"present_empty\": false }\n"
        "}\n";
    std::string dir = dirOf(path);
    std::string caPath = dir + "/sealgate-ca.pem";
    std::string unsafe;
    // The folder is made private, whether new or already there, before the file with the private
    // key is written into it.
    const bool made = makeDirs(dir, 0700);
    if (made && !MakeSettingsFolderPrivate(dir, unsafe)) {
        std::fprintf(stderr, "sealgate-setup: %s\n", unsafe.c_str());
        return 1;
    }
    // Stops at the first step that fails. The authority file is 0644 because it holds only a
    // public certificate.
    if (!made || !writeFile(path, text, 0600) || !writeFile(caPath, id.authorityPem, 0644)) {
        std::fprintf(stderr, "sealgate-setup: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("wrote %s\nwrote %s (let the browsers trust it: sealgate-setup trust)\n",
                path.c_str(), caPath.c_str());
    return 0;
}
// Whose authority trust and untrust handle: the caller's, or with --user
// (root only, with --system) another user's, read from that user's settings
// and placed in the system store under their name.
bool trustTarget(bool forUser, const std::string& user, bool system, const std::string& config,
                 TrustTarget& target) {
    // The effective user counts, so under sudo this is root. The record is in static storage that
    // getpwnam below may overwrite, so the name is copied into `target` first.
    const passwd* self = getpwuid(geteuid());
    if (!self) {
        std::fprintf(stderr, "sealgate-setup: this process's user has no name\n");
        return false;
    }
    target.system = system;
    target.user = self->pw_name;
    target.settingsPath = FindSettingsPath(config);
    // Naming yourself with --user is the same as leaving it out: the browsers stay included and
    // --system is not required.
    if (!forUser || user == target.user) return true;
    if (!system || geteuid() != 0) {
        std::fprintf(stderr, "sealgate-setup: --user NAME is for root, with --system\n");
        return false;
    }
    // The name becomes part of a file name in the system store, so a slash or any other character
    // outside this set is refused, even if such an account exists.
    const passwd* pw = getpwnam(user.c_str());
    if (!pw ||
        user.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") != std::string::npos) {
        std::fprintf(stderr, "sealgate-setup: no user '%s'\n", user.c_str());
        return false;
    }
    target.user = pw->pw_name;
    target.browsers = false;  // the user's own databases are theirs to change
    // FindSettingsPath ran as root and would give root's own default, so the path is built from
    // the user's home: /home/ann gives /home/ann/.config/sealgate/sealgate.json. A path given with
    // --config is kept.
    if (config.empty())
        target.settingsPath = std::string(pw->pw_dir) + "/.config/sealgate/sealgate.json";
    return true;
}
}  // namespace

// The command comes first and the options after it. Mistakes in the arguments give 2; otherwise
// the status is that of the command's own function.
int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        usage(stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("sealgate-setup %s\n", SEALGATE_VERSION);
        return 0;
    }
    if (command != "init" && command != "trust" && command != "untrust" && command != "status") {
        std::fprintf(stderr, "sealgate-setup: unknown command '%s'\n", command.c_str());
        usage(stderr);
        return 2;
    }
    std::string config, user;
    bool force = false, ifMissing = false, system = false, forUser = false;
    const bool trustCommand = command == "trust" || command == "untrust";
    // An option is known only to its own commands, so "status --force" ends as an unknown
    // argument, as does a last --user or --config without a value. `forUser` is kept apart from
    // `user` so that --user with an empty name is still refused later instead of passing as not
    // given.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--force" && command == "init") force = true;
        else if (arg == "--if-missing" && command == "init") ifMissing = true;
        else if (arg == "--system" && trustCommand) system = true;
        else if (arg == "--user" && trustCommand && i + 1 < argc) user = argv[++i], forUser = true;
        else if (arg == "--config" && i + 1 < argc) config = argv[++i];
        else if (arg.rfind("--config=", 0) == 0) config = arg.substr(9);
        else {
            std::fprintf(stderr, "sealgate-setup: unknown argument '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (trustCommand) {
        TrustTarget target;
        if (!trustTarget(forUser, user, system, config, target)) return 2;
        return command == "trust" ? Trust(target) : Untrust(target);
    }
    std::string path = FindSettingsPath(config);
    if (command == "status") return Status(path);
    // Tested after the loop, so the order of the two options does not matter. Both flags are set
    // only for init.
    if (force && ifMissing) {
        std::fprintf(stderr, "sealgate-setup: --force and --if-missing exclude each other\n");
        return 2;
    }
    // init takes the raw option and finds the path itself; `path` above serves only status.
    return init(config, force, ifMissing);
}
