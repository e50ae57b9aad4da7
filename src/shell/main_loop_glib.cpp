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
  // Shared by every source, which stay installed for the life of the process.
  static std::function<void()> handler;
  handler = std::move(on_signal);
  g_unix_signal_add(SIGINT, run_signal_handler, &handler);
  g_unix_signal_add(SIGTERM, run_signal_handler, &handler);
  // The terminal or the ssh connection went: its default action would end us at once and leave
  // every service (each in its own process group, out of the hang-up's reach) running. Under
  // nohup it was ignored at start and stays so.
  struct sigaction current {};
  if (::sigaction(SIGHUP, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) {
    g_unix_signal_add(SIGHUP, run_signal_handler, &handler);
  }
}

}  // namespace keldora::shell
