// The version of the program `tessmaril-next`: this build as its own next
// release, which the update tests install over an installed prefix. Linked
// in front of the library, it takes the place of src/config/version.cpp.
#include "config/app_config.hpp"

namespace tessmaril_lib::config {

const std::string_view VERSION = "1.4.3";

}  // namespace tessmaril_lib::config
