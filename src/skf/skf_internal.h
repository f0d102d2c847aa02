#pragma once
// Helpers shared by the files of the SKF back end.
#include <string>

#include "skf/SKFAPI.h"

// Upper bounds of the lengths a token library reports, checked before
// anything is allocated or handed on; a length beyond them (or a length of
// zero where something must come back) is answered with SAR_FAIL.
constexpr ULONG kSkfMaxNameList = 64 * 1024;
constexpr ULONG kSkfMaxCertificate = 64 * 1024;
constexpr ULONG kSkfMaxSignature = 1024;  // RSA keys of up to 8,192 bits
constexpr ULONG kSkfMaxDigest = 64;       // the longest digest a token computes

// A digest handle of the token library, closed on every way out of the
// scope once DigestInit has opened it.
class SkfHashHandle {
public:
    explicit SkfHashHandle(PFN_SKF_CloseHandle close) : m_close(close) {}
    ~SkfHashHandle() {
        if (m_open) m_close(m_handle);
    }
    SkfHashHandle(const SkfHashHandle&) = delete;
    SkfHashHandle& operator=(const SkfHashHandle&) = delete;

    // Runs init(&handle) (the library's DigestInit) and returns its result.
    template <typename Init>
    ULONG open(Init init) {
        const ULONG rv = init(&m_handle);
        m_open = rv == SAR_OK;
        return rv;
    }
    HANDLE get() const { return m_handle; }

private:
    PFN_SKF_CloseHandle m_close;
    HANDLE m_handle = nullptr;
    bool m_open = false;
};

// True when a reported length is within 1..max.
inline bool skf_length_ok(ULONG len, ULONG max) { return len > 0 && len <= max; }

// r and s of the blob (each by the half rule) as 64 raw bytes r || s, or
// with der as the DER SM2 signature value. False when it cannot be encoded.
bool skf_encode_sm2_signature(const ECCSIGNATUREBLOB& sig, bool der, std::string& out);
