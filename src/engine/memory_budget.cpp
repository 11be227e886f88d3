#include "engine/memory_budget.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/memory_ledger.hpp"
#include "engine/numeric.hpp"

namespace tessmaril_lib::memory {

namespace {

// ---- costs ---------------------------------------------------------------------
//
// What each stage holds, in samples of 4-byte floats, for n decoded samples
// at the file's rate r, N = n * 48000 / r at 48 kHz and Q = N / 3 at the
// model's 16 kHz; a job's peak is its largest stage. From
// bench/memory_bench.cpp: each job on an hour of speech-like 24-bit WAV at
// 48 and 44.1 kHz, resident memory sampled every millisecond and charged to
// the stage the job had posted, above what the process held before. An hour
// at 48 kHz (172.8 M samples, 659 MiB as floats) measured:
//
//   job, stage             holds                  bytes per decoded sample
//   decoding               n                      4.06 (48 and 44.1 kHz)
//   strength 0
//     resampling           n + N                  8.42 at 44.1 kHz (none at 48)
//     mastering, writing   N, and M4A's packets   4.08 (WAV) 4.22 (FLAC) 4.89 (M4A) at 48 kHz
//   strength 50 (above 16 kHz the dry signal is made at 48 kHz first)
//     preparing            n + N + Q              9.55 at 48 kHz, 10.04 at 44.1
//     restoring            N + Q + N              9.64 at 48 kHz, 10.49 at 44.1
//     blending             N + N                  8.43 at 48 kHz, 9.18 at 44.1
//   strength 100
//     restoring            Q + N                  5.64 at 48 kHz, 6.13 at 44.1
//   waveform, analysis     n                      4.06, 4.08
//
// The figures exceed the counts of floats by at most 3.3 % (reservations, the
// model runtime's own buffers); each count below is charged 4.2 bytes per
// sample, the M4A writer 1 byte per sample more for the packets its encoder
// threads hold, and the whole 5 % more. What does not grow with the
// recording (the models, the libraries) is left to the budget's margin.
constexpr double kHeld = 4.2;
constexpr double kPackets = 1.0;
constexpr double kSpare = 1.05;

// What the budget leaves to everything else: a sixteenth of the headroom and
// a fixed amount for the rest of the process.
constexpr std::uint64_t kFixedMargin = std::uint64_t{96} << 20;

std::atomic<bool> g_overridden{false};
std::atomic<std::uint64_t> g_override{0};

// ---- reading /proc and /sys ----------------------------------------------------

std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::numeric_limits<std::uint64_t>::max();
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> file_number(const std::filesystem::path& p) {
  auto text = slurp(p);
  return text ? number(*text) : std::nullopt;
}

// The value after `key` on the line that starts with it ("MemAvailable:",
// "VmSize:"), in kB as those files give it, as bytes.
std::optional<std::uint64_t> kib_field(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key)) continue;
    auto v = number(std::string_view(line).substr(key.size()));
    if (!v) return std::nullopt;
    return *v > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : *v * 1024;
  }
  return std::nullopt;
}

// The value after `key` and a blank on a line of memory.stat.
std::uint64_t stat_field(const std::filesystem::path& stat, std::string_view key) {
  auto text = slurp(stat);
  if (!text) return 0;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
      return number(std::string_view(line).substr(key.size() + 1)).value_or(0);
  }
  return 0;
}

// The soft limit of a row of /proc/self/limits ("Max address space"):
// none when unlimited.
std::optional<std::uint64_t> soft_limit(const std::string& text, std::string_view row) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(row)) continue;
    std::istringstream fields(line.substr(row.size()));
    std::string soft;
    fields >> soft;
    return number(soft);  // "unlimited" is no number
  }
  return std::nullopt;
}

// a - b and a + b, held within 0 .. kUnbounded.
std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a - std::min(a, b); }
std::uint64_t sum(std::uint64_t a, std::uint64_t b) { return b > kUnbounded - a ? kUnbounded : a + b; }

// A limit this large is the kernel's way of saying none (v1 writes
// 9223372036854771712; v2 writes "max", which is no number).
bool is_limit(std::uint64_t v) { return v < (std::uint64_t{1} << 62); }

