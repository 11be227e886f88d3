// The down-mix both decoders share: each frame of interleaved samples becomes
// the mean of its channels, added in channel order and divided by the count.
#pragma once

#include <cstddef>
#include <vector>

namespace tessmaril_lib::audio {

// Appends `frames` mono samples to `out`; `channels` is at least 1.
inline void append_mean(const float* interleaved, std::size_t frames, std::size_t channels,
                        std::vector<float>& out) {
  const std::size_t base = out.size();
  out.resize(base + frames);
  float* dst = out.data() + base;
  if (channels == 1) {
    for (std::size_t f = 0; f < frames; ++f) dst[f] = interleaved[f];
    return;
  }
  const float count = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = interleaved + f * channels;
    float sum = frame[0];
    for (std::size_t c = 1; c < channels; ++c) sum += frame[c];
    dst[f] = sum / count;
  }
}

}  // namespace tessmaril_lib::audio
