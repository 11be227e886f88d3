#include "engine/audio/decode.hpp"

#include "engine/audio/sound_values.hpp"

namespace tessmaril_lib::audio {

namespace {

Result<Decoded> either_decoder(const std::string& path, const CancelFlag& cancel, const memory::Budget& budget) {
  Result<Decoded> built_in = builtin::decode_mono(path, cancel, budget);
  if (built_in.ok()) return built_in;
  const std::string_view key = built_in.error();
  if (key != err::badAudio && key != err::noTrack && key != err::unsupportedFormat) return built_in;

  Result<Decoded> system = system::decode_mono(path, cancel, budget);
  if (system.ok() || system.error() == err::cancelled || system.error() == err::tooLong) return system;
  // The built-in decoder's reason says more about the file than the
  // fallback's.
  return built_in;
}

}  // namespace

Result<Decoded> decode_mono_until(const std::string& path, const CancelFlag& cancel,
                                  const memory::Budget& budget) {
  Result<Decoded> decoded = either_decoder(path, cancel, budget);
  // Both decoders' output passes here on its way to every user (restoration,
  // analysis, waveform), so this is the one place a stray value is made safe.
  if (decoded.ok()) {
    make_sound(decoded->samples);
    // The job is admitted for what it holds from here on: a reservation
    // larger than the stream is given back, a length found only at its end
    // is taken.
    budget.settle(decoded->samples.size(), decoded->rate);
  }
  return decoded;
}

}  // namespace tessmaril_lib::audio
