#include "shell/main_loop_glib.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>

#include "shell/guarded.hpp"

namespace keldora::shell {
namespace {

gboolean run_once(gpointer data) {
  guarded("A main-loop task", *static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void destroy_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

gboolean run_signal_handler(gpointer data) {
  guarded("Handling a termination signal", *static_cast<std::function<void()>*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

bridge::Schedule main_loop_schedule() {
  return [](std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(task)),
                    destroy_task);
  };
}

void on_termination_signals(std::function<void()> on_signal) {
  // Shared by both sources, which stay installed for the life of the process.
  static std::function<void()> handler;
  handler = std::move(on_signal);
  g_unix_signal_add(SIGINT, run_signal_handler, &handler);
  g_unix_signal_add(SIGTERM, run_signal_handler, &handler);
}

}  // namespace keldora::shell
