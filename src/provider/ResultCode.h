#pragma once
// What command handlers and providers return, and what a reply's "code"
// shows. Codes of the token layer (SAR_*, CK_RV) pass through unchanged.

// Success.
constexpr int kResultOk = 0;
// The operation failed, or the provider's type does not offer it.
constexpr int kResultFailed = -1;
// Not run, or nothing was done: a request member missing or of the wrong
// type, a provider id the session does not hold, no selected certificate.
constexpr int kResultNotRun = -2;
// Success of the certificate-information call, which answers in the crypto
// library's style (0 is its failure).
constexpr int kResultInfoOk = 1;
// The registry made a provider whose library opened no token.
constexpr int kRegistryInvalid = 2;
// The registry already had a provider of that name.
constexpr int kRegistryKnown = 6;
