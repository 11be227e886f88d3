// One ordered queue onto the main loop. Everything the native side sends to
// the page (answers, channel messages, events) and every exit request goes
// through it, so work posted from one thread runs on the main thread in the
// order it was posted: a job's channel messages always before its answer.
#pragma once

#include <functional>

namespace tessmaril_lib::shell {

// Runs `fn` on the main loop after everything posted before it. Any thread.
void post_to_main(std::function<void()> fn);

}  // namespace tessmaril_lib::shell
