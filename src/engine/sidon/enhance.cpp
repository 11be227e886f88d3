#include "engine/sidon/enhance.hpp"

namespace tessmaril_lib::sidon {

// Not built yet: a plain rejection, never a made-up result.
Result<std::vector<float>> enhance(const std::string&, float, std::optional<float>,
                                   std::optional<float>, const CancelFlag&,
                                   const ProgressChannel&) {
  return fail("unavailable: restoration is not built yet");
}

}  // namespace tessmaril_lib::sidon
