#include "engine/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cassert>
#include <mutex>

namespace tessmaril_lib {

namespace {
// Never destroyed: plans may be made while the process exits.
std::mutex& planner_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
}  // namespace

Fft::Fft(std::size_t n) : n_(n) {
  std::lock_guard g(planner_lock());
  buf_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(n));
  auto* b = reinterpret_cast<fftwf_complex*>(buf_);
  // ESTIMATE: no measuring at run time, so plans (and results) are the same
  // on every run.
  fwd_ = fftwf_plan_dft_1d(static_cast<int>(n), b, b, FFTW_FORWARD, FFTW_ESTIMATE);
  inv_ = fftwf_plan_dft_1d(static_cast<int>(n), b, b, FFTW_BACKWARD, FFTW_ESTIMATE);
}

Fft::~Fft() {
  std::lock_guard g(planner_lock());
  fftwf_destroy_plan(static_cast<fftwf_plan>(fwd_));
  fftwf_destroy_plan(static_cast<fftwf_plan>(inv_));
  fftwf_free(buf_);
}

void Fft::run(void* plan, std::span<std::complex<float>> x) {
  assert(x.size() == n_);
  std::copy(x.begin(), x.end(), buf_);
  fftwf_execute(static_cast<fftwf_plan>(plan));
  std::copy(buf_, buf_ + n_, x.begin());
}

void Fft::forward(std::span<std::complex<float>> x) { run(fwd_, x); }
void Fft::inverse(std::span<std::complex<float>> x) { run(inv_, x); }

}  // namespace tessmaril_lib
