#include "engine/sidon/enhance.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "engine/address_space.hpp"
#include "engine/audio/decode.hpp"
#include "engine/audio/resample.hpp"
#include "engine/in_blocks.hpp"
#include "engine/memory_budget.hpp"
#include "engine/numeric.hpp"
#include "engine/sidon/blend.hpp"
#include "engine/sidon/engine.hpp"
#include "engine/sidon/master.hpp"
#include "engine/sidon/windows.hpp"

namespace tessmaril_lib::sidon {

namespace {

// at_master_rate's answer as a copy, leaving `samples` as they are. Reads
// `cancel` all along: even a plain copy of an hour takes the best part of a
// second.
Result<std::vector<float>> master_rate_copy(std::span<const float> samples, std::uint32_t rate, std::size_t n_out,
                                            const CancelFlag& cancel) {
  if (rate != kMasterRate) {
    auto out = audio::resample(samples, rate, kMasterRate, cancel);
    if (out) out->resize(std::min(n_out, out->size()));
    return out;
  }
  const auto kept = samples.first(std::min(n_out, samples.size()));
  std::vector<float> out;
  out.reserve(kept.size());
  const auto copied = in_blocks(kept.size(), kSamplesPerCheck, cancel, [&](std::size_t from, std::size_t to) {
    out.insert(out.end(), kept.begin() + static_cast<std::ptrdiff_t>(from),
               kept.begin() + static_cast<std::ptrdiff_t>(to));
  });
  if (!copied) return fail(copied.error());
  return out;
}

// Strength 0: the source at 48 kHz, mastered.
Result<std::vector<float>> without_model(std::vector<float> samples, std::uint32_t rate, std::size_t n_out,
                                         const CancelFlag& cancel, const ProgressChannel& channel) {
  send(channel, "mastering", 60.0f);
  auto out = at_master_rate(std::move(samples), rate, n_out, cancel);
  if (!out) return fail(out.error());
  if (auto r = master(*out, cancel, channel); !r) return fail(r.error());
  return out;
}

// Strengths above 0: the models restore the speech, and on the blend path
// (`s` then lies between the float epsilon and 100) the result is blended
// with the untreated source.
Result<std::vector<float>> with_model(std::vector<float> samples, std::uint32_t rate, std::size_t n_out, float s,
                                      bool blend, const CancelFlag& cancel, const ProgressChannel& channel) {
  // The untreated source for the blend. Above 16 kHz it is brought to 48 kHz
  // now, while nothing else is held, so the source-rate copy is gone before
  // the model's output exists; at or below 16 kHz the source-rate copy is the
  // smaller one to hold through the model (each of its samples is three or
  // more at 48 kHz) and is converted at the blend.
  const bool dry_first = blend && rate > memory::kDryFirstAbove;
  std::vector<float> dry;
  if (dry_first) {
    auto copy = master_rate_copy(samples, rate, n_out, cancel);
    if (!copy) return fail(copy.error());
    dry = std::move(*copy);
  } else if (blend) {
    dry = samples;
  }

  auto restored = restore(std::move(samples), rate, n_out, cancel, channel);
  if (!restored) return fail(restored.error());
  std::vector<float> out = std::move(*restored);

  if (blend) {
    send(channel, "finishing", 91.0f);
    if (!dry_first) {
      auto converted = at_master_rate(std::move(dry), rate, n_out, cancel);
      if (!converted) return fail(converted.error());
      dry = std::move(*converted);
    }
    if (auto r = guided_blend(out, dry, kMasterRate, std::clamp(s / 50.0f, 0.1f, 1.0f), cancel); !r)
      return fail(r.error());
  }
  if (auto r = master(out, cancel, channel); !r) return fail(r.error());
  return out;
}

// Samples (not empty) at a rate above 0, treated at strength `strength`.
Result<std::vector<float>> treat(std::vector<float> samples, std::uint32_t rate, float strength,
                                 const CancelFlag& cancel, const ProgressChannel& channel) {
  const std::size_t n_out = output_length(samples.size(), rate);
  // The path the memory budget was reckoned for.
  const memory::Job job = memory::enhance_job(strength);
  if (job == memory::Job::without_model) return without_model(std::move(samples), rate, n_out, cancel, channel);
  return with_model(std::move(samples), rate, n_out, strength, job == memory::Job::with_blend, cancel, channel);
}

}  // namespace

Result<SampleRange> trim_range(std::size_t len, std::uint32_t rate, std::optional<float> trim_start,
                               std::optional<float> trim_end) {
  const float r = static_cast<float>(rate);
  SampleRange range{0, len};
  if (trim_start) range.start = saturate_cast<std::size_t>(std::max(*trim_start * r, 0.0f));
  if (trim_end) range.end = std::min(len, saturate_cast<std::size_t>(std::max(*trim_end * r, 0.0f)));
  if (range.end <= range.start) return fail(err::invalidTrim);
  return range;
}

std::size_t output_length(std::size_t len, std::uint32_t rate) {
  if (rate == 0) return 0;
  return saturate_cast<std::size_t>(48000.0 / static_cast<double>(rate) * static_cast<double>(len));
}

memory::Budget enhance_budget(float strength, std::optional<float> trim_start, std::optional<float> trim_end,
                              const memory::FixedCost& after) {
  const memory::Job job = memory::enhance_job(strength);
  const memory::FixedCost fixed = job == memory::Job::without_model ? after : memory::combined(after, models_cost());
  return memory::budget_for(job, {trim_start, trim_end}, fixed);
}

Result<std::vector<float>> enhance(const std::string& path, float strength,
                                   std::optional<float> trim_start, std::optional<float> trim_end,
                                   const CancelFlag& cancel, const ProgressChannel& channel) {
  return enhance(path, strength, trim_start, trim_end, cancel, channel, enhance_budget(strength, trim_start, trim_end));
}

Result<std::vector<float>> enhance(const std::string& path, float strength,
                                   std::optional<float> trim_start, std::optional<float> trim_end,
                                   const CancelFlag& cancel, const ProgressChannel& channel,
                                   const memory::Budget& budget) {
  send(channel, "loading", 5.0f);
  // The decode stops before the recording would need more than the budget.
  auto decoded = audio::decode_mono_until(path, cancel, budget);
  if (!decoded) return fail(decoded.error());
  std::vector<float> samples = std::move(decoded->samples);
  const std::uint32_t rate = decoded->rate;
  // The decoders refuse such a rate; without that every length below would
  // divide by zero.
  if (rate == 0) return fail(err::badAudio);

  if (trim_start || trim_end) {
    auto range = trim_range(samples.size(), rate, trim_start, trim_end);
    if (!range) return fail(range.error());
    const auto from = samples.begin() + static_cast<std::ptrdiff_t>(range->start);
    const auto to = samples.begin() + static_cast<std::ptrdiff_t>(range->end);
    // A fresh buffer releases the untrimmed decode now, but the copy briefly
    // holds both, which the budget does not allow for unless little is kept;
    // otherwise the kept samples move to the front of the buffer they are in.
    if (range->end - range->start <= samples.size() / memory::kCopyTrimAtMost) {
      samples = std::vector<float>(from, to);
    } else {
      std::move(from, to, samples.begin());
      samples.resize(range->end - range->start);
    }
  }
  send(channel, "preparing", 8.0f);

  // Decoding never answers zero samples and a valid trim keeps at least one.
  return treat(std::move(samples), rate, strength, cancel, channel);
}

Result<std::vector<float>> enhance_samples(std::vector<float> samples, std::uint32_t rate,
                                           const CancelFlag& cancel, float strength) {
  if (samples.empty()) return fail(err::emptyAudio);
  if (rate == 0) return fail(err::badAudio);
  return treat(std::move(samples), rate, strength, cancel, ProgressChannel{});
}

Result<std::vector<float>> restore(std::vector<float> samples, std::uint32_t rate, std::size_t n_out,
                                   const CancelFlag& cancel, const ProgressChannel& channel) {
  // Loaded first, so a missing or unpreparable model answers its own key
  // before any work.
  auto loaded = with_engine([](coreml::Sidon&) -> Result<void> { return {}; });
  if (!loaded) return fail(loaded.error());
  auto x16 = condition_input(std::move(samples), rate, cancel);
  if (!x16) return fail(x16.error());
  send(channel, "restoring", 25.0f);
  return restore_windows(*x16, n_out, cancel, [&](std::size_t done, std::size_t total) {
    const float finished = std::min(static_cast<float>(done) / static_cast<float>(total), 1.0f);
    send(channel, "restoring", 25.0f + 65.0f * finished);
  });
}

Result<std::vector<float>> at_master_rate(std::vector<float> samples, std::uint32_t rate, std::size_t n_out,
                                          const CancelFlag& cancel) {
  if (rate != kMasterRate) {
    auto out = master_rate_copy(samples, rate, n_out, cancel);
    std::vector<float>().swap(samples);
    return out;
  }
  samples.resize(std::min(n_out, samples.size()));
  return samples;
}

}  // namespace tessmaril_lib::sidon
