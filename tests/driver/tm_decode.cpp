// Decodes one file in a process of its own, so that a test can bound how
// long a decode may take and measure its peak memory from outside.
//
//   tm-decode [--budget BYTES|machine] DECODER PATH [CANCEL_AFTER_MS]
//
// DECODER is "builtin", "system" or "until" (the built-in decoder with its
// fallback). With CANCEL_AFTER_MS the decode's cancel flag is set after that
// many milliseconds. With --budget the decode runs within a budget of that
// many bytes, or within the one a waveform job would have on this machine
// ("machine"), at the waveform's cost per sample; without it, unbounded.
// Prints one line, {"rate":R,"samples":N} or {"err":"key"}, and exits 0; 2
// for a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "engine/audio/decode.hpp"

using namespace tessmaril_lib;

int main(int argc, char** argv) {
  memory::Budget budget = memory::kNoBudget;
  if (argc > 2 && std::string_view(argv[1]) == "--budget") {
    budget = std::string_view(argv[2]) == "machine"
                 ? memory::budget_for(memory::Job::waveform)
                 : memory::fixed_budget(std::strtoull(argv[2], nullptr, 10), memory::Job::waveform);
    argv += 2;
    argc -= 2;
  }
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: tm-decode [--budget BYTES|machine] builtin|system|until PATH [CANCEL_AFTER_MS]\n");
    return 2;
  }
  const std::string_view decoder = argv[1];
  auto* decode = decoder == "builtin"  ? &audio::builtin::decode_mono
                 : decoder == "system" ? &audio::system::decode_mono
                 : decoder == "until"  ? &audio::decode_mono_until
                                       : nullptr;
  if (!decode) {
    std::fprintf(stderr, "tm-decode: unknown decoder %s\n", argv[1]);
    return 2;
  }
  static CancelFlag cancel{false};
  if (argc == 4) {
    const auto after = std::chrono::milliseconds(std::atoll(argv[3]));
    std::thread([after] {
      std::this_thread::sleep_for(after);
      cancel.store(true, std::memory_order_relaxed);
    }).detach();
  }
  const Result<audio::Decoded> d = decode(argv[2], cancel, budget);
  if (d.ok())
    std::printf("{\"rate\":%u,\"samples\":%zu}\n", d->rate, d->samples.size());
  else
    std::printf("{\"err\":\"%s\"}\n", std::string(d.error()).c_str());
  std::fflush(stdout);
  // The timer thread may still sleep; nothing is left to clean up.
  std::_Exit(0);
}
