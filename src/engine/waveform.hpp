// The waveform overview of one recording for the trim editor: its duration
// and up to `buckets` peak levels, normalised so the loudest reads 1.
//
//   auto w = compute_waveform(path, 600);   // on a worker thread
//
// The decode is shared with any concurrent job on the same path and is never
// cancelled (a cancelled enhancement does not stop a waveform). Errors are the
// decoder's keys, unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "engine/audio/decode.hpp"
#include "engine/errors.hpp"
#include "engine/records.hpp"

namespace tessmaril_lib {

Result<WaveformData> compute_waveform(const std::string& path, std::uint32_t buckets);

// The overview of decoded audio: chunks of ceil(L / n) samples, n being
// `buckets` (1 when 0) capped at the sample count L; each peak is the chunk's
// largest magnitude (NaN ignored) divided by the largest peak or 1e-6,
// whichever is larger. No samples give no peaks and duration 0.
WaveformData waveform_of(const audio::Decoded& audio, std::uint32_t buckets);

}  // namespace tessmaril_lib
