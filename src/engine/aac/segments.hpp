// A long AAC stream encoded in segments side by side, joined into one.
//
//   auto seams = aac::imp::encode_segments(samples, 48000, bit_rate, global, threads, cancel, sink);
//
// The packets of an AAC stream are numbered by slot: slot j holds the
// transform of frames j-1 and j (1,024 samples each, frame -1 being silence)
// and is stamped (j-1) x 1,024. The plan cuts the slots into (at most eight)
// segments of S frames, fixed by the input's length alone (never by the
// thread count), so the bytes are the same whatever the number of threads or
// their timing.
//
// Each segment is encoded by an encoder of its own that starts kPreroll
// frames before the segment (or at the start), so that its block switching,
// bit reservoir, rate control and bit allocation have settled on the same
// signal as the previous encoder's by the time its packets are kept: the
// encoder's own start-up takes some 15-20 s of steady speech at 64 kbit/s.
// It also runs kSeamSearch slots past its end.
// Two neighbours are joined at the first slot j where both chose the same
// window sequence and shape for slot j-1: the transforms that overlap there
// then use matching windows, as they would in one encoder, and the aliasing
// cancels. (Block switching looks back only a frame or two, so that is the
// segment's own first slot in practice.)
//
// Threads: up to `threads` encoder threads, at most 2 x `threads` segments
// ahead of the calling thread, which hands every packet to `sink` in stream
// order. The packets of the segments in flight are held in memory (with
// eight threads, up to the whole stream: about 1.9 MB a minute at
// 256 kbit/s). `cancel` is read between frames: a cancel answers
// "err.cancelled" within a frame's work. Errors: "err.encodeFailed" when an
// encoder refuses or a thread cannot start; the sink's failure ends the call
// as "err.encodeFailed" too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/aac/encoder.hpp"
#include "engine/errors.hpp"
#include "engine/flags.hpp"

namespace tessmaril_lib::aac::imp {

inline constexpr std::size_t kPreroll = 1024;   // frames an encoder runs before its segment (~22 s)
inline constexpr std::size_t kSeamSearch = 8;    // slots past its end where a seam may fall

// Frames per segment and the number of segments; one segment means one
// encoder for the whole input (inputs under about 65 s, where splitting
// gains nothing).
struct SegmentPlan {
  std::size_t frames = 0;  // S: every segment but the last; the last takes the rest
  std::size_t count = 1;
};
SegmentPlan plan_segments(std::size_t samples);

// The window sequence and shape that a packet of a mono stream declares
// ((sequence << 1) | shape), or -1 when its first element after any fill
// elements is not a single-channel element, or the packet ends too soon.
int window_of(std::span<const std::uint8_t> packet);

// Where two neighbours join: the first of the slots first, first + 1, ...,
// first + kSeamSearch whose previous slot has the same known window in
// `earlier` and `later` (the windows the two encoders chose for slots
// first - 1, first, ...; -1 where unknown). `first` when none matches.
std::size_t choose_seam(std::size_t first, std::span<const int> earlier, std::span<const int> later);

// Encodes `samples` (mono) in the plan's segments and hands the packets,
// time stamps in samples, to `sink` in order. Answers the seams: for each
// join, the first input sample that both neighbours' transforms cover.
Result<std::vector<std::size_t>> encode_segments(std::span<const float> samples, std::uint32_t rate,
                                                 std::int64_t bit_rate, bool global_header, unsigned threads,
                                                 const CancelFlag& cancel, const PacketSink& sink);

}  // namespace tessmaril_lib::aac::imp
