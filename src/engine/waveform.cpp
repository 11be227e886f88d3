/*
 * Reduces decoded mono audio to its duration and a list of bucket peaks normalised to the loudest
 * peak, and returns that as JSON for a file path.
 */
#include "engine/waveform.hpp"

#include <algorithm>
#include <cmath>

#include "engine/commands.hpp"
#include "engine/memory_budget.hpp"

namespace tessmaril_lib {

WaveformData waveform_of(const audio::Decoded& audio, std::uint32_t buckets) {
  const std::vector<float>& s = audio.samples;
  const std::size_t len = s.size();
  WaveformData w;
  // A rate of 0 gives a duration of 0 rather than a division by zero.
  w.duration = audio.rate == 0 ? 0.0f : static_cast<float>(len) / static_cast<float>(audio.rate);
  if (len == 0) return w;

  // There are never more buckets than samples, and rounding the chunk size up can leave fewer: 10
  // samples in 6 buckets give chunks of 2, so 5 peaks.
  const std::size_t n = buckets == 0 ? 1 : std::min<std::size_t>(buckets, len);
  const std::size_t chunk = (len + n - 1) / n;
  w.peaks.reserve(n);
  // The floor keeps silent audio from causing a division by zero; its peaks stay 0.
  float loudest = 1e-6f;
  for (std::size_t start = 0; start < len; start += chunk) {
    const std::size_t end = std::min(len, start + chunk);
    float peak = 0.0f;
    // A NaN compares false and so never becomes the peak.
    for (std::size_t i = start; i < end; ++i) peak = std::fabs(s[i]) > peak ? std::fabs(s[i]) : peak;
    w.peaks.push_back(peak);
    loudest = peak > loudest ? peak : loudest;
  }
  for (float& p : w.peaks) p /= loudest;
  return w;
}

Result<WaveformData> compute_waveform(const std::string& path, std::uint32_t buckets) {
  auto audio = audio::decode_mono_shared(path, sidon::NEVER, memory::budget_for(memory::Job::waveform));
  if (!audio.ok()) return fail(audio.error());
  return waveform_of(**audio, buckets);
}

Result<std::string> waveform_data(const std::string& path, std::uint32_t buckets) {
  return memory::or_too_long([&]() -> Result<std::string> {
    auto w = compute_waveform(path, buckets);
    if (!w.ok()) return fail(w.error());
    return to_json(*w);
  });
}

}  // namespace tessmaril_lib
