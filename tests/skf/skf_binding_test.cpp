// Loading an SKF library, choosing device, application and container, and
// the name lists, against the software token.
#include <gtest/gtest.h>

#include "skf_codes.h"
#include "softskf_fixture.h"

namespace {

using Names = std::vector<std::string>;

// With no library loaded, LoadLib and both Init calls return 0xFFFFFFFF, while getConnectType
// returns -2, which stays distinct from the -1 it gives for a container that is not there.
TEST(SkfLoad, UnloadableLibraryIsReportedEverywhere) {
    CSKFProvider p("/nonexistent/libnothing.so");
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.LoadLib("/nonexistent/libnothing.so"), 0xFFFFFFFFu);
    EXPECT_EQ(p.Init("", "", "", ""), 0xFFFFFFFFu);
    EXPECT_EQ(p.Init_SM3("", "", "", ""), 0xFFFFFFFFu);
    EXPECT_EQ(p.getConnectType("x"), -2);
    // Ends the capture, so it has to follow the calls whose messages are wanted; the text must
    // name the library that failed to load.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("libnothing.so"), std::string::npos) << err;
    EXPECT_EQ(p.SKF_ConnectDev, nullptr);
    Names devs;
    EXPECT_EQ(p.GetDevNameList(devs), SAR_FAIL);
}

class SkfBindingTest : public SoftSkfTest {};

// A library lacking some exports still loads: LoadLib returns 0 and leaves those entries null, so
// success alone does not make an entry callable.
TEST_F(SkfBindingTest, TableResolvesByNameAndKeepsMissingEntriesNull) {
    CSKFProvider full(SOFTSKF_LIB);
    ASSERT_EQ(full.LoadLib(SOFTSKF_LIB), 0u);
    EXPECT_NE(full.SKF_EnumDev, nullptr);
    EXPECT_NE(full.SKF_ECCSignDataEx, nullptr);
    EXPECT_NE(full.SKF_GenRandom, nullptr);
    EXPECT_EQ(full.SKF_Transmit, nullptr);  // the token does not export it

    CSKFProvider variant(SOFTSKF_NOENUMDEV_LIB);
    ASSERT_EQ(variant.LoadLib(SOFTSKF_NOENUMDEV_LIB), 0u);
    EXPECT_EQ(variant.SKF_EnumDev, nullptr);
    EXPECT_NE(variant.SKF_ConnectDev, nullptr);
}

// The lists are appended to, never cleared: "kept" stays in front of the two device names. A null
// handle gives SAR_FAIL and adds nothing.
TEST_F(SkfBindingTest, NameListsAppendInLibraryOrder) {
    Admin("add-device dev1");
    Container("c1", "", false);
    Container("c2", "", false);
    Container("c3", "", false);
    auto p = Provider();
    ASSERT_EQ(p->Init("", "", "", ""), 0u);
    Names devs{"kept"};
    EXPECT_EQ(p->GetDevNameList(devs), 0u);
    EXPECT_EQ(devs, (Names{"kept", "dev0", "dev1"}));
    Names conts;
    EXPECT_EQ(p->GetContainerNameList(p->GetAppHandle(), conts), 0u);
    EXPECT_EQ(conts, (Names{"c1", "c2", "c3"}));
    Names none;
    EXPECT_EQ(p->GetContainerNameList(nullptr, none), SAR_FAIL);
    EXPECT_EQ(p->GetAppNameList(nullptr, none), SAR_FAIL);
    EXPECT_TRUE(none.empty());
}

// Without SKF_EnumDev there is no list to take a first device from, so the empty name itself goes
// to the connect call and the token's refusal comes back as the result of Init.
TEST_F(SkfBindingTest, WithoutEnumDevInitConnectsWithTheEmptyName) {
    Container("c1", "sm2", true);
    auto p = Provider(SOFTSKF_NOENUMDEV_LIB);
    Names devs;
    EXPECT_EQ(p->Init("", "", "", ""), kSarDeviceRemoved);  // the token knows no device ""
    EXPECT_EQ(p->GetDevNameList(devs), SAR_FAIL);
    EXPECT_TRUE(devs.empty());
    EXPECT_EQ(p->Init("dev0", "", "", ""), 0u);  // a named device still works
}

