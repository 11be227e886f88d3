// The application's entry: builds the shell, runs the event loop, and ends
// the process from inside it. Never returns.
#pragma once

namespace tessmaril_lib {

[[noreturn]] void run(int argc, char** argv);

}  // namespace tessmaril_lib
