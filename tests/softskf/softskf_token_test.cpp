// Devices, applications, containers, certificates, PINs, key pairs and the
// test settings of the software token, driven through dlopen.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "SkfFixture.h"

namespace softskf_test {
namespace {

// Builds the expected list: each name ends in a zero byte and one more zero byte ends the list.
// dev0 and dev1 give 5 + 5 + 1 = 11 bytes, and an empty list is a single zero byte.
std::string nameList(std::initializer_list<const char*> names) {
    std::string out;
    for (const char* n : names) out.append(n).push_back('\0');
    out.push_back('\0');
    return out;
}

// Fixture for everything about the token besides its signing formats. The helpers return plain
// strings, so that lists and key blobs can be compared whole, embedded zero bytes included.
class SoftSkfToken : public TokenTest {
protected:
    // Calls a sized list entry point twice, as callers do.
    template <class Fn, class H>
    std::string list(Fn fn, H handle) {
        ULONG len = 0;
        EXPECT_EQ(fn(handle, nullptr, &len), SAR_OK);
        // Filled with 'x' and not with zeros, so that bytes the token reports but does not write
        // show up in the comparison. The resize after the second call uses the length that call
        // reported.
        std::string buf(len, 'x');
        EXPECT_EQ(fn(handle, &buf[0], &len), SAR_OK);
        buf.resize(len);
        return buf;
    }

    std::string devList() {
        auto enumDev = SKF_FN(m_lib, SKF_EnumDev);
        // SKF_EnumDev takes a flag where the other list calls take a handle. The lambda gives it
        // the shape list() expects and ignores the first argument, so the trailing TRUE is just a
        // filler.
        return list([&](BOOL, LPSTR b, ULONG* l) { return enumDev(TRUE, b, l); }, TRUE);
    }