// Here enumeration succeeds with an empty list, so GetDevNameList returns 0 and no names, unlike
// the SAR_FAIL of a library without SKF_EnumDev. Init still fails with the connect code and leaves
// no application open.
TEST_F(SkfBindingTest, RemovedTokenGivesTheConnectCode) {
    Container("c1", "sm2", true);
    Admin("set removed on");
    auto p = Provider();
    EXPECT_EQ(p->Init("", "", "", ""), kSarDeviceRemoved);
    EXPECT_EQ(p->GetAppHandle(), nullptr);
    Names devs;
    EXPECT_EQ(p->GetDevNameList(devs), 0u);
    EXPECT_TRUE(devs.empty());
    std::string cert = "unchanged";
    EXPECT_EQ(p->ExportCert(cert, true), SAR_FAIL);
    EXPECT_EQ(cert, "unchanged");
}

// The container is already open when the token goes away, so calls get as far as the token and
// return its code, not the SAR_FAIL that means nothing is open.
TEST_F(SkfBindingTest, TokenRemovedAfterInitFailsEveryCallWithItsCode) {
    Container("c1", "sm2", true);
    auto p = Provider();
    ASSERT_EQ(p->Init_SM3("", "", "", ""), 0u);
    Admin("set removed on");
    std::string cert, sig;
    EXPECT_EQ(p->ExportCert(cert, true), kSarDeviceRemoved);
    EXPECT_EQ(p->Sign(sig, std::string(32, 'x'), false), kSarDeviceRemoved);
    EXPECT_TRUE(sig.empty());
    EXPECT_EQ(p->UnInit(), 0u);  // the close calls still work
}

// Init prefers an RSA container, but with none present the search ends on the SM2 one, leaves it
// open and returns 0.
TEST_F(SkfBindingTest, InitKeepsTheOnlyEccContainerAfterSearching) {
    Container("sm2", "sm2", true);
    auto p = Provider();
    EXPECT_EQ(p->Init("", "", "", ""), 0u);
    std::string cert;
    EXPECT_EQ(p->ExportCert(cert, true), 0u);
    EXPECT_EQ(cert, TokenCert("sm2"));
}

// Which container each way of binding leaves open.
struct ChoiceCase {
    const char* label;
    bool sm3;
    // Empty starts a search; otherwise this container is tried first and the search runs only if
    // its key type does not suit.
    const char* name;
    const char* opened;  // container whose certificate exports afterwards
};

// Each key type has one container with a certificate and one without, so a search that looked at
// the type alone could stop at a container from which nothing exports.
TEST_F(SkfBindingTest, ContainerChoice) {
    Container("rsa-nocert", "rsa1024", false);
    Container("rsa-cert", "rsa1024", true);
    Container("sm2-nocert", "sm2", false);
    Container("sm2-cert", "sm2", true);
    const ChoiceCase cases[] = {
        {"Init searches past an RSA container without certificate", false, "", "rsa-cert"},
        {"Init_SM3 searches past RSA containers", true, "", "sm2-cert"},
        {"Init_SM3 given an RSA container searches for SM2", true, "rsa-cert", "sm2-cert"},
        {"Init given an SM2 container searches for RSA", false, "sm2-cert", "rsa-cert"},
        {"Init given an RSA container keeps it", false, "rsa-cert", "rsa-cert"},
        {"Init_SM3 given an SM2 container keeps it", true, "sm2-cert", "sm2-cert"},
    };
    // One provider serves all cases, so every Init must also let go of the container the previous
    // case left open. From the first case to the second, the open container has to change from
    // rsa-cert to sm2-cert.
    auto p = Provider();
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ULONG rv = c.sm3 ? p->Init_SM3("", "", c.name, "") : p->Init("", "", c.name, "");
        // The result is 0 whichever container was chosen; only the exported certificate tells them
        // apart.
        EXPECT_EQ(rv, 0u);
        std::string cert;
        EXPECT_EQ(p->ExportCert(cert, true), 0u);
        EXPECT_EQ(cert, TokenCert(c.opened));
    }
}

