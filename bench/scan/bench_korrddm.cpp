// Time of the derivative transform (korrddm: the window search and the two
// rows of every centre) of a pattern of points measured in equal steps:
// sharp lines of many heights and breadths on a slowly varying background,
// with counting noise, on the number of worker threads given.
//
//   bench_korrddm [threads [points [repeats]]]   (default 1 6000 21)
//
// Prints the median and the lowest time of the repeats, the processor time
// of all threads over the wall time of all repeats, and the widest and mean
// window half-width with a check sum of the rows (the same on any number of
// threads).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/nspawn.hpp"
#include "scan/apx63.hpp"
#include "scan/ddm.hpp"

namespace scan {
using namespace core;

int run(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const int N = argc > 2 ? std::atoi(argv[2]) : 6000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 21;
  if (threads < 1 || N < 5 || repeats < 1) {
    std::fprintf(stderr, "usage: bench_korrddm [threads [points (5 or more) [repeats]]]\n");
    return 2;
  }
  nthreads = threads;

  // A laboratory-like pattern: a line every 40-200 points, 2-6 points
  // broad, 50-20000 counts high, on a background falling from 400 to 100.
  std::vector<float> y0(static_cast<size_t>(N)), w0(static_cast<size_t>(N));
  uint32_t state = 4711;
  auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0;
  };
  std::vector<double> background(static_cast<size_t>(N));
  for (int j = 0; j < N; ++j) background[j] = 100 + 300 * std::exp(-3.0 * j / N);
  std::vector<double> v = background;
  // Line positions at random gaps of 40-200 points.
  double at = 40 * uniform() + 20;
  while (at < N) {
    const double height = 50 * std::pow(400.0, uniform()), breadth = 2 + 4 * uniform();
    for (int j = std::max(0, static_cast<int>(at - 30 * breadth));
         j < std::min(N, static_cast<int>(at + 30 * breadth)); ++j) {
      const double d = (j - at) / breadth;
      v[j] += height / (1 + d * d);
    }
    at += 40 + 160 * uniform();
  }
  for (int j = 0; j < N; ++j) {
    double noise = 0;  // about normal, mean 0, sigma 1
    for (int k = 0; k < 12; ++k) noise += uniform();
    y0[j] = static_cast<float>(v[j] + std::sqrt(v[j]) * (noise - 6));
    w0[j] = static_cast<float>(1 / std::sqrt(v[j]));
  }

  auto cpu = [] {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  std::vector<double> times;
  double wall = 0, check = 0;
  long long widths = 0;
  scan::Derivative ddm;
  const double cpu0 = cpu();
  for (int r = 0; r < repeats; ++r) {
    auto* y = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(N)));
    auto* w = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(N)));
    std::copy(y0.begin(), y0.end(), y);
    std::copy(w0.begin(), w0.end(), w);
    int n = N;
    // The weight table afresh, as a run's pattern makes it.
    ddm.weights = scan::DdmWeightTable{};
    const auto t0 = std::chrono::steady_clock::now();
    korrddm(ddm, &n, nullptr, &y, &w);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    times.push_back(t);
    wall += t;
    check = 0;
    for (int i = 0; i < n; ++i) check += static_cast<double>(y[i]) * w[i];
    widths = 0;
    for (int c = 0; c < N - 4; ++c) widths += ddm.ddmrange[c];
    std::free(y);
    std::free(w);
  }
  const double busy = cpu() - cpu0;
  std::sort(times.begin(), times.end());
  std::printf(
      "korrddm points=%d threads=%d: median %.3f ms, lowest %.3f ms of %d; processor %.4f s over "
      "wall %.4f s; widest window %d, mean %.1f, check %.9g\n",
      N, threads, 1e3 * times[times.size() / 2], 1e3 * times[0], repeats, busy, wall, ddm.ddm_mmax,
      static_cast<double>(widths) / (N - 4), check);
  return 0;
}

}  // namespace scan

int main(int argc, char** argv) { return scan::run(argc, argv); }
