/*
 * Runs functions posted from any thread on the default main context, in posting order.
 * post_to_main appends under the lock and adds an idle source only when none is pending; drain
 * clears that flag under the same lock once empty, so a racing post always schedules anew.
 */
#include "platform/shell/main_queue.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace tessmaril_lib::shell {

namespace {

struct Queue {
  std::mutex lock;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

// Leaked: worker threads may still post while the process exits.
Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard g(q.lock);
      if (q.items.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
    }
    // Called outside the lock, so fn may post again without deadlocking.
    fn();
  }
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  Queue& q = queue();
  std::lock_guard g(q.lock);
  q.items.push_back(std::move(fn));
  if (!q.scheduled) {
    q.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

}  // namespace tessmaril_lib::shell