// Init_SM3 wants an SM2 key with a certificate: "a" has the wrong key and "b" no certificate. It
// still returns 0, so success does not promise that a certificate can be exported.
TEST_F(SkfBindingTest, NoQualifyingContainerLeavesTheLastOpen) {
    Container("a", "rsa1024", true);
    Container("b", "sm2", false);
    auto p = Provider();
    EXPECT_EQ(p->Init_SM3("", "", "", ""), 0u);
    std::string cert = "unchanged";
    EXPECT_EQ(p->ExportCert(cert, true), kSarCertNotFound);  // "b" is open
    EXPECT_EQ(cert, "unchanged");
    EXPECT_EQ(p->getConnectType("b"), 2);
}

// Container "a" would satisfy a search by Init, so the SAR_FAIL from ExportCert proves that none
// ran. A missing name is an error, whereas a container of the wrong type starts a search. The
// application stays open either way.
TEST_F(SkfBindingTest, MissingNamedContainerReturnsTheOpenCodeWithoutSearching) {
    Container("a", "rsa1024", true);
    auto p = Provider();
    EXPECT_EQ(p->Init("", "", "nosuch", ""), kSarFileNotExist);
    std::string cert;
    EXPECT_EQ(p->ExportCert(cert, true), SAR_FAIL);  // nothing open, no search ran
    EXPECT_NE(p->GetAppHandle(), nullptr);
}

// No Init comes first: getConnectType opens the device and application itself. It answers 1 for
// RSA, 2 for SM2, 0 for a container without keys and -1 when the container cannot be opened.
TEST_F(SkfBindingTest, GetConnectTypeReportsTypesAndKeepsTheSession) {
    Container("rsa", "rsa1024", false);
    Container("sm2", "sm2", false);
    Container("empty", "", false);
    auto p = Provider();
    EXPECT_EQ(p->getConnectType("rsa"), 1);
    EXPECT_EQ(p->getConnectType("sm2"), 2);
    EXPECT_EQ(p->getConnectType("empty"), 0);
    EXPECT_EQ(p->getConnectType("nosuch"), -1);
    EXPECT_NE(p->GetAppHandle(), nullptr);  // first device and application stay open
    Names conts;
    EXPECT_EQ(p->GetContainerNameList(p->GetAppHandle(), conts), 0u);
    EXPECT_EQ(conts.size(), 3u);
}

TEST_F(SkfBindingTest, SecondInitClosesWhatTheFirstOpened) {
    Container("c", "sm2", true);
    auto p = Provider();
    ASSERT_EQ(p->Init_SM3("", "", "", ""), 0u);
    HAPPLICATION first = p->GetAppHandle();
    ASSERT_EQ(p->Init_SM3("", "", "", ""), 0u);
    ASSERT_NE(p->GetAppHandle(), nullptr);
    // The token may hand out the same handle value again, and then the old handle cannot be told
    // from the new one, so the check runs only when they differ.
    if (first != p->GetAppHandle()) {
        // The token refuses the handle the first Init opened: it was closed.
        ULONG len = 0;
        // Calls the library entry directly, because the provider's own methods would not show
        // whether the token still accepts the old handle.
        EXPECT_EQ(p->SKF_EnumContainer(first, nullptr, &len), kSarInvalidHandle);
    }
    EXPECT_EQ(p->UnInit(), 0u);
    EXPECT_EQ(p->GetAppHandle(), nullptr);
    EXPECT_EQ(p->UnInit(), 0u);  // nothing open: 0
}

}  // namespace
