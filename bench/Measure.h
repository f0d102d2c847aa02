#pragma once
// What every benchmark here needs around its measurements: the clock, the
// median and a percentile of a set of times, and a check that ends the run
// when a step answers something unexpected (a figure from a failing step
// would mean nothing).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {
using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The middle value (the mean of the two middle ones for an even count); 0
// for no values.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The value below which the share `p` (0 to 1) of the values lie; 0 for none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Ends the run with a line naming `what` (and `detail`, when given) unless `ok`.
inline void check(bool ok, const char* what, const std::string& detail = std::string()) {
    if (ok) return;
    std::fprintf(stderr, "unexpected result: %s%s%s\n", what, detail.empty() ? "" : " ",
                 detail.c_str());
    std::exit(1);
}
}  // namespace bench
