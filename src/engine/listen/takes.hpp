// Listening takes: short WAV files of one passage, as recorded ("before") and
// treated at the strengths 0, 25, 50 and 100, for the before/after player.
//
//   auto before = listen::as_recorded(excerpt, rate, renders[0].size());
//   auto set = listen::write(before, renders, start_seconds);   // on the analysis thread
//   auto bytes = listen::read(set->stops[2].path);             // where commands arrive
//
// The takes live in one folder per process, folder() = the system temporary
// folder (g_get_tmp_dir(), which honours TMPDIR) joined with "oxel_listen_"
// and the process id. The folder is private: created 0700, and used only when
// it is a real folder (not a symbolic link) owned by this process's user; a
// looser mode on a folder of ours is tightened to 0700. Nothing removes it.
//
// Each set is numbered g by GENERATION and named "<g>_before.wav" and
// "<g>_stop0.wav" .. "<g>_stop100.wav": mono 16-bit PCM at 48 kHz. Writing set
// g deletes every entry whose name starts with a number n (digits, one
// optional leading "+", up to 2^64 - 1) followed by "_" or nothing, with
// n < g - 1, so the previous set stays readable while a new one is written.
//
// Threads: `write` runs only inside the quality analysis, under its lock, so
// two sets are never written at once; `read` may run on any thread at any
// time (a take of a set deleted meanwhile is "err.readFailed").
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/errors.hpp"
#include "engine/json_write.hpp"

namespace tessmaril_lib::listen {

// The number of the last set begun (0 before the first); only ever grows.
inline std::atomic<std::uint64_t> GENERATION{0};

// One stop take. gainDb: its integrated loudness minus the before take's, in
// dB. noiseDb: its noise floor minus that of the before take brought to
// -16 LUFS. Each is none when either side cannot be measured (silence).
struct Take {
  std::string path;  // full path, bytes that are not UTF-8 replaced by U+FFFD
  std::optional<float> gainDb;
  std::optional<float> noiseDb;
};

struct Listen {
  float start = 0.0f;         // where the passage begins in the recording, seconds
  std::string before;         // path of the before take
  std::array<Take, 4> stops;  // strengths 0, 25, 50, 100
  std::optional<Take> autoTake;  // never filled: the player uses the matching stop
};

// The listening folder's path, computed anew at every call.
std::string folder();

// The passage as recorded, as a take: resampled from `rate` to 48 kHz, cut or
// padded with zeros to exactly `length` samples, faded in and out over 720
// samples; its level is left as recorded.
std::vector<float> as_recorded(std::span<const float> samples, std::uint32_t rate, std::size_t length);

// Writes set GENERATION + 1 (the number is used up even when the call fails)
// from the before samples and the four stop renders, all at 48 kHz, and
// describes it. "err.saveFailed" when the folder cannot be made or is not
// ours; the WAV writer's "err.encodeFailed" when a take cannot be written (the
// takes written before it stay). The clean-up of older sets ignores every
// failure.
Result<Listen> write(std::span<const float> before, const std::array<std::vector<float>, 4>& stops,
                     float start);

// The bytes of a take: a regular file (not a symbolic link) whose name ends
// in ".wav" exactly, directly inside the listening folder (its parent's real
// path is the folder's real path; the folder must be ours and not a link).
// Anything else, or a failed read: "err.readFailed".
Result<std::vector<std::uint8_t>> read(const std::string& path);

// Writes `l` as a JSON object: start, before, stops, auto (null).
void write_json(JsonWriter& w, const Listen& l);

}  // namespace tessmaril_lib::listen
