// One FFmpeg AAC-LC encoder (the native "aac" encoder, chosen by name), fed
// with whole frames of clipped samples; what it makes goes to a sink.
//
//   auto e = aac::imp::Encoder::open(48000, 1, 256000, /*global_header=*/true);
//   e->encode(frame_samples, /*first_sample=*/0, sink);   // at most frame_size() per channel
//   e->flush(sink);
//
// Samples are interleaved floats, full scale 1.0. Each is clipped on the way
// in like the other writers do (clip_unit: NaN becomes 0): the encoder
// refuses a frame whose spectrum holds a non-finite or huge value.
// Packets carry their time stamps in samples: a frame's first sample number,
// less the encoder's priming (`kPriming` samples) for the first packets.
//
// The same samples, fed from the same start, give the same bytes. (The
// encoder writes its name and version into its 2nd, 258th, ... packet, a
// fill element ahead of the audio.) An Encoder belongs to one thread at a
// time; any number of them may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "engine/errors.hpp"

extern "C" {
struct AVCodecContext;
struct AVPacket;
}

namespace tessmaril_lib::aac::imp {

// Samples per frame and the encoder's delay, both fixed for AAC-LC.
inline constexpr int kFrame = 1024;
inline constexpr int kPriming = 1024;

// Takes one encoded packet (its data, pts and duration in samples); false
// stops the encoding with a failure.
using PacketSink = std::function<bool(AVPacket&)>;

class Encoder {
 public:
  // `bit_rate` in bit/s; 0 leaves the encoder's own default. "err.encodeFailed"
  // when the encoder is missing or refuses the settings; `status` then gets
  // FFmpeg's answer to opening it (when there was one).
  static Result<Encoder> open(std::uint32_t rate, std::uint32_t channels, std::int64_t bit_rate,
                              bool global_header, int* status = nullptr);
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // Encodes one frame: `interleaved` holds at most kFrame samples per
  // channel (fewer only for the last frame of a stream), the first of which
  // is sample number `first_sample` of the stream.
  bool encode(std::span<const float> interleaved, std::int64_t first_sample, const PacketSink& sink);
  // Ends the stream: the packets still held inside the encoder.
  bool flush(const PacketSink& sink);

  // The opened context: its settings, bit rate and stream header (extradata).
  const AVCodecContext& context() const;

  struct State;

 private:
  explicit Encoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tessmaril_lib::aac::imp
