// The progress channel of one enhancement, and `send`, the only way the engine
// posts progress.
//
// A channel is created by whoever delivers the command (the web view's bridge,
// the headless driver, a test) and handed to the job. `post` may be called from
// any thread; messages of one job are posted from its one worker thread, in
// order, before the job's answer. Posting to a channel whose receiver is gone
// is not an error: the job goes on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessmaril_lib {

struct ChannelSink {
  // Delivers one serialised message; returns false when nobody listens any more.
  std::function<bool(std::string json)> post;
};
using ProgressChannel = std::shared_ptr<ChannelSink>;

// Serialises {"progress":P,"stage":S,"etaSecs":null} and posts it. Failures
// are ignored. Called from the job's worker thread.
void send(const ProgressChannel& channel, std::string_view stage, float progress);

// The JSON text of one progress message (exposed for tests).
std::string progress_json(std::string_view stage, float progress);

}  // namespace tessmaril_lib
