// Subnormal floats flushed to zero on the calling thread while in scope.
//
//   { FlushSubnormals flush; run_recursive_filter(x); }   // old mode restored
//
// A recursive filter fed digital silence decays through subnormal values,
// each of which costs the processor a slow assist; a loop over such input runs
// ten or more times slower. Use it only where every value that small is far
// below anything the result can show. Affects only the calling thread; not
// copyable. A no-op where the processor offers no such mode.
#pragma once

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tessmaril_lib {

class FlushSubnormals {
 public:
#if defined(__SSE__)
  // Flush-to-zero (results) and denormals-are-zero (operands).
  FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
  ~FlushSubnormals() { _mm_setcsr(saved_); }
#else
  FlushSubnormals() = default;
#endif
  FlushSubnormals(const FlushSubnormals&) = delete;
  FlushSubnormals& operator=(const FlushSubnormals&) = delete;

 private:
#if defined(__SSE__)
  unsigned saved_;
#endif
};

}  // namespace tessmaril_lib
