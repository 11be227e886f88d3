// Band-limited (sinc) resampling of mono audio.
//
// `resample` returns a new buffer at rate `to`; identity (a copy) when the
// input is empty or the rates match. It reports no errors and does not modify
// its input. Thread-safe: every call has its own state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessmaril_lib::audio {

std::vector<float> resample(std::span<const float> samples, std::uint32_t from, std::uint32_t to);

}  // namespace tessmaril_lib::audio
