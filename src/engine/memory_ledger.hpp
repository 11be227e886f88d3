// The process's ledger of what its live jobs have been admitted to hold, so
// that jobs at once share the machine's headroom instead of each taking all
// of it.
//
//   std::shared_ptr<memory::Claim> claim = memory::open_claim();   // claims nothing
//   if (!memory::raise_claim(*claim, peak)) return fail(err::tooLong);
//   ...                                                            // the job's work
//   claim.reset();                                                 // leaves the ledger
//
// The pool the claims share is what the machine gave the process before any
// live job grew: headroom now, plus what the process has grown by since the
// ledger was last empty (that growth is the live jobs' own, already inside
// their claims), less the budget's margin. A claim rises only within the
// pool less every other live claim; it leaves the ledger with its last
// handle. Budget (memory_budget.hpp) is the one user.
//
// Every function may be called on any thread; one lock guards the ledger
// and is held only for its own arithmetic and a reading of /proc and /sys.
#pragma once

#include <cstdint>
#include <memory>

namespace tessmaril_lib::memory {

struct Claim {
  Claim();
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  std::uint64_t bytes = 0;  // guarded by the ledger's lock
};

// A new entry claiming nothing.
std::shared_ptr<Claim> open_claim();

// Raises `claim` to `bytes` when the pool less every other live claim holds
// that much: true then (and at once when it already claims as much); false
// otherwise, the claim staying as it was. No claim passes 2^48 bytes.
bool raise_claim(Claim& claim, std::uint64_t bytes);

// Sets `claim` to `bytes`, whatever the pool (a length found to be shorter
// gives back, one found only at the end takes what it holds already).
void settle_claim(Claim& claim, std::uint64_t bytes);

// The most `claim` could rise to now (its own bytes and what no claim
// holds); what a new job could claim when `claim` is none.
std::uint64_t room_for(const Claim* claim);

}  // namespace tessmaril_lib::memory
