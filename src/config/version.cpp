// Nothing else may live in this file: see VERSION in app_config.hpp.
#include "config/app_config.hpp"

namespace tessmaril_lib::config {

const std::string_view VERSION = "1.4.2";

}  // namespace tessmaril_lib::config
