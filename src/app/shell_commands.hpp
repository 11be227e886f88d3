// Bodies of the shell's own quick commands that live outside the dispatcher.
#pragma once

#include <optional>
#include <string>

#include "app/app_state.hpp"

namespace tessmaril_lib {

// "sv" or "en", from the user's preferred languages.
std::optional<std::string> system_locale();

// Cancels the current run (CANCEL), clears RUN_ACTIVE, removes the partial export file and asks
// `app` to end the process with status 0 (headless callers pass no app and
// only get the first three). Always true: the answer is null.
bool quit_app(const AppHandle* app);

// Starts an update check on a worker thread and returns before it begins;
// the outcome arrives only as "app-update" events. Without an app (the
// headless driver) nothing is checked. Always true: the answer is null.
bool check_for_updates(const AppHandle* app);

}  // namespace tessmaril_lib