    // The blob type depends on the container, so a 300-byte buffer takes either kind and the
    // reported length cuts the result. An empty string means that the export failed.
    std::string publicKey(bool sign) {
        BYTE blob[300];
        ULONG len = sizeof blob;
        if (SKF_FN(m_lib, SKF_ExportPublicKey)(m_cont, sign, blob, &len) != SAR_OK) return "";
        return bytes(blob, len);
    }
};

TEST_F(SoftSkfToken, NameListsUseTheDoubleZeroForm) {
    // Devices can be listed before any connection is made; applications need the device handle and
    // containers the application handle, which is why open() comes in between.
    EXPECT_EQ(devList(), nameList({"dev0", "dev1"}));
    open("dev0", "app0", nullptr);
    EXPECT_EQ(list(SKF_FN(m_lib, SKF_EnumApplication), m_dev), nameList({"app0"}));
    DEVINFO info;
    ASSERT_EQ(SKF_FN(m_lib, SKF_GetDevInfo)(m_dev, &info), SAR_OK);
    EXPECT_STREQ(info.Label, "dev0");
    EXPECT_EQ(std::strlen(info.SerialNumber), 16u);
    EXPECT_EQ(list(SKF_FN(m_lib, SKF_EnumContainer), m_app),
              nameList({"sm2", "rsa", "rsa1k", "empty"}));
    ASSERT_EQ(admin({"set", "removed", "on"}).status, 0);
    // A removed token gives an empty list, one zero byte, and the call still succeeds, since
    // list() expects SAR_OK both times.
    EXPECT_EQ(devList(), std::string(1, '\0'));
}

TEST_F(SoftSkfToken, SizedCallsReportTheLengthAndRefuseShortBuffers) {
    open("dev0", "app0", "rsa");
    // Listing and exporting work without a login, but the signing call in the table uses the
    // private key.
    login();
    auto enumDev = SKF_FN(m_lib, SKF_EnumDev);
    auto exportCert = SKF_FN(m_lib, SKF_ExportCertificate);
    auto exportPub = SKF_FN(m_lib, SKF_ExportPublicKey);
    auto rsaSign = SKF_FN(m_lib, SKF_RSASignData);
    BYTE data[3] = {'a', 'b', 'c'};
    // An expected length of 0 means that the length is not known beforehand, as for a certificate;
    // the case then relies on the length the token itself reports.
    struct Case {
        const char* name;
        ULONG expected;
        std::function<ULONG(BYTE*, ULONG*)> call;
    } cases[] = {
        {"EnumDev", 11,
         [&](BYTE* b, ULONG* l) { return enumDev(TRUE, reinterpret_cast<LPSTR>(b), l); }},
        {"ExportCertificate", 0, [&](BYTE* b, ULONG* l) { return exportCert(m_cont, TRUE, b, l); }},
        {"ExportPublicKey", sizeof(RSAPUBLICKEYBLOB),
         [&](BYTE* b, ULONG* l) { return exportPub(m_cont, TRUE, b, l); }},
        {"RSASignData", 256, [&](BYTE* b, ULONG* l) { return rsaSign(m_cont, data, 3, b, l); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG len = 0;
        ASSERT_EQ(c.call(nullptr, &len), SAR_OK);
        if (c.expected) {
            EXPECT_EQ(len, c.expected);
        }
        ULONG need = len;
        std::vector<BYTE> buf(need);
        // One byte short is the tightest case. The call must fail and also put the needed length
        // in place of the short one, so that a caller can retry.
        ULONG shortLen = need - 1;
        EXPECT_EQ(c.call(buf.data(), &shortLen), static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
        EXPECT_EQ(shortLen, need);
        // With 10 bytes to spare, the call must bring the length down to what it wrote and not
        // leave the buffer size there.
        ULONG fullLen = need + 10;
        buf.resize(fullLen);
        EXPECT_EQ(c.call(buf.data(), &fullLen), SAR_OK);
        EXPECT_EQ(fullLen, need);
    }
}

TEST_F(SoftSkfToken, OpeningUnknownObjectsAndStaleHandlesFails) {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cont = nullptr;
    // An empty name and an unknown one get the same answer as a token that has been pulled out.
    EXPECT_EQ(SKF_FN(m_lib, SKF_ConnectDev)(const_cast<char*>(""), &dev),
              static_cast<ULONG>(SAR_DEVICE_REMOVED));
    EXPECT_EQ(SKF_FN(m_lib, SKF_ConnectDev)(const_cast<char*>("nodev"), &dev),
              static_cast<ULONG>(SAR_DEVICE_REMOVED));
    open("dev0", "app0", nullptr);
    EXPECT_EQ(SKF_FN(m_lib, SKF_OpenApplication)(m_dev, const_cast<char*>("x"), &app),
              static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
    EXPECT_EQ(SKF_FN(m_lib, SKF_OpenContainer)(m_app, const_cast<char*>("nope"), &cont),
              static_cast<ULONG>(SAR_FILE_NOT_EXIST));
    // A name with path parts is answered like any unknown container and must not lead to another
    // folder.
    EXPECT_EQ(SKF_FN(m_lib, SKF_OpenContainer)(m_app, const_cast<char*>("../app0"), &cont),
              static_cast<ULONG>(SAR_FILE_NOT_EXIST));

    ASSERT_EQ(SKF_FN(m_lib, SKF_OpenContainer)(m_app, const_cast<char*>("sm2"), &cont), SAR_OK);
    // After the close the handle value is still in cont, and both using it and closing it again
    // must give an error instead of touching freed state.
    ASSERT_EQ(SKF_FN(m_lib, SKF_CloseContainer)(cont), SAR_OK);
    ULONG type = 9;
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(cont, &type),
              static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_FN(m_lib, SKF_CloseContainer)(cont), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    // An application handle is not a container handle.
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(m_app, &type),
              static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(SoftSkfToken, ContainerTypesCertificatesAndPublicKeys) {
    // Type 0 is a container without keys, 1 is RSA and 2 is SM2. rsa1k has a key pair but no
    // certificate, so the two kinds of missing object are told apart by their codes.
    struct Case {
        const char* cont;
        ULONG type;
        ULONG certCode;
        ULONG pubCode;
    } cases[] = {{"sm2", 2, SAR_OK, SAR_OK},
                 {"rsa", 1, SAR_OK, SAR_OK},
                 {"rsa1k", 1, SAR_CERTNOTFOUNTERR, SAR_OK},
                 {"empty", 0, SAR_CERTNOTFOUNTERR, SAR_KEYNOTFOUNTERR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cont);
        open("dev0", "app0", c.cont);
        // type starts at 9, a value not in the table, so that the 0 expected for the empty
        // container must have been written by the call. The exports pass a null buffer: a missing
        // object is reported on the length query already.
        ULONG type = 9, len = 0;
        EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(m_cont, &type), SAR_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(SKF_FN(m_lib, SKF_ExportCertificate)(m_cont, TRUE, nullptr, &len), c.certCode);
        EXPECT_EQ(SKF_FN(m_lib, SKF_ExportPublicKey)(m_cont, TRUE, nullptr, &len), c.pubCode);
    }
    // The exported public key is the key of the exported certificate.
    open("dev0", "app0", "sm2");
    for (bool sign : {true, false}) {
        // No login takes place in this test, so certificates and public keys have to be readable
        // without one. Both pairs are compared, which would show a mix-up of the sign flag.
        PKey certPub = testsupport::certPublicKey(exportCert(sign));
        ASSERT_TRUE(certPub);
        unsigned char pt[65];
        size_t ptLen = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(certPub.get(), OSSL_PKEY_PARAM_PUB_KEY, pt,
                                                  sizeof pt, &ptLen),
                  1);
        std::string blob = publicKey(sign);
        ASSERT_EQ(blob.size(), sizeof(ECCPUBLICKEYBLOB));
        const auto* ecc = reinterpret_cast<const ECCPUBLICKEYBLOB*>(blob.data());
        EXPECT_EQ(ecc->BitLen, 256u);
        EXPECT_EQ(bytes(ecc->XCoordinate, 32), std::string(32, '\0'));  // second half by default
        EXPECT_EQ(bytes(ecc->XCoordinate + 32, 32), bytes(pt + 1, 32));
        EXPECT_EQ(bytes(ecc->YCoordinate + 32, 32), bytes(pt + 33, 32));
    }
    // The same key is exported before and after the setting changes. The 32-byte values have to
    // move from the second half to the first and leave zeros behind, with the values themselves
    // unchanged.
    std::string second = publicKey(true);
    ASSERT_EQ(admin({"set", "ecc-half", "first"}).status, 0);
    std::string first = publicKey(true);
    const auto* f = reinterpret_cast<const ECCPUBLICKEYBLOB*>(first.data());
    const auto* s = reinterpret_cast<const ECCPUBLICKEYBLOB*>(second.data());
    EXPECT_EQ(bytes(f->XCoordinate + 32, 32), std::string(32, '\0'));
    EXPECT_EQ(bytes(f->YCoordinate + 32, 32), std::string(32, '\0'));
    EXPECT_EQ(bytes(f->XCoordinate, 32), bytes(s->XCoordinate + 32, 32));
    EXPECT_EQ(bytes(f->YCoordinate, 32), bytes(s->YCoordinate + 32, 32));
}

TEST_F(SoftSkfToken, RsaPublicKeyBlobIsRightAligned) {
    open("dev0", "app0", "rsa1k");
    std::string blob = publicKey(true);
    ASSERT_EQ(blob.size(), sizeof(RSAPUBLICKEYBLOB));
    const auto* rsa = reinterpret_cast<const RSAPUBLICKEYBLOB*>(blob.data());
    EXPECT_EQ(rsa->AlgID, static_cast<ULONG>(SGD_RSA));
    EXPECT_EQ(rsa->BitLen, 1024u);
    // A 1024-bit modulus needs 128 bytes, so the first 128 bytes of the 256-byte field are zero.
    // The next byte must have its top bit set, as the number would otherwise have fewer than 1024
    // bits.
    EXPECT_EQ(bytes(rsa->Modulus, 128), std::string(128, '\0'));
    EXPECT_NE(rsa->Modulus[128] & 0x80, 0);
    // The exponent 65537 is 0x00010001 in big-endian order. The length 4 is given because the text
    // starts with a zero byte and would otherwise be read as empty.
    EXPECT_EQ(bytes(rsa->PublicExponent, 4), std::string("\x00\x01\x00\x01", 4));
}

TEST_F(SoftSkfToken, VerifyPinCountsRetriesLocksAndUnblocks) {
    open("dev0", "app0", nullptr);
    auto verify = SKF_FN(m_lib, SKF_VerifyPIN);
    auto info = SKF_FN(m_lib, SKF_GetPINInfo);
    ULONG retry = 99, max = 0, left = 0;
    BOOL def = FALSE;
    // The user PIN allows five tries, so the first miss leaves 4. The right PIN then brings the
    // counter back to 5, and the loop below starts from there.
    EXPECT_EQ(verify(m_app, USER_TYPE, const_cast<char*>("000000"), &retry),
              static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, 4u);
    EXPECT_EQ(verify(m_app, USER_TYPE, const_cast<char*>("123456"), &retry), SAR_OK);
    EXPECT_EQ(retry, 5u);  // a right PIN resets the counter
    // The empty PIN counts as a wrong one. The loop sees 4, 3, 2 and 1 tries left; the fifth miss
    // after it takes the last try and reports the lock instead of a wrong PIN.
    for (ULONG expectLeft = 4; expectLeft > 0; --expectLeft) {
        EXPECT_EQ(verify(m_app, USER_TYPE, const_cast<char*>(""), &retry),
                  static_cast<ULONG>(SAR_PIN_INCORRECT));
        EXPECT_EQ(retry, expectLeft);
    }
    EXPECT_EQ(verify(m_app, USER_TYPE, const_cast<char*>(""), &retry),
              static_cast<ULONG>(SAR_PIN_LOCKED));
    EXPECT_EQ(retry, 0u);
    // Once locked, even the right PIN is refused. Otherwise guessing could go on after the limit.
    EXPECT_EQ(verify(m_app, USER_TYPE, const_cast<char*>("123456"), &retry),
              static_cast<ULONG>(SAR_PIN_LOCKED));
    ASSERT_EQ(info(m_app, USER_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_EQ(max, 5u);
    EXPECT_EQ(left, 0u);

    // The first PIN here is the administrator's, which has its own counter: the miss leaves 4
    // although the user counter stands at 0.
    EXPECT_EQ(SKF_FN(m_lib, SKF_UnblockPIN)(m_app, const_cast<char*>("bad"),
                                            const_cast<char*>("654321"), &retry),
              static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, 4u);
    // Unblocking sets a new user PIN and restores the tries, so the next login uses 654321.
    EXPECT_EQ(SKF_FN(m_lib, SKF_UnblockPIN)(m_app, const_cast<char*>("87654321"),
                                            const_cast<char*>("654321"), &retry),
              SAR_OK);
    EXPECT_EQ(verify(m_app, USER_TYPE, const_cast<char*>("654321"), &retry), SAR_OK);
    ASSERT_EQ(info(m_app, USER_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_EQ(left, 5u);
    // The user PIN is no longer the one the application started with, so it must not be reported
    // as the default.
    EXPECT_EQ(def, FALSE);
    EXPECT_EQ(verify(m_app, 7, const_cast<char*>("654321"), &retry),
              static_cast<ULONG>(SAR_USER_TYPE_INVALID));
}

TEST_F(SoftSkfToken, ChangePinChecksTheOldPin) {
    open("dev0", "app0", nullptr);
    auto change = SKF_FN(m_lib, SKF_ChangePIN);
    auto verify = SKF_FN(m_lib, SKF_VerifyPIN);
    ULONG retry = 0;
    // A wrong old PIN costs a try just like a failed login, so this call cannot be used to guess
    // without limit.
    EXPECT_EQ(
        change(m_app, USER_TYPE, const_cast<char*>("111111"), const_cast<char*>("222222"), &retry),
        static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, 4u);
    EXPECT_EQ(
        change(m_app, USER_TYPE, const_cast<char*>("123456"), const_cast<char*>("222222"), &retry),
        SAR_OK);
    // The change must have replaced the old PIN, not added a second one. This miss costs a try,
    // and the right PIN that follows still works.
    EXPECT_EQ(verify(m_app, USER_TYPE, const_cast<char*>("123456"), &retry),
              static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(verify(m_app, USER_TYPE, const_cast<char*>("222222"), &retry), SAR_OK);
}

TEST_F(SoftSkfToken, PrivateKeyUseNeedsLoginEvenWithAnEmptyUserPin) {
    open("dev0", "app0", "sm2");
    // 32 bytes make SKF_ECCSignData take the input as a finished digest; what matters in this test
    // is whether the call is allowed, not what it signs.
    BYTE e[32] = {1};
    ECCSIGNATUREBLOB sig;
    auto sign = SKF_FN(m_lib, SKF_ECCSignData);
    EXPECT_EQ(sign(m_cont, e, 32, &sig), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    login();
    EXPECT_EQ(sign(m_cont, e, 32, &sig), SAR_OK);
    // Clearing the secure state ends the login while the container stays open, so the same handle
    // works before and is refused after.
    EXPECT_EQ(SKF_FN(m_lib, SKF_ClearSecureState)(m_app), SAR_OK);
    EXPECT_EQ(sign(m_cont, e, 32, &sig), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));

    // Empty user PIN: verifying it is still a login, and a wrong PIN ends it.
    open("dev1", "open", "c0");
    EXPECT_EQ(sign(m_cont, e, 32, &sig), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    ULONG retry = 0;
    EXPECT_EQ(SKF_FN(m_lib, SKF_VerifyPIN)(m_app, USER_TYPE, const_cast<char*>(""), &retry),
              SAR_OK);
    EXPECT_EQ(sign(m_cont, e, 32, &sig), SAR_OK);
    EXPECT_EQ(SKF_FN(m_lib, SKF_VerifyPIN)(m_app, USER_TYPE, const_cast<char*>("x"), &retry),
              static_cast<ULONG>(SAR_PIN_INCORRECT));
    // This application allows more tries than app0: one miss leaves 9 here and 4 there. The wrong
    // PIN also ends the login that was in force, as the next signing call shows.
    EXPECT_EQ(retry, 9u);
    EXPECT_EQ(sign(m_cont, e, 32, &sig), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));

    // The empty PIN presented to an application whose PIN is set costs a try.
    open("dev0", "app0", "sm2");
    EXPECT_EQ(SKF_FN(m_lib, SKF_VerifyPIN)(m_app, USER_TYPE, const_cast<char*>(""), &retry),
              static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, 4u);
}

TEST_F(SoftSkfToken, CreateGenerateAndDeleteContainers) {
    open("dev0", "app0", nullptr);
    login();
    auto create = SKF_FN(m_lib, SKF_CreateContainer);
    HCONTAINER c = nullptr;
    // The names are strings and not literals because the call takes a mutable pointer. Length 0
    // and 65 fail on length, a slash or two dots on content, and sm2 exists already; 32 characters
    // are accepted further down.
    struct Case {
        std::string name;
        ULONG code;
    } bad[] = {{"", SAR_NAMELENERR},
               {std::string(65, 'a'), SAR_NAMELENERR},
               {"a/b", SAR_INVALIDPARAMERR},
               {"..", SAR_INVALIDPARAMERR},
               {"sm2", SAR_FILE_ALREADY_EXIST}};
    for (auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(create(m_app, &b.name[0], &c), b.code);
    }
    std::string name(32, 'N');
    // The new handle goes into m_cont because the publicKey helper reads from there.
    ASSERT_EQ(create(m_app, &name[0], &m_cont), SAR_OK);
    ECCPUBLICKEYBLOB blob;
    RSAPUBLICKEYBLOB rsa;
    EXPECT_EQ(SKF_FN(m_lib, SKF_GenECCKeyPair)(m_cont, 0x12345, &blob),
              static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
    ASSERT_EQ(SKF_FN(m_lib, SKF_GenECCKeyPair)(m_cont, SGD_SM2_1, &blob), SAR_OK);
    // The blob returned by the key generation must be byte for byte the one a later export gives,
    // so the new pair is the signing pair.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&blob), sizeof blob), publicKey(true));
    ULONG type = 0;
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(m_cont, &type), SAR_OK);
    EXPECT_EQ(type, 2u);
    // One key type per container; RSA sizes are 1024 and 2048.
    EXPECT_EQ(SKF_FN(m_lib, SKF_GenRSAKeyPair)(m_cont, 2048, &rsa),
              static_cast<ULONG>(SAR_KEYUSAGEERR));
    HCONTAINER r = nullptr;
    // The container above holds SM2 keys now and would be refused for its type, so the bad RSA
    // size needs a container without keys to show its own error.
    ASSERT_EQ(SKF_FN(m_lib, SKF_OpenContainer)(m_app, const_cast<char*>("empty"), &r), SAR_OK);
    EXPECT_EQ(SKF_FN(m_lib, SKF_GenRSAKeyPair)(r, 512, &rsa),
              static_cast<ULONG>(SAR_MODULUSLENERR));
    SKF_FN(m_lib, SKF_CloseContainer)(r);

    // The container is deleted while m_cont still refers to it. The open handle must become
    // invalid, and the list must be back to the four containers from before.
    EXPECT_EQ(SKF_FN(m_lib, SKF_DeleteContainer)(m_app, &name[0]), SAR_OK);
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(m_cont, &type),
              static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(list(SKF_FN(m_lib, SKF_EnumContainer), m_app),
              nameList({"sm2", "rsa", "rsa1k", "empty"}));
}

TEST_F(SoftSkfToken, ImportedCertificateIsExportedAsIs) {
    open("dev0", "app0", "rsa1k");
    login();
    HCONTAINER sm2 = nullptr;
    ASSERT_EQ(SKF_FN(m_lib, SKF_OpenContainer)(m_app, const_cast<char*>("sm2"), &sm2), SAR_OK);
    // exportCert reads from m_cont, so the SM2 container is swapped in for this one call and the
    // RSA container is back afterwards. The string der keeps the certificate after the other
    // handle is closed.
    std::swap(sm2, m_cont);
    std::string der = exportCert(false);
    std::swap(sm2, m_cont);
    SKF_FN(m_lib, SKF_CloseContainer)(sm2);
    auto import = SKF_FN(m_lib, SKF_ImportCertificate);
    // A well-formed DER structure that is not a certificate, so checking the outer encoding alone
    // would not be enough to refuse it.
    BYTE junk[4] = {0x30, 0x02, 0x05, 0x00};
    EXPECT_EQ(import(m_cont, TRUE, junk, sizeof junk), static_cast<ULONG>(SAR_INDATAERR));
    // An SM2 certificate goes into a container with an RSA key pair and is accepted: the import
    // keeps the bytes without matching them to the key. TRUE fills the signing place, and the
    // encryption place stays empty.
    ASSERT_EQ(
        import(m_cont, TRUE, reinterpret_cast<BYTE*>(&der[0]), static_cast<ULONG>(der.size())),
        SAR_OK);
    EXPECT_EQ(exportCert(true), der);
    EXPECT_EQ(exportCert(false), "");
}

// Forks a child that runs `body` with its own copy of the library state and
// returns the exit status it reports (0 when all its checks held).
template <class Body>
int inChild(Body body) {
    pid_t pid = fork();
    // _exit leaves at once, without the exit handlers and buffered output that the child inherited
    // from the test program. A child ended by a signal gives -1 below, which no check takes for
    // success.
    if (pid == 0) _exit(body() ? 0 : 1);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(SoftSkfToken, StateSurvivesTheProcessThatMadeIt) {
    int status = inChild([&] {
        DEVHANDLE d;
        HAPPLICATION a;
        HCONTAINER c;
        ULONG retry;
        ECCPUBLICKEYBLOB blob;
        // The chain stops at the first call that fails, which makes the child exit with 1. The
        // last step is a wrong PIN on purpose, so that a used-up try is among the things left
        // behind.
        return SKF_FN(m_lib, SKF_ConnectDev)(const_cast<char*>("dev0"), &d) == SAR_OK &&
               SKF_FN(m_lib, SKF_OpenApplication)(d, const_cast<char*>("app0"), &a) == SAR_OK &&
               SKF_FN(m_lib, SKF_VerifyPIN)(a, USER_TYPE, const_cast<char*>("123456"), &retry) ==
                   SAR_OK &&
               SKF_FN(m_lib, SKF_CreateContainer)(a, const_cast<char*>("child"), &c) == SAR_OK &&
               SKF_FN(m_lib, SKF_GenECCKeyPair)(c, SGD_SM2_1, &blob) == SAR_OK &&
               SKF_FN(m_lib, SKF_VerifyPIN)(a, USER_TYPE, const_cast<char*>("bad"), &retry) ==
                   SAR_PIN_INCORRECT;
    });
    ASSERT_EQ(status, 0);
    open("dev0", "app0", "child");
    ULONG type = 0, max = 0, left = 0;
    BOOL def;
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(m_cont, &type), SAR_OK);
    EXPECT_EQ(type, 2u);
    // The child's one miss has to be visible here as 4 tries left. If the counter lived in process
    // memory, restarting a program would give fresh tries.
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetPINInfo)(m_app, USER_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_EQ(left, 4u);
}

TEST_F(SoftSkfToken, TwoProcessesChangingTheTokenAtOnceLoseNothing) {
    const int perChild = 6;
    std::vector<pid_t> pids;
    // Both children are started before the parent waits for either, so their changes overlap. Each
    // connects and logs in for itself after the fork.
    for (char who : {'a', 'b'}) {
        pid_t pid = fork();
        if (pid == 0) {
            DEVHANDLE d;
            HAPPLICATION a;
            HCONTAINER c;
            ULONG retry;
            bool ok =
                SKF_FN(m_lib, SKF_ConnectDev)(const_cast<char*>("dev1"), &d) == SAR_OK &&
                SKF_FN(m_lib, SKF_OpenApplication)(d, const_cast<char*>("open"), &a) == SAR_OK &&
                SKF_FN(m_lib, SKF_VerifyPIN)(a, USER_TYPE, const_cast<char*>(""), &retry) == SAR_OK;
            for (int i = 0; ok && i < perChild; ++i) {
                // One child makes a0 to a5 and the other b0 to b5, so the names never clash and a
                // failed create can only come from the concurrent access.
                std::string name = std::string(1, who) + std::to_string(i);
                ok = SKF_FN(m_lib, SKF_CreateContainer)(a, &name[0], &c) == SAR_OK;
            }
            _exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    open("dev1", "open", nullptr);
    std::string names = list(SKF_FN(m_lib, SKF_EnumContainer), m_app);
    int count = 0;
    // Walks the double-zero list: every step jumps behind the next zero byte, and the empty name
    // at the end stops it. The container that was there before plus 2 * 6 new ones makes 13; a
    // smaller count means that one process overwrote the other's change to the list.
    for (size_t pos = 0; pos < names.size() && names[pos]; pos = names.find('\0', pos) + 1) ++count;
    EXPECT_EQ(count, 1 + 2 * perChild);
}

TEST_F(SoftSkfToken, InjectedFaultRemovedTokenAndDelay) {
    open("dev0", "app0", "sm2");
    ULONG type = 0;
    // The admin tool sets the fault from outside, and the library in this process must notice it
    // on its next call. The code given is the one the call then returns, here SAR_HASHOBJERR,
    // which this function would hardly give by itself.
    ASSERT_EQ(admin({"fault", "SKF_GetContainerType", "0x0A000013"}).status, 0);
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(m_cont, &type),
              static_cast<ULONG>(SAR_HASHOBJERR));
    ASSERT_EQ(admin({"fault", "SKF_GetContainerType", "off"}).status, 0);
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(m_cont, &type), SAR_OK);

    ASSERT_EQ(admin({"set", "removed", "on"}).status, 0);
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(m_cont, &type),
              static_cast<ULONG>(SAR_DEVICE_REMOVED));
    DEVHANDLE d = nullptr;
    EXPECT_EQ(SKF_FN(m_lib, SKF_ConnectDev)(const_cast<char*>("dev0"), &d),
              static_cast<ULONG>(SAR_DEVICE_REMOVED));
    ULONG state = 9;
    // Asking for the state of a removed device is no error: the call succeeds and the state says
    // absent. Once the token is back, the handle opened before the removal works again.
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetDevState)(const_cast<char*>("dev0"), &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
    ASSERT_EQ(admin({"set", "removed", "off"}).status, 0);
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(m_cont, &type), SAR_OK);

    // The delay is a behaviour of the token (a slow device), checked as a lower bound only.
    ASSERT_EQ(admin({"set", "delay-ms", "150"}).status, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SKF_FN(m_lib, SKF_GetContainerType)(m_cont, &type), SAR_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

// The fault actions act on the calling process, as a broken maker library
// does: each runs in a child that calls SKF_EnumDev with its standard output
// in a pipe; the parent sees how it ended and what it wrote.
TEST_F(SoftSkfToken, FaultActionsCrashAbortExitOrWriteToStandardOutput) {
    // A signal of 0 means that the child is expected to exit normally, and then exitStatus counts;
    // in the signal rows exitStatus is not looked at.
    struct Case {
        const char* action;
        int signal;      // the child ends by this signal, or
        int exitStatus;  // with this status (0: the call still succeeded)
        const char* written;
    } cases[] = {{"crash", SIGSEGV, -1, ""},
                 {"abort", SIGABRT, -1, ""},
                 {"exit", 0, 3, ""},
                 {"stdout", 0, 0, "softskf: SKF_EnumDev writes here\n"}};
    auto enumDev = SKF_FN(m_lib, SKF_EnumDev);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        ASSERT_EQ(admin({"fault", "SKF_EnumDev", c.action}).status, 0);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Descriptor 1 becomes the pipe, and both original ends are closed in the child.
            // Output is captured at descriptor level, so it does not matter how the library writes
            // it.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            ULONG size = 0;
            _exit(enumDev(TRUE, nullptr, &size) == SAR_OK ? 0 : 1);
        }
        // The parent has to give up its write end before reading: read reports the end of the data
        // only when the last write end is closed, and the loop below would otherwise wait forever.
        close(out[1]);
        std::string written;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) written.append(buf, n);
        close(out[0]);
        int st = 0;
        // Waiting comes after the pipe has been drained. A child blocked on a full pipe would
        // never end if the parent waited first.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        if (c.signal) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.signal) << st;
        } else {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.exitStatus) << st;
        }
        EXPECT_EQ(written, c.written);
    }
    // A code replaces an action, and off ends it: the call works in this process again.
    ASSERT_EQ(admin({"fault", "SKF_EnumDev", "hang"}).status, 0);
    EXPECT_NE(admin({"list"}).out.find("fault SKF_EnumDev hang"), std::string::npos);
    ASSERT_EQ(admin({"fault", "SKF_EnumDev", "0x0A000001"}).status, 0);
    ULONG size = 0;
    EXPECT_EQ(enumDev(TRUE, nullptr, &size), static_cast<ULONG>(SAR_FAIL));
    ASSERT_EQ(admin({"fault", "SKF_EnumDev", "off"}).status, 0);
    EXPECT_EQ(enumDev(TRUE, nullptr, &size), SAR_OK);
}

}  // namespace
}  // namespace softskf_test

namespace softskf_test {
namespace {

namespace fs = std::filesystem;

// What a process killed mid-write leaves behind, next to files that only look
// alike; the first call on the token removes the former and nothing else.
TEST_F(SoftSkfToken, FirstCallRemovesTemporaryFilesOfDeadWriters) {
    const std::string cont = dir() + "/devices/dev0/apps/app0/containers/rsa";
    // A leftover is a known file name followed by .tmp. and digits. The files to keep each miss
    // one part of that: no digits after the dot, a letter before the digit, or nothing in front of
    // .tmp.
    const std::vector<std::string> stale = {cont + "/sign.cer.tmp.4242",
                                            dir() + "/devices/index.tmp.1",
                                            dir() + "/devices/dev0/apps/app0/pins.tmp.77"};
    const std::vector<std::string> kept = {cont + "/sign.cer.tmp.", cont + "/notes.tmp.x1",
                                           dir() + "/devices/dev0/apps/app0/.tmp.5"};
    // Each stream is a temporary, so the file is written and closed at the end of its own
    // statement and is complete on disk before the token is called.
    for (const auto& f : stale) std::ofstream(f) << "partial";
    for (const auto& f : kept) std::ofstream(f) << "other";

    // This listing triggers the sweep. It must also return the usual two devices, although one of
    // the leftovers lies right beside the device index.
    EXPECT_EQ(devList(), nameList({"dev0", "dev1"}));
    for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;

    // The container it was written into still works.
    open("dev0", "app0", "rsa");
    EXPECT_FALSE(exportCert(true).empty());

    // softskf-admin sweeps too, on whatever command it runs.
    std::ofstream(cont + "/sign.key.tmp.99") << "partial";
    EXPECT_EQ(admin({"list"}).status, 0);
    EXPECT_FALSE(fs::exists(cont + "/sign.key.tmp.99"));
}

// What a crash during a request can leave, as softskf-admin list shows it: an
// empty container, a key pair without a certificate, and a container folder
// that a create or delete did not get to index.
TEST_F(SoftSkfToken, ListShowsWhatAnInterruptedRequestLeaves) {
    // The folder exists on disk but no index names it, which is the state between making the
    // folder and recording it.
    fs::create_directory(dir() + "/devices/dev0/apps/app0/containers/half");
    AdminResult list = admin({"list"});
    ASSERT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("container empty\n      empty: no key pair, no certificate\n"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("container rsa1k\n      sign: RSA 1024 key pair, no certificate\n"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("container half (not listed: an interrupted create or delete)\n"),
              std::string::npos)
        << list.out;
    // Deleting must work for a folder the index does not know, since this is how such a leftover
    // is cleared away.
    EXPECT_EQ(admin({"delete-container", "dev0/app0/half"}).status, 0);
    EXPECT_FALSE(fs::exists(dir() + "/devices/dev0/apps/app0/containers/half"));
}

// Handles closed at exit, after the library's own statics are gone (the
// service's sessions do this): the fault shows under the sanitizer builds.
TEST_F(SoftSkfToken, HandlesCanBeClosedFromExitHandlers) {
    // A separate program is needed because the exit handler has to be registered before the
    // library is first called, and in this process the library is already in use. The probe exits
    // with 3 when a close call fails, 4 when opening fails and 2 when it cannot start, so the
    // status tells the stage.
    std::string cmd = std::string(SOFTSKF_EXIT_PROBE) + " " + SOFTSKF_LIB + " dev0 app0 rsa";
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace softskf_test
