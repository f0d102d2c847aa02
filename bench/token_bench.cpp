// Listing the certificates of an SKF token (the software token's demo token,
// three containers), side by side in one run: the back end, which opens each
// container once, and the listing as it was made before, which bound each
// container with Init or Init_SM3 after asking its type (each of those opens
// it again and reads its certificate), then read the certificate once more.
//
//   token_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "SoftToken.h"
#include "skf/CSKFProvider.h"
#include "token/TokenBackend.h"

namespace {

// The demo token, made once for the run.
const testsupport::SoftToken& Token() {
    static testsupport::SoftToken token;
    static const bool made = [] {
        setenv("SOFTSKF_DIR", token.dir().c_str(), 1);
        return token.demo().status == 0;
    }();
    if (!made) {
        std::fprintf(stderr, "softskf-admin demo failed\n");
        std::exit(1);
    }
    return token;
}

void BM_ListThroughBackEnd(benchmark::State& state) {
    Token();
    TokenResult rv;
    auto backend = OpenTokenBackend(kTokenSkf, LibraryFile::OpenPath(SOFTSKF_LIB), rv);
    if (!backend) return state.SkipWithError("the software token does not open");
    std::vector<TokenCertificate> certs;
    for (auto _ : state) {
        backend->ListCertificates(certs);
        benchmark::DoNotOptimize(certs.data());
    }
    if (certs.size() != 3) state.SkipWithError("the demo token lists three certificates");
}
BENCHMARK(BM_ListThroughBackEnd)->Unit(benchmark::kMillisecond);

// The reference: the steps of the listing before the back end.
void BM_ListBindingEachContainer(benchmark::State& state) {
    Token();
    CSKFProvider skf(LibraryFile::OpenPath(SOFTSKF_LIB));
    if (skf.Init("", "", "", "") != SAR_OK)
        return state.SkipWithError("the software token does not open");
    size_t listed = 0;
    for (auto _ : state) {
        std::vector<std::string> containers;
        skf.GetContainerNameList(skf.GetAppHandle(), containers);
        listed = 0;
        for (const std::string& name : containers) {
            const int type = skf.getConnectType(name);
            if (type == static_cast<int>(SKF_CONTAINER_RSA)) skf.Init("", "", name, "");
            else if (type == static_cast<int>(SKF_CONTAINER_ECC)) skf.Init_SM3("", "", name, "");
            std::string der;
            skf.ExportCert(der, true);
            listed += der.empty() ? 0 : 1;
        }
        benchmark::DoNotOptimize(listed);
    }
    if (listed != 3) state.SkipWithError("the demo token lists three certificates");
}
BENCHMARK(BM_ListBindingEachContainer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