std::uint64_t free_of(std::uint64_t limit, std::uint64_t usage, std::uint64_t droppable) {
  const std::uint64_t used = usage - std::min(usage, droppable);
  return limit - std::min(limit, used);
}

// The names of one cgroup version's files: its limit, its use, and the
// lines of memory.stat that count the file cache it can drop.
// The kernel reclaims clean file cache from both of its lists before it
// fails a charge or kills: a file read twice sits on the active list (and is
// not gone once it is read), and counting only the inactive list would
// refuse work that the group can hold.
struct GroupFiles {
  const char* limit;
  const char* usage;
  std::string_view active_file;
  std::string_view inactive_file;
};
constexpr GroupFiles kV2{"memory.max", "memory.current", "active_file", "inactive_file"};
constexpr GroupFiles kV1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_active_file",
                         "total_inactive_file"};

// The tightest of a cgroup and its ancestors, each a folder of the hierarchy
// from the process's own `dir` up to the mount's `root`; none when no level
// sets a limit.
std::optional<std::uint64_t> tightest(std::filesystem::path dir, const std::filesystem::path& root,
                                      const GroupFiles& files) {
  std::optional<std::uint64_t> best;
  for (;;) {
    const auto limit = file_number(dir / files.limit);
    const auto usage = file_number(dir / files.usage);
    if (limit && usage && is_limit(*limit)) {
      const std::filesystem::path stat = dir / "memory.stat";
      const std::uint64_t active = stat_field(stat, files.active_file);
      const std::uint64_t droppable = active + std::min(stat_field(stat, files.inactive_file), ~active);
      const std::uint64_t f = free_of(*limit, *usage, droppable);
      best = best ? std::min(*best, f) : f;
    }
    if (dir == root || !dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return best;
}

// The process's cgroup path in one hierarchy, as /proc/self/cgroup names it:
// "0::/path" for v2, "N:a,memory,b:/path" for v1's memory controller.
std::optional<std::string> cgroup_path(const std::string& text, bool v2) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (v2 && line.substr(0, first) == "0" && controllers.empty()) return path;
    if (!v2) {
      std::istringstream names(controllers);
      for (std::string name; std::getline(names, name, ',');)
        if (name == "memory") return path;
    }
  }
  return std::nullopt;
}

// Where the process's cgroup sits under a mount: at its path, or (inside a
// container whose mount shows only its own cgroup) at the mount's root.
std::filesystem::path cgroup_dir(const std::filesystem::path& mount, const std::string& path) {
  const std::filesystem::path at = mount / std::filesystem::path(path).relative_path();
  std::error_code ec;
  if (std::filesystem::is_directory(at, ec)) return at;
  return mount;
}

std::optional<std::uint64_t> cgroup_free(const std::filesystem::path& proc, const std::filesystem::path& sys) {
  auto groups = slurp(proc / "self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<std::uint64_t> best;
  const auto take = [&](std::optional<std::uint64_t> f) {
    if (f) best = best ? std::min(*best, *f) : *f;
  };
  if (auto path = cgroup_path(*groups, true)) {
    // v2 mounted on its own, or beside v1 as "unified".
    for (const char* where : {"fs/cgroup", "fs/cgroup/unified"}) {
      const std::filesystem::path mount = sys / where;
      std::error_code ec;
      if (!std::filesystem::exists(mount / "cgroup.controllers", ec)) continue;
      take(tightest(cgroup_dir(mount, *path), mount, kV2));
      break;
    }
  }
  if (auto path = cgroup_path(*groups, false)) {
    const std::filesystem::path mount = sys / "fs/cgroup/memory";
    take(tightest(cgroup_dir(mount, *path), mount, kV1));
  }
  return best;
}

// The most samples at `rate` whose peak for `budget`'s job fits in `bytes`.
// A peak never falls as the recording grows, so the answer is found by
// halving; without a selection it is linear and found at once.
std::uint64_t most_within(const Budget& budget, std::uint64_t bytes, std::uint32_t rate) {
  if (bytes == kUnbounded || rate == 0) return kUnbounded;
  const double per_sample = peak_bytes(budget.job, 1.0, rate);
  if (!(per_sample > 0.0)) return kUnbounded;
  std::uint64_t hi = saturate_cast<std::uint64_t>(std::floor(static_cast<double>(less(bytes, budget.fixed)) / per_sample));
  if (!budget.selection.start && !budget.selection.end) return hi;
  // Every peak holds at least a float per decoded sample, so the answer lies
  // below bytes / 4 + 1; the whole recording's answer is a first guess.
  std::uint64_t lo = budget.peak(hi, rate) <= static_cast<double>(bytes) ? hi : 0;
  hi = std::max(lo, bytes / 4) + 1;
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (budget.peak(mid, rate) <= static_cast<double>(bytes) ? lo : hi) = mid;
  }
  return lo;
}

