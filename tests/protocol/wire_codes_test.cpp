// The numbers each command answers for each outcome. The expected numbers
// are the pages' (the reply tables of the provider and certificate commands
// and the provider's result rules), written out here, not taken from the code.
#include <gtest/gtest.h>

#include "protocol/WireCodes.h"

namespace {
using WireCodes::Command;

// Token codes as GM/T 0016 and PKCS #11 define them.
constexpr uint32_t kSarFail = 0x0A000001;
// Where a command passes an SKF code on, the page gets it as a plain positive number: 0x0A000023
// is 167772195, which fits an int.
constexpr uint32_t kSarDeviceRemoved = 0x0A000023;
// Reaches the page from both setPin and impCert, unlike its PKCS#11 counterpart, which impCert
// turns into -2.
constexpr uint32_t kSarPinIncorrect = 0x0A000024;
constexpr uint32_t kSarNotLoggedIn = 0x0A00002D;
// No row passes this code on. The decrypt row that uses it does expect 5, but that 5 is the
// command's own number: decrypt also answers 5 for the code 0x101.
constexpr uint32_t kCkrGeneralError = 0x05;
// 160 in decimal, as the setPin row expects it.
constexpr uint32_t kCkrPinIncorrect = 0xA0;
// 257 in decimal. genCSR, sign and signDigest pass it on when no PIN was typed; decrypt replaces
// it with 5.
constexpr uint32_t kCkrNotLoggedIn = 0x101;

// The family column holds one of these two or 0. Zero stands in rows where the command and the
// outcome settle the number by themselves, such as a refusal by the person or a pid that is not
// held.
constexpr int kSkf = kTokenSkf;
constexpr int kP11 = kTokenPkcs11;

// For a plain failure of the token. Rows about a login or a removed token build their result in
// place, because they need another status than Failed.
TokenResult failed(uint32_t code) { return TokenResult::Of(TokenStatus::Failed, code); }

// One row of the table: the first four fields are the input, code is the expected answer. Rows
// fill the fields by position, so a change of order here has to be made in every row too.
struct Case {
    Command command;
    int family;
    // The outcome alone does not give the number. NotOffered is -1 for expCert but -2 for
    // signDigest and verify; NotRun is -2 for many commands, yet -1 for getKeyCount and 0 for
    // getDevInfo.
    Outcome outcome;
    // Left empty where the token said nothing. It matters even then: getCertList on SKF with
    // nothing listed answers 0 for an empty result and 0x0A000001 when the listing failed with
    // that code.
    TokenResult token;
    // Signed, since the commands' own numbers such as -1 and -2 share this field with the token
    // codes.
    int code;
    // Used in the failure message alone, to tell apart rows with the same command.
    const char* what;
};

// Rows are independent, so their order is free. A command whose number depends on the family needs
// a row for each: a token failure in genCSR is 0x0A000001 on SKF and -2 on PKCS#11. A token
// failure and a failed login need separate rows as well: sign answers -1 for the first but passes
// the login's code on, such as 257. Where both families give the same number, as 4 for encrypt,
// the pair of rows shows that the family is ignored.
const Case kCases[] = {
    // getProvider: the registry's results, and a token pulled out.
    {Command::GetProvider, kSkf, Outcome::Done, {}, 0, "loaded"},
    {Command::GetProvider, kSkf, Outcome::AlreadyLoaded, {}, 6, "already registered"},
    {Command::GetProvider, kP11, Outcome::NotLoaded, {}, 2, "cannot be loaded"},
    {Command::GetProvider, 0, Outcome::NotRun, {}, -2, "type as a text"},
    {Command::GetProvider, kSkf, Outcome::Removed,
     TokenResult::Of(TokenStatus::Removed, kSarDeviceRemoved), 0x0A000023, "token pulled out"},

    // genCSR: an SKF failure is its code; PKCS#11 answers -2 unless CKR_OK.
    {Command::GenCSR, kSkf, Outcome::Done, {}, 0, "request made"},
    {Command::GenCSR, kSkf, Outcome::TokenFailed, failed(kSarFail), 0x0A000001, "SKF failure"},
    {Command::GenCSR, kP11, Outcome::TokenFailed, failed(kCkrGeneralError), -2, "PKCS#11 failure"},
    {Command::GenCSR, kSkf, Outcome::LoginFailed,
     TokenResult::Of(TokenStatus::NotLoggedIn, kSarNotLoggedIn), 0x0A00002D, "SKF no PIN typed"},
    {Command::GenCSR, kP11, Outcome::LoginFailed,
     TokenResult::Of(TokenStatus::NotLoggedIn, kCkrNotLoggedIn), 257, "PKCS#11 no PIN typed"},
    {Command::GenCSR, 0, Outcome::Refused, {}, -1, "person said no"},
    {Command::GenCSR, 0, Outcome::NotRun, {}, -2, "no csrinfo"},

    // impCert: the same split by family, a login's failure included.
    {Command::ImpCert, kSkf, Outcome::Done, {}, 0, "imported"},
    {Command::ImpCert, kSkf, Outcome::TokenFailed, failed(kSarFail), 0x0A000001, "SKF failure"},
    {Command::ImpCert, kP11, Outcome::TokenFailed, failed(kCkrGeneralError), -2, "PKCS#11"},
    {Command::ImpCert, kSkf, Outcome::LoginFailed,
     TokenResult::Of(TokenStatus::PinIncorrect, kSarPinIncorrect), 0x0A000024, "SKF wrong PIN"},
    {Command::ImpCert, kP11, Outcome::LoginFailed,
     TokenResult::Of(TokenStatus::PinIncorrect, kCkrPinIncorrect), -2, "PKCS#11 wrong PIN"},
    {Command::ImpCert, kSkf, Outcome::NotRun, {}, -2, "two parts"},
    {Command::ImpCert, 0, Outcome::Refused, {}, -1, "person said no"},

    // expCert and deleteCert: operations a family does not offer are -1.
    {Command::ExpCert, kSkf, Outcome::NotOffered, {}, -1, "export on SKF"},
    {Command::ExpCert, kP11, Outcome::Done, {}, 0, "exported"},
    {Command::ExpCert, kP11, Outcome::NotRun, {}, -2, "index out of range"},
    {Command::DeleteCert, kSkf, Outcome::NotOffered, {}, -1, "delete on SKF"},
    {Command::DeleteCert, kP11, Outcome::NotOffered, {}, -1, "delete on PKCS#11"},
    {Command::DeleteCert, 0, Outcome::NotRun, {}, -2, "no certid"},

    // getCertList: nothing listed is the last SKF code (often 0), -2 on PKCS#11.
    {Command::GetCertList, kSkf, Outcome::Done, {}, 0, "listed"},
    {Command::GetCertList, kSkf, Outcome::NothingListed, {}, 0, "SKF nothing matched"},
    {Command::GetCertList, kSkf, Outcome::NothingListed, failed(kSarFail), 0x0A000001,
     "SKF listing failed"},
    {Command::GetCertList, kP11, Outcome::NothingListed, {}, -2, "PKCS#11 nothing matched"},
    {Command::GetCertList, 0, Outcome::Refused, {}, -1, "person said no"},

    {Command::SelectCert, kSkf, Outcome::Done, {}, 0, "selected"},
    {Command::SelectCert, kP11, Outcome::NotRun, {}, -2, "nothing to select"},

    // getKeyCount defaults to -1; selectKey is always -1.
    {Command::GetKeyCount, kSkf, Outcome::Done, {}, 0, "devices listed"},
    {Command::GetKeyCount, kSkf, Outcome::TokenFailed, failed(kSarFail), 0x0A000001, "SKF code"},
    {Command::GetKeyCount, kP11, Outcome::NotOffered, {}, -1, "PKCS#11"},
    {Command::GetKeyCount, 0, Outcome::NotRun, {}, -1, "type missing"},
    {Command::GetKeyCount, 0, Outcome::NoProvider, {}, -1, "pid not held"},
    {Command::SelectKey, 0, Outcome::NotOffered, {}, -1, "selectKey"},

    // get_dev_info's "dev".
    {Command::GetDevInfo, kSkf, Outcome::Done, {}, 0, "opened"},
    {Command::GetDevInfo, kP11, Outcome::NotOffered, {}, -1, "type 4"},
    {Command::GetDevInfo, kSkf, Outcome::Failed, {}, -1, "cannot open"},
    {Command::GetDevInfo, 0, Outcome::NotRun, {}, 0, "no pid"},
    {Command::GetDevInfo, 0, Outcome::NoProvider, {}, -2, "pid not held"},

    // getCertInfo answers 1 for read, 0 for not read.
    {Command::GetCertInfo, kSkf, Outcome::Done, {}, 1, "read"},
    {Command::GetCertInfo, kSkf, Outcome::Failed, {}, 0, "not read"},
    {Command::GetCertInfo, 0, Outcome::NotRun, {}, -2, "nothing selected"},
    {Command::GetCertInfo, 0, Outcome::Refused, {}, -1, "person said no"},

    // sign: the token's refusal is -1; a failed login passes its code on.
    {Command::Sign, kSkf, Outcome::Done, {}, 0, "signed"},
    {Command::Sign, kSkf, Outcome::TokenFailed, failed(kSarFail), -1, "SKF refused"},
    {Command::Sign, kP11, Outcome::TokenFailed, failed(kCkrGeneralError), -1, "PKCS#11 refused"},
    {Command::Sign, kSkf, Outcome::Failed, {}, -1, "unbound or does not verify"},
    {Command::Sign, 0, Outcome::NotRun, {}, -2, "empty data"},
    {Command::Sign, kSkf, Outcome::LoginFailed,
     TokenResult::Of(TokenStatus::NotLoggedIn, kSarNotLoggedIn), 0x0A00002D, "SKF no PIN"},
    {Command::Sign, kP11, Outcome::LoginFailed,
     TokenResult::Of(TokenStatus::NotLoggedIn, kCkrNotLoggedIn), 257, "PKCS#11 no PIN"},

    // signDigest: a digest or form the key cannot sign is -2.
    {Command::SignDigest, kSkf, Outcome::Done, {}, 0, "signed"},
    {Command::SignDigest, kSkf, Outcome::NotOffered, {}, -2, "raw with SM2"},
    {Command::SignDigest, kP11, Outcome::TokenFailed, failed(kCkrGeneralError), -1, "refused"},
    {Command::SignDigest, kSkf, Outcome::Failed, {}, -1, "does not verify"},
    {Command::SignDigest, kP11, Outcome::LoginFailed,
     TokenResult::Of(TokenStatus::NotLoggedIn, kCkrNotLoggedIn), 257, "no PIN"},

    {Command::Verify, kSkf, Outcome::Done, {}, 0, "valid"},
    {Command::Verify, kSkf, Outcome::NotVerified, {}, 3, "not valid"},
    {Command::Verify, kSkf, Outcome::NotOffered, {}, -2, "bare SM2 by digest"},
    {Command::Verify, 0, Outcome::NotRun, {}, -2, "nothing selected"},

    // encrypt 4, decrypt 5, whatever the token said.
    {Command::Encrypt, kP11, Outcome::Done, {}, 0, "encrypted"},
    {Command::Encrypt, kSkf, Outcome::TokenFailed, TokenResult::Of(TokenStatus::NotSupported, 0), 4,
     "SKF"},
    {Command::Encrypt, kP11, Outcome::TokenFailed, failed(kCkrGeneralError), 4, "PKCS#11"},
    {Command::Encrypt, 0, Outcome::NotRun, {}, -2, "nothing selected"},
    {Command::Decrypt, kP11, Outcome::Done, {}, 0, "decrypted"},
    {Command::Decrypt, kP11, Outcome::TokenFailed, failed(kCkrGeneralError), 5, "token failed"},
    {Command::Decrypt, kP11, Outcome::LoginFailed,
     TokenResult::Of(TokenStatus::NotLoggedIn, kCkrNotLoggedIn), 5, "no PIN"},
    {Command::Decrypt, 0, Outcome::Refused, {}, -1, "person said no"},
    {Command::Decrypt, 0, Outcome::NotRun, {}, -2, "nothing selected"},

    // setPin: the token's code for a wrong PIN.
    {Command::SetPin, kSkf, Outcome::Done, {}, 0, "logged in"},
    {Command::SetPin, kSkf, Outcome::LoginFailed,
     TokenResult::Of(TokenStatus::PinIncorrect, kSarPinIncorrect), 0x0A000024, "SKF wrong PIN"},
    {Command::SetPin, kP11, Outcome::LoginFailed,
     TokenResult::Of(TokenStatus::PinIncorrect, kCkrPinIncorrect), 160, "PKCS#11 wrong PIN"},
    {Command::SetPin, 0, Outcome::Refused, {}, -1, "person said no"},
    {Command::SetPin, 0, Outcome::NotRun, {}, -2, "nothing selected"},
};
}  // namespace

