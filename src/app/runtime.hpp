// The blocking pool: long work runs on a thread of its own, so no call can
// starve another (an enhancement of an hour-long file never delays a
// waveform). The work answers through the callback it captured; when the work
// throws, or no thread could be started, `on_lost` answers instead, given
// the key to answer: "err.tooLong" when the system had no room for the
// thread (memory::thread_error), else "err.startFailed".
#pragma once

#include <functional>
#include <string_view>

namespace tessmaril_lib {

void spawn_blocking(std::function<void()> work, std::function<void(std::string_view key)> on_lost);

}  // namespace tessmaril_lib
