/*
 * Builds the JSON text of one progress message and posts it through a job's channel, ignoring any
 * failure.
 */
#include "engine/channel.hpp"

#include "engine/json_write.hpp"

namespace tessmaril_lib {

std::string progress_json(std::string_view stage, float progress) {
  JsonWriter w;
  w.begin_object();
  w.key("progress").number(progress);
  w.key("stage").string(stage);
  w.key("etaSecs").null();
  w.end_object();
  return std::move(w).str();
}

void send(const ProgressChannel& channel, std::string_view stage, float progress) {
  // With no channel or no post function nobody listens, so no message is built.
  if (!channel || !channel->post) return;
  try {
    (void)channel->post(progress_json(stage, progress));
  } catch (...) {
    // A receiver that fails must not stop the job.
  }
}

}  // namespace tessmaril_lib
