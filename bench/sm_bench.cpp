// SM3 and SM2: ours against OpenSSL 3's own, side by side in one run. Each
// pair is printed as a speed ratio ours/OpenSSL (above 1: ours is faster).
// Our functions take EC_KEY, deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sm/sm2.h"
#include "sm/sm2_key.h"
#include "sm/sm3.h"

namespace {

const std::vector<unsigned char> kMessage(32, 0x42);

// One SM2 key known to both sides.
struct Keys {
    EVP_PKEY* theirs = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    EC_KEY* ours = nullptr;
    Keys()
    {
        unsigned char pt[65];
        size_t len = 0;
        BIGNUM* d = nullptr;
        EVP_PKEY_get_octet_string_param(theirs, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
        EVP_PKEY_get_bn_param(theirs, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        BIGNUM* x = BN_bin2bn(pt + 1, 32, nullptr);
        BIGNUM* y = BN_bin2bn(pt + 33, 32, nullptr);
        ours = EC_KEY_from_BN(x, y, d);
        BN_free(x);
        BN_free(y);
        BN_clear_free(d);
    }
    ~Keys()
    {
        EVP_PKEY_free(theirs);
        EC_KEY_free(ours);
    }
};
Keys& keys()
{
    static Keys k;
    return k;
}

void hash_with(benchmark::State& state, const EVP_MD* md)
{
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
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void SM3_ours(benchmark::State& state) { hash_with(state, sm::EVP_sm3()); }
void SM3_openssl(benchmark::State& state)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    hash_with(state, md);
    EVP_MD_free(md);
}
BENCHMARK(SM3_ours)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(SM3_openssl)->Arg(64)->Arg(1024)->Arg(1 << 20);

// Both sides compute Z with the default identity and e = SM3(Z || M).
void SM2_sign_ours(benchmark::State& state)
{
    EC_SM2_SIG* sig = EC_SM2_SIG_new();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            EC_SM2_sign(keys().ours, nullptr, kMessage.data(), kMessage.size(), sig, sm::EVP_sm3()));
    EC_SM2_SIG_free(sig);
}

bool openssl_digest_init(EVP_MD_CTX* m, EVP_PKEY_CTX** p, bool sign)
{
    *p = EVP_PKEY_CTX_new_from_pkey(nullptr, keys().theirs, nullptr);
    EVP_PKEY_CTX_set1_id(*p, SM2_DEFAULT_ID, 16);
    EVP_MD_CTX_set_pkey_ctx(m, *p);
    return sign ? EVP_DigestSignInit(m, nullptr, EVP_sm3(), nullptr, keys().theirs) == 1
                : EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, keys().theirs) == 1;
}

void SM2_sign_openssl(benchmark::State& state)
{
    unsigned char sig[80];
    for (auto _ : state) {
        EVP_MD_CTX* m = EVP_MD_CTX_new();
        EVP_PKEY_CTX* p = nullptr;
        size_t len = sizeof sig;
        openssl_digest_init(m, &p, true);
        benchmark::DoNotOptimize(EVP_DigestSign(m, sig, &len, kMessage.data(), kMessage.size()));
        EVP_MD_CTX_free(m);
        EVP_PKEY_CTX_free(p);
    }
}

std::vector<unsigned char> der_signature()
{
    EC_SM2_SIG* sig = EC_SM2_SIG_new();
    EC_SM2_sign(keys().ours, nullptr, kMessage.data(), kMessage.size(), sig, sm::EVP_sm3());
    unsigned char* der = nullptr;
    int len = i2d_EC_SM2_SIG(sig, &der);
    std::vector<unsigned char> out(der, der + len);
    OPENSSL_free(der);
    EC_SM2_SIG_free(sig);
    return out;
}

void SM2_verify_ours(benchmark::State& state)
{
    const auto der = der_signature();
    const unsigned char* p = der.data();
    EC_SM2_SIG* sig = d2i_EC_SM2_SIG(nullptr, &p, long(der.size()));
    for (auto _ : state)
        if (EC_SM2_verify(keys().ours, nullptr, kMessage.data(), kMessage.size(), sig, sm::EVP_sm3()) != 1)
            state.SkipWithError("verification failed");
    EC_SM2_SIG_free(sig);
}

void SM2_verify_openssl(benchmark::State& state)
{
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
BENCHMARK(SM2_sign_ours);
BENCHMARK(SM2_sign_openssl);
BENCHMARK(SM2_verify_ours);
BENCHMARK(SM2_verify_openssl);

void SM2_encrypt_ours(benchmark::State& state)
{
    unsigned char out[256];
    for (auto _ : state)
        benchmark::DoNotOptimize(EC_SM2_encrypt(keys().ours, kMessage.data(), kMessage.size(), out, sm::EVP_sm3()));
}

void SM2_encrypt_openssl(benchmark::State& state)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, keys().theirs, nullptr);
    EVP_PKEY_encrypt_init(c);
    unsigned char out[256];
    for (auto _ : state) {
        size_t len = sizeof out;
        benchmark::DoNotOptimize(EVP_PKEY_encrypt(c, out, &len, kMessage.data(), kMessage.size()));
    }
    EVP_PKEY_CTX_free(c);
}

void SM2_decrypt_ours(benchmark::State& state)
{
    unsigned char ct[256], pt[256];
    const int len = EC_SM2_encrypt(keys().ours, kMessage.data(), kMessage.size(), ct, sm::EVP_sm3());
    for (auto _ : state)
        if (EC_SM2_decrypt(keys().ours, ct, size_t(len), pt, sm::EVP_sm3()) != 32)
            state.SkipWithError("decryption failed");
}

void SM2_decrypt_openssl(benchmark::State& state)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, keys().theirs, nullptr);
    EVP_PKEY_encrypt_init(c);
    unsigned char ct[256], pt[256];
    size_t ctLen = sizeof ct;
    EVP_PKEY_encrypt(c, ct, &ctLen, kMessage.data(), kMessage.size());
    EVP_PKEY_decrypt_init(c);
    for (auto _ : state) {
        size_t len = sizeof pt;
        if (EVP_PKEY_decrypt(c, pt, &len, ct, ctLen) != 1 || len != 32)
            state.SkipWithError("decryption failed");
    }
    EVP_PKEY_CTX_free(c);
}
BENCHMARK(SM2_encrypt_ours);
BENCHMARK(SM2_encrypt_openssl);
BENCHMARK(SM2_decrypt_ours);
BENCHMARK(SM2_decrypt_openssl);

// Keeps the CPU time per iteration (the machine is shared, so wall time
// is noisier) of every run so the pairs can be compared.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    std::set<std::string> medians;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With --benchmark_repetitions the median stands for the pair.
        for (const Run& run : runs) {
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                seconds[name] = run.GetAdjustedCPUTime(), medians.insert(name);
            else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians.count(name))
                seconds[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void replace(std::string& s, const std::string& from, const std::string& to)
{
    const auto at = s.find(from);
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nspeed ratio ours/OpenSSL (above 1.00: ours is faster)\n");
    for (const auto& entry : reporter.seconds) {
        if (entry.first.find("_ours") == std::string::npos)
            continue;
        std::string theirs = entry.first;
        replace(theirs, "_ours", "_openssl");
        const auto it = reporter.seconds.find(theirs);
        if (it == reporter.seconds.end() || entry.second <= 0)
            continue;
        std::string name = entry.first;
        replace(name, "_ours", "");
        std::printf("  %-22s %5.2f\n", name.c_str(), it->second / entry.second);
    }
    benchmark::Shutdown();
    return 0;
}
