// What the model runtime adds to the process for the pair of models, reckoned
// from the sizes of their packages' files before they are loaded.
//
//   const memory::FixedCost c = coreml::pair_cost(package_bytes(p), package_bytes(v), false);
//
// Measured with bench/address_space_bench.cpp (generated pairs of 0.9 and
// 129 MiB, 1 to 8 processors, one heap or a heap per thread), above the
// process before the first load:
//
//   the runtime itself (first session)   7.3 MiB address space and data, 18 MiB resident (its code)
//   a package of F bytes, while loading  2.0 F above what is held before (the file read and the
//                                        weights made from it), in every measure
//   a package of F bytes, once loaded    1.0 F
//   each pool thread                     1.0 MiB and a page (its stack, data); 64 MiB more of
//                                        address space with a heap per thread
//   the windows                          24 MiB address space and data, 19 MiB resident after
//                                        the second window, no more after it
//
// The windows' figure is the generated vocoder's: what a real network holds
// between its input and its output is not known from its files. It is kept
// by the runtime after the first windows, so a later job's budget sees it in
// what the process holds.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/memory_budget.hpp"

namespace tessmaril_lib::coreml {

// The sizes of the regular files in a package folder (its model.onnx and
// external data), in bytes; 0 when it cannot be read.
std::uint64_t package_bytes(const std::string& package);

// What the pair adds at its most: the predictor loaded, then the vocoder,
// then windows run on both. `loaded`: the pair is in memory already (its
// weights and threads are in what the process holds), so only the windows
// count.
memory::FixedCost pair_cost(std::uint64_t predictor_bytes, std::uint64_t vocoder_bytes, bool loaded);

}  // namespace tessmaril_lib::coreml
