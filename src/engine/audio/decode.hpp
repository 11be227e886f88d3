// Decoding an audio or video file to one channel of 32-bit float samples at
// the file's own rate.
//
//   auto d = audio::decode_mono_until(path, sidon::CANCEL);
//   if (!d) return fail(d.error());   // "err.openFailed", "err.badAudio", ...
//   use(d->samples, d->rate);
//
// Every function runs on a worker thread and checks `cancel` between packets
// ("err.cancelled"). A successful decode never holds zero samples; nothing
// partial is ever returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::audio {

struct Decoded {
  std::vector<float> samples;  // mono, full scale +-1, not clipped
  std::uint32_t rate = 0;      // Hz
};

// The built-in decoders, falling back to the system decoder for
// "err.badAudio", "err.noTrack" and "err.unsupportedFormat".
Result<Decoded> decode_mono_until(const std::string& path, const CancelFlag& cancel);

// Like decode_mono_until, but callers that ask for the same path at the same
// time share one decode (and its memory) while any of them holds the result.
// Failures are not remembered.
Result<std::shared_ptr<const Decoded>> decode_mono_shared(const std::string& path,
                                                         const CancelFlag& cancel);

namespace system {
// The system's own decoder (the fallback).
Result<Decoded> decode_mono(const std::string& path, const CancelFlag& cancel);
}  // namespace system

}  // namespace tessmaril_lib::audio
