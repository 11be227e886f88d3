// How many threads a writer or the model runtime may use.
//
//   const unsigned t = encoder_threads();   // 1..8
//   const unsigned m = model_threads();     // 1..
//
// Both count the processors this process may run on (its affinity mask).
// Any thread may call them.
#pragma once

namespace tessmaril_lib {

// The processors in the mask, at most 8; 1 when that cannot be told.
unsigned encoder_threads();

// The physical cores among the processors in the mask (two hardware threads
// of one core count once: the model's kernels gain nothing from the second),
// as many threads as the model runtime computes a prediction on; the number
// of processors when the topology cannot be read.
unsigned model_threads();

}  // namespace tessmaril_lib
