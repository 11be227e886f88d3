// The restoration network's input features: 80-band log-mel filterbank
// energies of 16 kHz audio on 25 ms frames every 10 ms, normalised per band
// over the whole call, two consecutive frames joined into one row of 160.
//
//   mel::Features f = mel::input_features(window);   // 160,000 samples
//   // f.rows == 499, f.values.size() == 499 * 160
//
// Frames are whole (no padding): T = (n - 400) / 160 + 1 frames for n >= 400,
// else none; R = T / 2 rows (an odd last frame takes part in the
// normalisation but is not output). Fewer than 560 samples give no rows.
// Pure 32-bit arithmetic over the input; cannot fail. Thread-safe: every
// call has its own tables and transform.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tessmaril_lib::mel {

inline constexpr std::size_t kFrameLength = 400;
inline constexpr std::size_t kHop = 160;
inline constexpr std::size_t kBands = 80;
inline constexpr std::size_t kRowWidth = 2 * kBands;

struct Features {
  std::vector<float> values;  // rows * 160, row r = frame 2r then frame 2r + 1
  std::size_t rows = 0;
};

// `samples`: mono, 16 kHz, full scale 1.0.
Features input_features(std::span<const float> samples);

}  // namespace tessmaril_lib::mel
