#include "engine/memory_ledger.hpp"

#include <algorithm>
#include <mutex>

#include "engine/memory_budget.hpp"

namespace tessmaril_lib::memory {

namespace {

struct Ledger {
  std::mutex lock;
  std::uint64_t claimed = 0;  // the sum of the live claims
  std::uint64_t live = 0;     // live entries
  Readings before;            // the process when the ledger was last empty
};

// No machine has this much; a claim is cut to it so that the sum of the live
// claims never wraps, even where nothing bounds the pool.
constexpr std::uint64_t kMostClaimed = std::uint64_t{1} << 48;

// Never destroyed: a job on a worker thread may end while the process exits.
Ledger& LEDGER = *new Ledger;

// The pool the live claims share; the ledger's lock is held.
std::uint64_t pool(const Ledger& l) {
  const std::uint64_t h = headroom_since(l.before);
  if (h == kUnbounded) return kUnbounded;
  return h - std::min(h, margin(h));
}

std::uint64_t room(const Ledger& l, std::uint64_t own) {
  const std::uint64_t p = pool(l);
  if (p == kUnbounded) return kUnbounded;
  const std::uint64_t others = l.claimed - own;
  return p - std::min(p, others);
}

}  // namespace

Claim::Claim() {
  std::lock_guard held(LEDGER.lock);
  // What the process holds now belongs to no live job: the pool starts from it.
  if (LEDGER.live++ == 0) LEDGER.before = read_readings("/proc", "/sys");
}

Claim::~Claim() {
  std::lock_guard held(LEDGER.lock);
  LEDGER.claimed -= bytes;
  --LEDGER.live;
}

std::shared_ptr<Claim> open_claim() { return std::make_shared<Claim>(); }

bool raise_claim(Claim& claim, std::uint64_t bytes) {
  std::lock_guard held(LEDGER.lock);
  if (bytes > kMostClaimed) return false;
  if (bytes <= claim.bytes) return true;
  if (bytes > room(LEDGER, claim.bytes)) return false;
  LEDGER.claimed += bytes - claim.bytes;
  claim.bytes = bytes;
  return true;
}

void settle_claim(Claim& claim, std::uint64_t bytes) {
  bytes = std::min(bytes, kMostClaimed);
  std::lock_guard held(LEDGER.lock);
  LEDGER.claimed = LEDGER.claimed - claim.bytes + bytes;
  claim.bytes = bytes;
}

std::uint64_t room_for(const Claim* claim) {
  std::lock_guard held(LEDGER.lock);
  return room(LEDGER, claim ? claim->bytes : 0);
}

}  // namespace tessmaril_lib::memory
