// How many encoder threads a writer may start.
//
//   const unsigned t = encoder_threads();   // 1..8
//
// The processors this process may run on (its affinity mask), at most 8; 1
// when that cannot be told. Any thread may call it.
#pragma once

namespace tessmaril_lib {

unsigned encoder_threads();

}  // namespace tessmaril_lib
