#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/audio/decode.hpp"

namespace tessmaril_lib::audio {

// Never destroyed: worker threads may still decode while the process exits.
SharedTable& SHARED = *new SharedTable;

namespace {

// How often a caller waiting for another's decode of its path looks at its
// own cancel flag.
constexpr auto kWaitStep = std::chrono::milliseconds(20);

// An entry may go when nobody but the table holds its slot, no decode is
// running in it and its audio has been released (or was never made).
bool dead(SharedEntry& e) {
  if (e.slot.use_count() > 1) return false;
  std::unique_lock held(e.slot->lock, std::try_to_lock);
  if (!held.owns_lock()) return false;
  return e.slot->audio.expired();
}

std::shared_ptr<SharedSlot> slot_for(const std::string& path) {
  std::lock_guard table(SHARED.lock);
  std::erase_if(SHARED.entries, dead);
  for (SharedEntry& e : SHARED.entries)
    if (e.path == path) return e.slot;
  auto slot = std::make_shared<SharedSlot>();
  SHARED.entries.push_back({path, slot});
  return slot;
}

}  // namespace

Result<std::shared_ptr<const Decoded>> decode_mono_shared(const std::string& path, const CancelFlag& cancel,
                                                         const memory::Budget& budget) {
  const std::shared_ptr<SharedSlot> slot = slot_for(path);
  // Callers for one path queue here; the table itself is free again. A
  // caller whose own job is cancelled stops waiting. (A plain mutex, tried
  // now and then: the timed waits of this toolchain's library are invisible
  // to ThreadSanitizer.)
  std::unique_lock held(slot->lock, std::try_to_lock);
  while (!held.owns_lock()) {
    if (is_set(cancel)) return fail(err::cancelled);
    std::this_thread::sleep_for(kWaitStep);
    held.try_lock();
  }
  if (std::shared_ptr<const Decoded> live = slot->audio.lock()) return live;
  Result<Decoded> decoded = decode_mono_until(path, cancel, budget);
  if (!decoded.ok()) return fail(decoded.error());
  // The samples keep the decoding job's claim on the memory they hold while
  // any job still uses them, even after that job has ended. (The claim goes
  // with them: the deleter itself lives as long as the table's weak reference.)
  std::shared_ptr<const Decoded> shared(new Decoded(std::move(decoded).value()),
                                        [claim = budget.claim](const Decoded* d) mutable {
                                          delete d;
                                          claim.reset();
                                        });
  slot->audio = shared;
  return shared;
}

}  // namespace tessmaril_lib::audio
