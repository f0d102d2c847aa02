// SM3 and SM2: ours against OpenSSL 3's own and libgcrypt's, side by side in
// one run. The table at the end gives the time of each and the speed ratio
// of ours to each peer (above 1: ours is faster), from the medians when the
// run has --benchmark_repetitions.
// Our functions take EC_KEY, deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sm/sm2.h"
#include "sm/sm2_key.h"
#include "sm/sm3.h"

#ifdef SM_BENCH_GCRYPT
#include <gcrypt.h>
#endif

namespace {

// The decryption benchmarks compare the recovered length with a literal 32, so a change of this
// size must be made there too.
const std::vector<unsigned char> kMessage(32, 0x42);

// One SM2 key known to both sides.
struct Keys {
    // Generated by the member initializer, before the constructor body takes the key apart to
    // build `ours`.
    EVP_PKEY* theirs = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    EC_KEY* ours = nullptr;
    Keys() {
        // An uncompressed point is 65 bytes: the marker 0x04, then x and y of 32 bytes each, hence
        // the offsets 1 and 33 below.
        unsigned char pt[65];
        size_t len = 0;
        BIGNUM* d = nullptr;
        EVP_PKEY_get_octet_string_param(theirs, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
        // `d` goes in as null, so OpenSSL allocates the number and it has to be freed here. It is
        // the private scalar, so BN_clear_free wipes it as well.
        EVP_PKEY_get_bn_param(theirs, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        BIGNUM* x = BN_bin2bn(pt + 1, 32, nullptr);
        BIGNUM* y = BN_bin2bn(pt + 33, 32, nullptr);
        ours = EC_KEY_from_BN(x, y, d);
        BN_free(x);
        BN_free(y);
        BN_clear_free(d);
    }
    ~Keys() {
        EVP_PKEY_free(theirs);
        EC_KEY_free(ours);
    }
};
// The key pair is generated on the first call, not before main, and every later call returns the
// same one, so a signature made in one benchmark verifies in another.
Keys& keys() {
    static Keys k;
    return k;
}

// Both SM3 implementations go through this same EVP sequence, so the difference between them comes
// from `md` alone. The context is allocated once, and each Init starts it afresh.
void hash_with(benchmark::State& state, const EVP_MD* md) {
    std::vector<unsigned char> data(size_t(state.range(0)), 0x61);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    // Lets the library print a throughput: 1000 iterations of 1024 bytes count as 1,024,000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void SM3_ours(benchmark::State& state) { hash_with(state, sm::EVP_sm3()); }
void SM3_openssl(benchmark::State& state) {
    // Fetched once, outside the timed loop. In OpenSSL 3, passing EVP_sm3() instead would make the
    // library look the algorithm up at each Init.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    hash_with(state, md);
    EVP_MD_free(md);
}
// 64 bytes is exactly one SM3 block, so padding forces a second and weighs heavily; at 1 MiB it
// hardly counts. The size becomes part of the run's name, as in SM3_ours/64, and pairs the rows in
// the final table.
BENCHMARK(SM3_ours)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(SM3_openssl)->Arg(64)->Arg(1024)->Arg(1 << 20);

// Both sides compute Z with the default identity and e = SM3(Z || M).
void SM2_sign_ours(benchmark::State& state) {
    EC_SM2_SIG* sig = EC_SM2_SIG_new();
    for (auto _ : state)
        benchmark::DoNotOptimize(EC_SM2_sign(keys().ours, nullptr, kMessage.data(), kMessage.size(),
                                             sig, sm::EVP_sm3()));
    EC_SM2_SIG_free(sig);
}

// The identity enters Z, the first thing hashed, so it is set on the key context before the Init
// call. A context attached with EVP_MD_CTX_set_pkey_ctx is not owned by `m`; it is handed back
// through `p` for the caller to free.
bool openssl_digest_init(EVP_MD_CTX* m, EVP_PKEY_CTX** p, bool sign) {
    *p = EVP_PKEY_CTX_new_from_pkey(nullptr, keys().theirs, nullptr);
    EVP_PKEY_CTX_set1_id(*p, SM2_DEFAULT_ID, 16);
    EVP_MD_CTX_set_pkey_ctx(m, *p);
    return sign ? EVP_DigestSignInit(m, nullptr, EVP_sm3(), nullptr, keys().theirs) == 1
                : EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, keys().theirs) == 1;
}

void SM2_sign_openssl(benchmark::State& state) {
    // Room for the longest DER signature: two integers of at most 33 bytes with 2-byte headers,
    // plus a 2-byte header, make 72.
    unsigned char sig[80];
    for (auto _ : state) {
        EVP_MD_CTX* m = EVP_MD_CTX_new();
        EVP_PKEY_CTX* p = nullptr;
        // Capacity on entry and signature length on return, so it is set again for each signature.
        size_t len = sizeof sig;
        openssl_digest_init(m, &p, true);
        benchmark::DoNotOptimize(EVP_DigestSign(m, sig, &len, kMessage.data(), kMessage.size()));
        // `m` still refers to `p`, so it is released first.
        EVP_MD_CTX_free(m);
        EVP_PKEY_CTX_free(p);
    }
}

// One signature made by our code serves both verify benchmarks, so the OpenSSL one also shows that
// the two agree on Z, e and the encoding. With a null `der`, i2d allocates the buffer, which is
// copied into the vector and then freed.
std::vector<unsigned char> der_signature() {
    EC_SM2_SIG* sig = EC_SM2_SIG_new();
    EC_SM2_sign(keys().ours, nullptr, kMessage.data(), kMessage.size(), sig, sm::EVP_sm3());
    unsigned char* der = nullptr;
    int len = i2d_EC_SM2_SIG(sig, &der);
    std::vector<unsigned char> out(der, der + len);
    OPENSSL_free(der);
    EC_SM2_SIG_free(sig);
    return out;
}

void SM2_verify_ours(benchmark::State& state) {
    const auto der = der_signature();
    // d2i advances the pointer it is given, so it gets a copy of the start address.
    const unsigned char* p = der.data();
    // Decoded once before timing. OpenSSL's verify takes the DER bytes, so its time includes
    // decoding them on each pass.
    EC_SM2_SIG* sig = d2i_EC_SM2_SIG(nullptr, &p, long(der.size()));
    for (auto _ : state)
        if (EC_SM2_verify(keys().ours, nullptr, kMessage.data(), kMessage.size(), sig,
                          sm::EVP_sm3()) != 1)
            state.SkipWithError("verification failed");
    EC_SM2_SIG_free(sig);
}

void SM2_verify_openssl(benchmark::State& state) {
    const auto der = der_signature();
    for (auto _ : state) {
        EVP_MD_CTX* m = EVP_MD_CTX_new();
        EVP_PKEY_CTX* p = nullptr;
        openssl_digest_init(m, &p, false);
        if (EVP_DigestVerify(m, der.data(), der.size(), kMessage.data(), kMessage.size()) != 1)
            state.SkipWithError("verification failed");
        EVP_MD_CTX_free(m);
        EVP_PKEY_CTX_free(p);
    }
}
// main finds a peer by swapping the _ours suffix for _openssl or _gcrypt, so the rest of the name
// must be identical within a group. A mismatch shows as 0 in the table.
BENCHMARK(SM2_sign_ours);
BENCHMARK(SM2_sign_openssl);
BENCHMARK(SM2_verify_ours);
BENCHMARK(SM2_verify_openssl);

void SM2_encrypt_ours(benchmark::State& state) {
    // SM2 adds a curve point (64 bytes) and a 32-byte digest to the message: 128 bytes for this
    // one, which leaves room for the encoding.
    unsigned char out[256];
    for (auto _ : state)
        benchmark::DoNotOptimize(
            EC_SM2_encrypt(keys().ours, kMessage.data(), kMessage.size(), out, sm::EVP_sm3()));
}

void SM2_encrypt_openssl(benchmark::State& state) {
    // Unlike the signing benchmark, one initialised context serves all iterations, so its set-up
    // is not timed.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, keys().theirs, nullptr);
    EVP_PKEY_encrypt_init(c);
    unsigned char out[256];
    for (auto _ : state) {
        // Holds the buffer's capacity going in and the ciphertext length coming out; without the
        // reset the next call would be offered only the previous length.
        size_t len = sizeof out;
        benchmark::DoNotOptimize(EVP_PKEY_encrypt(c, out, &len, kMessage.data(), kMessage.size()));
    }
    EVP_PKEY_CTX_free(c);
}

void SM2_decrypt_ours(benchmark::State& state) {
    unsigned char ct[256], pt[256];
    // Each side decrypts a ciphertext from its own encryption, made before timing, so the two
    // layouts need not match.
    const int len =
        EC_SM2_encrypt(keys().ours, kMessage.data(), kMessage.size(), ct, sm::EVP_sm3());
    for (auto _ : state)
        if (EC_SM2_decrypt(keys().ours, ct, size_t(len), pt, sm::EVP_sm3()) != 32)
            state.SkipWithError("decryption failed");
}

void SM2_decrypt_openssl(benchmark::State& state) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, keys().theirs, nullptr);
    EVP_PKEY_encrypt_init(c);
    unsigned char ct[256], pt[256];
    size_t ctLen = sizeof ct;
    EVP_PKEY_encrypt(c, ct, &ctLen, kMessage.data(), kMessage.size());
    // The same context changes from encryption to decryption here, so this must follow the
    // encryption above.
    EVP_PKEY_decrypt_init(c);
    for (auto _ : state) {
        size_t len = sizeof pt;
        // The status and the recovered length are tested, not the bytes themselves.
        if (EVP_PKEY_decrypt(c, pt, &len, ct, ctLen) != 1 || len != 32)
            state.SkipWithError("decryption failed");
    }
    EVP_PKEY_CTX_free(c);
}
BENCHMARK(SM2_encrypt_ours);
BENCHMARK(SM2_encrypt_openssl);
BENCHMARK(SM2_decrypt_ours);
BENCHMARK(SM2_decrypt_openssl);

#ifdef SM_BENCH_GCRYPT
// libgcrypt as the second peer: its own SM2 key; its SM2 signs a given
// e, so Z and e = SM3(Z || M) are computed with its SM3 in the loop, as the
// other two do inside their calls.
struct GcryptKey {
    // `pub` and `priv` are separate expressions extracted from `pair`, so all three are released.
    gcry_sexp_t pair = nullptr, pub = nullptr, priv = nullptr;
    unsigned char xy[64];
    GcryptKey() {
        // libgcrypt wants the version check first, then its settings, then the mark that
        // initialisation is finished, all before the key is generated.
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        gcry_sexp_t parms = nullptr;
        gcry_sexp_build(&parms, nullptr, "(genkey (ecc (curve sm2p256v1)))");
        gcry_pk_genkey(&pair, parms);
        gcry_sexp_release(parms);
        pub = gcry_sexp_find_token(pair, "public-key", 0);
        priv = gcry_sexp_find_token(pair, "private-key", 0);
        gcry_sexp_t q = gcry_sexp_find_token(pub, "q", 0);
        size_t len = 0;
        const char* point = q ? gcry_sexp_nth_data(q, 1, &len) : nullptr;
        // q is the public point in the 65-byte uncompressed form. Z takes the bare coordinates, so
        // the marker byte is dropped. `point` lies inside `q`, so the copy comes before the
        // release.
        if (point && len == 65) memcpy(xy, point + 1, 64);
        gcry_sexp_release(q);
    }
    ~GcryptKey() {
        gcry_sexp_release(pub);
        gcry_sexp_release(priv);
        gcry_sexp_release(pair);
    }
};
GcryptKey& gkey() {
    static GcryptKey k;
    return k;
}

void SM3_gcrypt(benchmark::State& state) {
    std::vector<unsigned char> data(size_t(state.range(0)), 0x61);
    unsigned char out[32];
    for (auto _ : state) {
        gcry_md_hash_buffer(GCRY_MD_SM3, out, data.data(), data.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(SM3_gcrypt)->Arg(64)->Arg(1024)->Arg(1 << 20);

// (data (flags sm2) (hash sm3 e)) for kMessage under the default identity.
gcry_sexp_t gcrypt_data() {
    // Z starts with the identity's length in bits as two bytes: 0x0080 is 128 bits, or 16 bytes.
    // With the identity that makes the 18 bytes written below, leaving out the literal's
    // terminating null.
    static const unsigned char entl_id[] = "\x00\x80" SM2_DEFAULT_ID;
    gcry_md_hd_t h;
    gcry_md_open(&h, GCRY_MD_SM3, 0);
    gcry_md_write(h, entl_id, 18);
    // The order is fixed: a, b, the base point, then the public key. Any other order gives a
    // different Z, and signatures that other implementations reject.
    for (const unsigned char* c : {EC_SM2_a, EC_SM2_b, EC_SM2_Gx, EC_SM2_Gy})
        gcry_md_write(h, c, 32);
    gcry_md_write(h, gkey().xy, 64);
    unsigned char z[32];
    // gcry_md_read returns a pointer into the handle's own buffer, so Z is copied out before the
    // reset that readies the handle for e.
    memcpy(z, gcry_md_read(h, GCRY_MD_SM3), 32);
    gcry_md_reset(h);
    gcry_md_write(h, z, 32);
    gcry_md_write(h, kMessage.data(), kMessage.size());
    gcry_sexp_t data = nullptr;
    // %b takes an int length and a pointer and copies the bytes, so the handle can be closed
    // afterwards. The caller releases the expression.
    gcry_sexp_build(&data, nullptr, "(data (flags sm2) (hash sm3 %b))", 32,
                    gcry_md_read(h, GCRY_MD_SM3));
    gcry_md_close(h);
    return data;
}

void SM2_sign_gcrypt(benchmark::State& state) {
    for (auto _ : state) {
        gcry_sexp_t data = gcrypt_data(), sig = nullptr;
        if (gcry_pk_sign(&sig, data, gkey().priv) != 0) state.SkipWithError("signing failed");
        gcry_sexp_release(sig);
        gcry_sexp_release(data);
    }
}

void SM2_verify_gcrypt(benchmark::State& state) {
    // This first expression only serves to make the signature. The loop builds a new one on each
    // pass, so that hashing Z and e is part of the verification time.
    gcry_sexp_t data = gcrypt_data(), sig = nullptr;
    gcry_pk_sign(&sig, data, gkey().priv);
    gcry_sexp_release(data);
    for (auto _ : state) {
        data = gcrypt_data();
        if (gcry_pk_verify(sig, data, gkey().pub) != 0) state.SkipWithError("verification failed");
        gcry_sexp_release(data);
    }
    gcry_sexp_release(sig);
}

gcry_sexp_t gcrypt_plain() {
    gcry_sexp_t plain = nullptr;
    // The cast matters: %b reads an int from the variable arguments, and a size_t may have another
    // width.
    gcry_sexp_build(&plain, nullptr, "(data (flags sm2) (value %b))", int(kMessage.size()),
                    kMessage.data());
    return plain;
}

void SM2_encrypt_gcrypt(benchmark::State& state) {
    gcry_sexp_t plain = gcrypt_plain();
    for (auto _ : state) {
        gcry_sexp_t ct = nullptr;
        if (gcry_pk_encrypt(&ct, plain, gkey().pub) != 0) state.SkipWithError("encryption failed");
        gcry_sexp_release(ct);
    }
    gcry_sexp_release(plain);
}

void SM2_decrypt_gcrypt(benchmark::State& state) {
    gcry_sexp_t plain = gcrypt_plain(), ct = nullptr;
    // The ciphertext stays an S-expression, the form gcry_pk_decrypt takes, so no conversion is
    // timed.
    gcry_pk_encrypt(&ct, plain, gkey().pub);
    for (auto _ : state) {
        gcry_sexp_t out = nullptr;
        if (gcry_pk_decrypt(&out, ct, gkey().priv) != 0) state.SkipWithError("decryption failed");
        gcry_sexp_release(out);
    }
    gcry_sexp_release(ct);
    gcry_sexp_release(plain);
}
BENCHMARK(SM2_sign_gcrypt);
BENCHMARK(SM2_verify_gcrypt);
BENCHMARK(SM2_encrypt_gcrypt);
BENCHMARK(SM2_decrypt_gcrypt);
#endif

// Keeps the CPU time per iteration (the machine is shared, so wall time
// is noisier) of every run so the pairs can be compared.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // CPU time per iteration by run name, in the benchmarks' time unit, which is nanoseconds here.
    std::map<std::string, double> seconds;
    // Names whose entry is already a median, which a single repetition must not overwrite.
    std::set<std::string> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        // With --benchmark_repetitions the median stands for the pair.
        for (const Run& run : runs) {
            // run_name leaves out the aggregate suffix, so a median lands on the same key as its
            // repetitions. Until a median arrives, the latest repetition stands for the run.
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                seconds[name] = run.GetAdjustedCPUTime(), medians.insert(name);
            else if (run.run_type == Run::RT_Iteration && run.iterations > 0 &&
                     !medians.count(name))
                seconds[name] = run.GetAdjustedCPUTime();
        }
        // The base class still prints the usual console lines; this class only collects on the
        // side.
        ConsoleReporter::ReportRuns(runs);
    }
};

// Changes the first occurrence only and leaves the string as it is when `from` is absent.
void replace(std::string& s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
    // Initialize removes the flags it knows from argv, so whatever remains is unknown and ends the
    // run.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // One row per operation: CPU times in microseconds (the benchmarks report
    // nanoseconds), then the speed of ours
    // relative to each peer (its time over ours).
    std::printf("\n%-16s %12s %12s %12s %9s %9s\n", "operation", "ours us", "openssl us",
                "gcrypt us", "x openssl", "x gcrypt");
    // The map is sorted by name, and so are the rows. Only our runs start a row, and one with no
    // positive time is passed over because it is the divisor of both ratios.
    for (const auto& entry : reporter.seconds) {
        const auto at = entry.first.find("_ours");
        if (at == std::string::npos || entry.second <= 0) continue;
        std::string name = entry.first;
        replace(name, "_ours", "");
        // Swapping the suffix keeps the size: SM3_ours/1024 leads to SM3_openssl/1024. A peer that
        // did not run, because of a filter or a build without libgcrypt, gives 0 for both its time
        // and its ratio.
        const auto peer = [&](const char* suffix) {
            std::string other = entry.first;
            replace(other, "_ours", suffix);
            const auto it = reporter.seconds.find(other);
            return it == reporter.seconds.end() ? 0.0 : it->second;
        };
        const double ossl = peer("_openssl"), gc = peer("_gcrypt");
        // For example, 50000 ns for ours and 75000 ns for OpenSSL print as 50.00, 75.00 and a
        // ratio of 1.50.
        std::printf("%-16s %12.2f %12.2f %12.2f %9.2f %9.2f\n", name.c_str(), entry.second / 1e3,
                    ossl / 1e3, gc / 1e3, ossl / entry.second, gc / entry.second);
    }
    benchmark::Shutdown();
    return 0;
}