// What `fixed` takes of the headroom now: its part that the figure which
// binds counts (none of a figure a test set: available memory).
std::uint64_t taken_by(const FixedCost& fixed) {
  if (g_overridden.load(std::memory_order_acquire)) return 0;
  const Readings r = read_readings("/proc", "/sys");
  const std::uint64_t h = headroom(r);
  return h == kUnbounded ? 0 : h - std::min(h, headroom(r, fixed));
}

}  // namespace

Job enhance_job(float strength) {
  if (!(strength > std::numeric_limits<float>::epsilon())) return Job::without_model;
  return strength >= 100.0f ? Job::model_only : Job::with_blend;
}

std::uint64_t kept_samples(const Selection& selection, std::uint64_t samples, std::uint32_t rate) {
  if (!selection.start && !selection.end) return samples;
  const auto at = [&](float seconds) {
    return std::min(samples, saturate_cast<std::uint64_t>(std::max(seconds * static_cast<float>(rate), 0.0f)));
  };
  const std::uint64_t start = selection.start ? at(*selection.start) : 0;
  const std::uint64_t end = selection.end ? at(*selection.end) : samples;
  return end > start ? end - start : 0;
}

double peak_bytes(Job job, double samples, std::uint32_t rate) { return peak_bytes(job, samples, rate, samples); }

double peak_bytes(Job job, double samples, std::uint32_t rate, double kept) {
  const double n = samples;
  const double k = std::min(kept, n);  // what the stages after the trim hold
  const double N = rate == 0 ? 0.0 : k * (48000.0 / static_cast<double>(rate));
  const double Q = N / 3.0;
  const bool at_48k = rate == 48000;  // the samples serve at 48 kHz as they are
  double held = n;                   // decoding
  // A trim that copies (keeping at most a kCopyTrimAtMost-th) holds the
  // decode and the copy for a moment; charging that share of the decode
  // whatever is kept keeps the peak from falling as a recording grows, which
  // max_samples relies on. The source-rate buffer the stages hold is charged
  // at the decode's length: a trim that moves the samples within it keeps
  // its size, and one that copies them holds less than charged.
  const bool trims = job != Job::waveform && job != Job::analysis && k < n;
  if (trims) held = n + std::min(k, n / static_cast<double>(kCopyTrimAtMost));
  const double src = n;
  switch (job) {
    case Job::waveform:
    case Job::analysis:
      break;
    case Job::without_model:
      if (!at_48k) held = std::max(held, src + N);
      held = std::max(held, N * (1.0 + kPackets / kHeld));
      break;
    case Job::with_blend:
      // Above 16 kHz the dry signal is brought to 48 kHz before the model
      // runs; at or below, it stays at its own rate until the blend.
      if (rate > kDryFirstAbove)
        held = std::max({held, src + N + Q, N + Q + N});
      else
        held = std::max({held, src + k + Q, k + Q + N, N + k + N});
      held = std::max(held, N * (1.0 + kPackets / kHeld));
      break;
    case Job::model_only:
      held = std::max({held, src + Q, Q + N, N * (1.0 + kPackets / kHeld)});
      break;
  }
  return held * kHeld * kSpare;
}

double Budget::peak(std::uint64_t samples, std::uint32_t rate) const {
  return peak_bytes(job, static_cast<double>(samples), rate,
                    static_cast<double>(kept_samples(selection, samples, rate))) +
         static_cast<double>(fixed);
}

std::uint64_t Budget::max_samples(std::uint32_t rate) const { return most_within(*this, bytes, rate); }

bool Budget::affords(std::uint64_t samples, std::uint32_t rate) const {
  if (bytes == kUnbounded || rate == 0) return true;
  return peak(samples, rate) <= static_cast<double>(bytes);
}

