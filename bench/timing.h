// Timing shared by the benchmark programs.
#pragma once
#include <algorithm>
#include <chrono>

using namespace kvx;

// The best time of one call, in seconds, over rounds of `calls` calls each.
template <typename F> double best_seconds_per_call(F&& f, int calls, int rounds = 7) {
    double best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) f();
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count() / calls);
    }
    return best;
}
