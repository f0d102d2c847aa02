#include "protocol/WireCodes.h"

namespace WireCodes {
namespace {
// The token's result as the page sees it: 0, or the token's code unchanged.
int TokenCode(const TokenResult& rv) { return rv.ok() ? kOk : static_cast<int>(rv.code); }

// genCSR and impCert pass an SKF token's code on; on PKCS#11 a failure is
// "not done".
int TokenCodeOnSkf(const ProviderResult& r) {
    return r.family == kTokenSkf ? TokenCode(r.token) : kNotRun;
}

// The result of a command whose failures pages tell apart by a number of
// its own (getCertInfo 0, verify 3, encrypt 4, decrypt 5).
int OwnFailure(const ProviderResult& r, int failure) {
    switch (r.outcome) {
        case Outcome::Done: return kOk;
        case Outcome::NotRun:
        case Outcome::NoProvider: return kNotRun;
        case Outcome::Refused: return kFailed;
        default: return failure;
    }
}
}  // namespace

int Code(Command command, const ProviderResult& r) {
    switch (command) {
        case Command::GetProvider:
            switch (r.outcome) {
                case Outcome::Done: return kOk;
                case Outcome::AlreadyLoaded: return 6;
                case Outcome::NotLoaded: return 2;
                case Outcome::Removed: return TokenCode(r.token);
                default: return kNotRun;
            }
        case Command::GetCertInfo:
            // In the crypto library's style: 1 read, 0 not.
            return r.outcome == Outcome::Done ? 1 : OwnFailure(r, 0);
        case Command::Verify:
            if (r.outcome == Outcome::NotOffered) return kNotRun;  // a form this key cannot verify
            return OwnFailure(r, 3);
        case Command::Encrypt: return OwnFailure(r, 4);
        case Command::Decrypt: return OwnFailure(r, 5);
        case Command::GetKeyCount:
            // Its default is -1: a request it cannot run, or a provider without devices to count.
            if (r.outcome == Outcome::Done || r.outcome == Outcome::TokenFailed)
                return TokenCode(r.token);
            return kFailed;
        case Command::SelectKey: return kFailed;
        case Command::GetDevInfo:
            // Nothing asked for: 0. A provider number the session does not hold: -2.
            if (r.outcome == Outcome::NotRun || r.outcome == Outcome::Done) return kOk;
            return r.outcome == Outcome::NoProvider ? kNotRun : kFailed;
        default: break;
    }
    switch (r.outcome) {
        case Outcome::Done: return kOk;
        case Outcome::NotRun:
        case Outcome::NoProvider: return kNotRun;
        case Outcome::Refused:
        case Outcome::Failed: return kFailed;
        case Outcome::NotOffered:
            // A digest or form this key cannot sign is a request not run;
            // an operation the family does not offer is -1.
            return command == Command::SignDigest ? kNotRun : kFailed;
        case Outcome::TokenFailed:
            if (command == Command::GenCSR || command == Command::ImpCert) return TokenCodeOnSkf(r);
            return command == Command::Sign || command == Command::SignDigest ? kFailed
                                                                              : TokenCode(r.token);
        case Outcome::LoginFailed:
            if (command == Command::ImpCert) return TokenCodeOnSkf(r);
            return TokenCode(r.token);
        case Outcome::NothingListed:
            // SKF: the token's last code (often 0); PKCS#11: not done.
            return r.family == kTokenSkf ? TokenCode(r.token) : kNotRun;
        case Outcome::Removed: return TokenCode(r.token);
        default: return kNotRun;
    }
}

int Verified(const ProviderResult& result) { return result.done() ? 1 : 0; }
}  // namespace WireCodes