bool Budget::affords_copy(std::uint64_t held) const {
  if (bytes == kUnbounded) return true;
  // Both buffers are touched up to `held` samples of 4 bytes.
  return held <= less(bytes, fixed) / 8;
}

bool Budget::admit(std::uint64_t samples, std::uint32_t rate) const {
  if (!affords(samples, rate)) return false;
  if (!claim || rate == 0) return true;
  return raise_claim(*claim, saturate_cast<std::uint64_t>(std::ceil(peak(samples, rate))));
}

std::uint64_t Budget::admissible_samples(std::uint32_t rate) const {
  if (!claim) return max_samples(rate);
  return most_within(*this, std::min(bytes, room_for(claim.get())), rate);
}

void Budget::settle(std::uint64_t samples, std::uint32_t rate) const {
  if (claim && rate != 0) settle_claim(*claim, saturate_cast<std::uint64_t>(std::ceil(peak(samples, rate))));
}

Readings read_readings(const std::filesystem::path& proc, const std::filesystem::path& sys) {
  Readings r;
  if (auto meminfo = slurp(proc / "meminfo")) r.available = kib_field(*meminfo, "MemAvailable:");
  r.cgroup_free = cgroup_free(proc, sys);
  if (auto status = slurp(proc / "self/status")) {
    r.data_used = kib_field(*status, "VmData:");
    r.space_used = kib_field(*status, "VmSize:");
    r.resident = kib_field(*status, "VmRSS:");
  }
  if (auto limits = slurp(proc / "self/limits")) {
    r.data_limit = soft_limit(*limits, "Max data size");
    r.space_limit = soft_limit(*limits, "Max address space");
  }
  return r;
}

std::uint64_t headroom(const Readings& r, const FixedCost& fixed) {
  std::uint64_t h = kUnbounded;
  if (r.available) h = std::min(h, *r.available);
  if (r.cgroup_free) h = std::min(h, *r.cgroup_free);
  if (r.data_limit) h = std::min(h, less(*r.data_limit, sum(r.data_used.value_or(0), fixed.data)));
  if (r.space_limit) h = std::min(h, less(*r.space_limit, sum(sum(r.space_used.value_or(0), fixed.data), fixed.space)));
  return h;
}

std::uint64_t headroom() {
  if (g_overridden.load(std::memory_order_acquire)) return g_override.load(std::memory_order_relaxed);
  return headroom(read_readings("/proc", "/sys"));
}

std::uint64_t headroom_before_growth(Readings r, const Readings& before) {
  // What the process grew by in one of its own figures (none when it shrank).
  const auto growth = [](const std::optional<std::uint64_t>& now, const std::optional<std::uint64_t>& then) {
    return now && then && *now > *then ? *now - *then : std::uint64_t{0};
  };
  const std::uint64_t resident = growth(r.resident, before.resident);
  const auto give_back = [](std::optional<std::uint64_t>& figure, std::uint64_t bytes) {
    if (figure) *figure += std::min(bytes, kUnbounded - *figure);
  };
  give_back(r.available, resident);
  give_back(r.cgroup_free, resident);
  if (r.data_used) *r.data_used -= std::min(*r.data_used, growth(r.data_used, before.data_used));
  if (r.space_used) *r.space_used -= std::min(*r.space_used, growth(r.space_used, before.space_used));
  return headroom(r);
}

std::uint64_t headroom_since(const Readings& before) {
  if (g_overridden.load(std::memory_order_acquire)) return g_override.load(std::memory_order_relaxed);
  return headroom_before_growth(read_readings("/proc", "/sys"), before);
}

std::uint64_t margin(std::uint64_t headroom) { return headroom / 16 + kFixedMargin; }

Budget budget_for(Job job, Selection selection, const FixedCost& fixed) {
  Budget b{kUnbounded, job, selection, open_claim()};
  b.bytes = room_for(nullptr);
  b.fixed = taken_by(fixed);
  return b;
}

void set_headroom_for_tests(std::optional<std::uint64_t> bytes) {
  g_override.store(bytes.value_or(0), std::memory_order_relaxed);
  g_overridden.store(bytes.has_value(), std::memory_order_release);
}

}  // namespace tessmaril_lib::memory
