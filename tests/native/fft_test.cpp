/*
 * Checks Fft's forward and inverse transforms against a direct O(n²) DFT in double precision, on
 * random complex input of 512 and 1024 points; forward pairs with sign -1, inverse with +1, and
 * neither is scaled by 1/n.
 */
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fft.hpp"

namespace {

// Direct DFT in double precision as the reference.
std::vector<std::complex<double>> dft(const std::vector<std::complex<float>>& x, int sign) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  // Reducing k·t modulo n first keeps the phase within one turn: for n = 512, k = t = 511 gives
  // 261121 % 512 = 1.
  for (size_t k = 0; k < n; ++k)
    for (size_t t = 0; t < n; ++t)
      out[k] += std::complex<double>(x[t]) *
                std::polar(1.0, sign * 2.0 * M_PI * static_cast<double>(k * t % n) / static_cast<double>(n));
  return out;
}

TEST(Fft, MatchesDirectTransformBothWays) {
  // A fixed seed makes the input the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t n : {512u, 1024u}) {
    std::vector<std::complex<float>> x(n);
    for (auto& v : x) v = {u(rng), u(rng)};
    tessmaril_lib::Fft fft(n);
    for (int sign : {-1, +1}) {
      auto ref = dft(x, sign);
      auto y = x;
      sign < 0 ? fft.forward(y) : fft.inverse(y);
      double worst = 0;
      for (size_t k = 0; k < n; ++k) worst = std::max(worst, std::abs(std::complex<double>(y[k]) - ref[k]));
      EXPECT_LT(worst, 1e-3) << "n=" << n << " sign=" << sign;  // unnormalised: |X| up to ~n
    }
  }
}

}  // namespace
