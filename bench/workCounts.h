#pragma once
// Floating-point operations of one EM and one HEM iteration (the counts that bench_em.cpp and
// bench_hem.cpp explain), and the E-steps of a growing run read from its progress lines.
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

namespace bench {

// One EM iteration over N sequences of tau frames of m pixels, K components of n states:
// 6mn + 10n^2 + 5m + 8n per component, step and sequence.
inline double emIterationFlops(double N, double tau, double K, double m, double n) {
    return N * tau * K * (6 * m * n + 10 * n * n + 5 * m + 8 * n);
}

// One HEM iteration from Kb base components to Kr reduced ones (n states, m pixels, virtual
// sequences of tau frames), in units of an n x n x n product: 21 per base component and step,
// 32 per pair and step, 33 per reduced component and step; plus three m x n x n products per
// pair.
inline double hemIterationFlops(double Kb, double Kr, double n, double m, double tau) {
    const double prod = 2.0 * n * n * n;
    return prod * (Kb * tau * (21.0 + 32.0 * Kr) + Kr * tau * 33.0) + Kb * Kr * 3.0 * 2.0 * m * n * n;
}

// Keeps the progress lines of learning and reduction out of the benchmark's report, and
// holds them for counting.
struct QuietCout {
    std::ostringstream sink;
    std::streambuf* saved;
    QuietCout() : saved(std::cout.rdbuf(sink.rdbuf())) {}
    ~QuietCout() { std::cout.rdbuf(saved); }
    QuietCout(const QuietCout&) = delete;
    QuietCout& operator=(const QuietCout&) = delete;
};

// Calls estep(K) for every E-step of a growing run's progress text ("iter= " lines), K being
// the size of its run (the number of the last "*** EM: K=" banner).
inline void forEachEStep(const std::string& progress, const std::function<void(int K)>& estep) {
    std::istringstream lines(progress);
    std::string line;
    int K = 1;
    while (std::getline(lines, line)) {
        if (line.rfind("*** EM: K=", 0) == 0) K = std::stoi(line.substr(10));
        if (line.rfind("iter= ", 0) == 0) estep(K);
    }
}

}  // namespace bench