// Works on values alone: a row's outcome, family and token result are packed into a
// ProviderResult, and Code turns that and the command into the number. No provider is loaded and
// no token is needed.
TEST(WireCodes, EachCommandAnswersItsOutcomesAsPagesExpect) {
    // A wrong row does not stop the loop, so one run lists all the numbers that a change has
    // moved.
    for (const Case& c : kCases)
        EXPECT_EQ(WireCodes::Code(c.command, ProviderResult::Of(c.outcome, c.family, c.token)),
                  c.code)
            << "command " << static_cast<int>(c.command) << ": " << c.what;
}

// The member runs against the sense of the reply's code, so the two must not be mixed up: a valid
// signature has code 0 and member 1, an invalid one code 3 and member 0.
TEST(WireCodes, VerifyMemberIsOneOnlyForAVerifiedSignature) {
    // Built from the outcome alone, as neither family nor token result plays a part in these
    // checks.
    EXPECT_EQ(WireCodes::Verified(ProviderResult::Of(Outcome::Done)), 1);
    EXPECT_EQ(WireCodes::Verified(ProviderResult::Of(Outcome::NotVerified)), 0);
    // A check that could not be made also gives 0, so this member does not separate it from a bad
    // signature; the code does, with -2 against 3.
    EXPECT_EQ(WireCodes::Verified(ProviderResult::Of(Outcome::NotOffered)), 0);
    EXPECT_EQ(WireCodes::Verified(ProviderResult::Of(Outcome::NotRun)), 0);
}
