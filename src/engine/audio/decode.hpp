// Decoding an audio or video file to one channel of 32-bit float samples at
// the file's own rate.
//
//   auto d = audio::decode_mono_until(path, cancel);   // the job's flag
//   if (!d) return fail(d.error());   // "err.openFailed", "err.badAudio", ...
//   use(d->samples, d->rate);
//
// Every function runs on a worker thread, keeps no state between calls (the
// shared table aside) and may run on any number of threads at once. `cancel`
// is read before every packet and every read of the file (built-in) or every
// buffer (system decoder) and answers "err.cancelled". Only regular files
// are decoded: a device or a pipe may never end. A successful decode never
// holds zero samples and its rate lies within 1,000..768,000 Hz; nothing
// partial is ever returned. The path is used as it stands; one holding a NUL
// byte is refused like a missing file.
// `budget` is the memory the calling job may hold: a stream that states a
// length past what it affords, and is found to hold it (stated_length.hpp),
// is refused at once, and a decode stops as soon as its samples would pass
// it, both with "err.tooLong" (so does a failed allocation); the buffer never
// grows past what the budget affords.
// Multichannel audio is mixed down to the mean of all channels of each frame.
// A stream whose rate or channel count changes part way (joined MP3 files,
// chained Ogg) comes out at its first rate: later parts at another rate are
// resampled to it, each part keeping its length and pitch (mono_stream.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/errors.hpp"
#include "engine/flags.hpp"
#include "engine/memory_budget.hpp"

namespace tessmaril_lib::audio {

struct Decoded {
  // Mono, full scale +-1, not clipped. From decode_mono_until (and so
  // decode_mono_shared) every value is a sound one (sound_values.hpp).
  std::vector<float> samples;
  std::uint32_t rate = 0;      // Hz
};

// The built-in decoders, falling back to the system decoder for
// "err.badAudio", "err.noTrack" and "err.unsupportedFormat". When the fallback
// fails too, the built-in key stands, except the fallback's own
// "err.cancelled" and "err.tooLong", which stand instead. A file that cannot
// be opened is "err.openFailed" without fallback.
Result<Decoded> decode_mono_until(const std::string& path, const CancelFlag& cancel,
                                  const memory::Budget& budget = memory::kNoBudget);

// Like decode_mono_until, but callers that ask for the same path (byte for
// byte) while another still holds its result share one decode and its memory;
// a caller arriving while the path is being decoded waits for that decode,
// or answers "err.cancelled" once its own `cancel` is set while it waits.
// Failures are not remembered. The samples are freed with the last handle.
// The decode runs within the budget of the caller that starts it.
Result<std::shared_ptr<const Decoded>> decode_mono_shared(const std::string& path,
                                                         const CancelFlag& cancel,
                                                         const memory::Budget& budget = memory::kNoBudget);

namespace builtin {
// The built-in decoders alone (FFmpeg on a descriptor we open, no protocols):
// containers MP4/M4A/MOV, Matroska/WebM, Ogg, WAV, AIFF/AIFF-C, CAF, FLAC,
// ADTS AAC, MPEG audio; codecs AAC, MPEG layers 1-3, FLAC, ALAC, Vorbis,
// MS/IMA ADPCM, integer/float PCM, A-law, mu-law. Keys: "err.openFailed",
// "err.badAudio" (unknown or unreadable container, not a regular file, rate
// out of range),
// "err.noTrack", "err.unsupportedFormat" (any other codec, Opus included),
// "err.decodeFailed", "err.cancelled", "err.tooLong".
Result<Decoded> decode_mono(const std::string& path, const CancelFlag& cancel,
                            const memory::Budget& budget = memory::kNoBudget);
}  // namespace builtin

namespace system {
// The system's own decoder (GStreamer), the fallback. Keys: "err.openFailed",
// "err.unsupportedFormat" (cannot open, not a regular file, rate out of
// range), "err.decodeFailed" (also five seconds without a new sample),
// "err.cancelled" (read once the file is open, then after every buffer),
// "err.tooLong".
Result<Decoded> decode_mono(const std::string& path, const CancelFlag& cancel,
                            const memory::Budget& budget = memory::kNoBudget);
}  // namespace system

// The process-wide table behind decode_mono_shared: one entry per path string,
// each with its own lock over a weak reference to the decoded audio. The table
// lock is held only for eviction and lookup, a slot's lock for the whole decode
// of its path; nobody waits for the table while holding a slot. Never
// destroyed.
struct SharedSlot {
  std::mutex lock;
  std::weak_ptr<const Decoded> audio;
};
struct SharedEntry {
  std::string path;
  std::shared_ptr<SharedSlot> slot;
};
struct SharedTable {
  std::mutex lock;
  std::vector<SharedEntry> entries;
};
extern SharedTable& SHARED;

}  // namespace tessmaril_lib::audio
