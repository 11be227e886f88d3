// Complex, unnormalised, in-place fast Fourier transforms of a fixed size
// (FFTW, single precision).
//
//   Fft fft(1024);                    // plans once; the planner is serialised
//   std::vector<std::complex<float>> x(1024);
//   fft.forward(x);                   // X[k] = sum x[n] e^{-2 pi i k n / N}
//   fft.inverse(x);                   // sum X[k] e^{+2 pi i k n / N}, no 1/N
//
// Planning takes a process-wide lock (FFTW's planner is not thread-safe);
// executing does not, so one Fft per thread (or per job) runs freely. An Fft
// object itself is not safe to use from two threads at once.
#pragma once

#include <complex>
#include <cstddef>
#include <span>

namespace tessmaril_lib {

class Fft {
 public:
  explicit Fft(std::size_t n);
  ~Fft();
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  std::size_t size() const { return n_; }
  // `x.size()` must equal size().
  void forward(std::span<std::complex<float>> x);
  void inverse(std::span<std::complex<float>> x);

 private:
  void run(void* plan, std::span<std::complex<float>> x);
  std::size_t n_;
  std::complex<float>* buf_;
  void* fwd_;
  void* inv_;
};

}  // namespace tessmaril_lib
