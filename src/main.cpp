// The process entry: parses the command line and hands over to the right front end.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/logs.hpp"
#include "cli/project_io.hpp"
#include "cli/up.hpp"
#include "cli/web_owner.hpp"
#include "control/command_line.hpp"
#include "core/core.hpp"
#include "db/database.hpp"
#include "lib/log.hpp"
#include "project_file/project_file.hpp"
#include "runner/service_cgroups.hpp"
#ifdef KELDORA_HAVE_SHELL
#include "shell/run.hpp"
#endif

namespace {

constexpr const char* kVersion = "0.1.0";

int print_summary(keldora::Core& core) {
  std::cout << "Database: " << core.database_path().string() << "\n";
  // The mode an owner started now would use (the summary's own core is lockless and tracks
  // nothing).
  std::cout << "Services: " << keldora::runner::find_service_tracking().description() << "\n";
  // Goes through the dispatcher like any other command, here with an empty object as its
  // arguments.
  const auto options =
      core.dispatcher().call_blocking("get_project_options", keldora::Json::object());
  // The two lines above are already on standard output by now; only the project list is missing,
  // and the reason goes to standard error.
  if (!options) {
    std::cerr << options.error() << "\n";
    return 1;
  }
  for (const auto& option : *options) {
    std::cout << "  " << option["project"]["id"].get<std::string>() << "  "
              << option["project"]["name"].get<std::string>() << " ("
              << option["project"]["services"].size() << " services)\n";
  }
  return 0;
}

// Each service, terminal session, git or one-off run and socket client holds several
// descriptors, and the soft limit (often 1024) is one a process may raise towards the hard limit
// by itself. The children inherit it, so it stops at 65,536: a hard limit in the millions (as in
// containers) makes programs that close or size tables by the limit slow.
void raise_descriptor_limit() {
  constexpr rlim_t kEnough = 65536;
  rlimit limit = {};
  // A failure here or in `setrlimit` is not reported: the process goes on with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A hard limit of 1,048,576 gives 65,536; a hard limit of 4,096 gives 4,096, the most an
  // unprivileged process may ask for.
  const rlim_t wanted = std::min(limit.rlim_max, kEnough);
  // Never lowers the limit: a soft limit already at 100,000 stays there.
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Colour only for a person at a terminal, and never when they asked for none (--no-color or a
// non-empty NO_COLOR).
bool colour_wanted(bool no_color_flag) {
  const char* no_color = std::getenv("NO_COLOR");
  // Only standard output is tested, so output piped into another program is plain even when
  // standard error is still a terminal.
  return ::isatty(STDOUT_FILENO) == 1 && !no_color_flag &&
         (no_color == nullptr || *no_color == '\0');
}

}  // namespace

// The order of the checks after parsing picks the front end: `up` first, then the subcommands that
// need a resolved data directory, then --summary, and last the shell. Each branch returns, so
// --summary typed next to a subcommand has no effect. No subcommand is required, which is how a
// bare `keldora` gets to the end.
int main(int argc, char** argv) {
  // Stands before anything that may start a child: a child takes the limit as it is at its start,
  // and a later raise would not reach it.
  raise_descriptor_limit();
  keldora::cli::exit_with_parent_if_asked();
  keldora::log::init_from_environment();

  CLI::App app{"Keldora: local development environments in one window", "keldora"};
  app.set_version_flag("--version", kVersion);
  // CLI11 keeps references to the variables bound to options and fills them in `app.parse`. They
  // must therefore live as long as `app` is parsing and hold what the user typed only after the
  // `try` block below.
  std::string data_dir;
  app.add_option("--data-dir", data_dir,
                 "Keep the database in DIR instead of the per-user data directory");
  bool serve = false;
  // Optional, because 0 is a meaningful value (any free port) and must stay distinct from an
  // option that was not given.
  std::optional<int> port;
  bool no_open = false;
  bool summary = false;
  app.add_flag("--serve", serve, "Serve the page on 127.0.0.1 instead of opening a window");
  app.add_option(
      "--port", port,
      "Port for --serve (default: 47480, or a free port when it is taken; 0: any free port)");
  app.add_flag("--no-open", no_open, "With --serve: do not open the browser");
  app.add_flag("--summary", summary, "Print where the database is and the project list, then exit");
  auto* call =
      app.add_subcommand("call", "Run one command and print its JSON result or error text");
  std::string call_name, call_json;
  call->add_option("NAME", call_name, "Command name")->required();
  // Not required, unlike the name: when it is left out, `call_json` is handed on empty.
  call->add_option("JSON", call_json, "Arguments as a JSON object");
  // `keldora call NAME JSON --data-dir DIR` reads as naturally as the other order.
  call->fallthrough();
  auto* ps = app.add_subcommand("ps", "List the services running in this data directory's Keldora");
  ps->fallthrough();
  auto* logs = app.add_subcommand(
      "logs",
      "Print a project's stored output (all services, or the named ones) as `up` prints it, then "
      "with -f the live lines");
  std::string logs_project;
  std::vector<std::string> logs_services;
  bool logs_follow = false;
  // Held as the text typed. Parsing here does not check them, so `-n abc` gets past CLI11 and is
  // left for `run_logs` to judge.
  std::optional<std::string> logs_lines, logs_since, logs_grep;
  bool logs_stderr = false, logs_json = false, logs_no_color = false;
  logs->add_option("PROJECT", logs_project, "Project id or name")->required();
  logs->add_option("SERVICE", logs_services, "Service ids or names (default: every service)");
  logs->add_flag("-f,--follow", logs_follow, "Keep printing new lines until Ctrl-C");
  logs->add_option("-n,--lines", logs_lines, "Only the last N stored lines (default: all)");
  logs->add_option("--since", logs_since,
                   "Only lines since then: 10m, 2h, 30s, 1d, or a time such as 2026-12-16T10:00 "
                   "(local unless it ends in Z or an offset)");
  logs->add_option("--grep", logs_grep,
                   "Only lines matching this regular expression (case-insensitive)");
  logs->add_flag("--stderr", logs_stderr, "Only what the services wrote to stderr");
  logs->add_flag("--json", logs_json, "One JSON object a line");
  logs->add_flag("--no-color", logs_no_color, "Never colour the output");
  logs->fallthrough();
  auto* export_command = app.add_subcommand(
      "export", "Write a project as a keldora.yaml file (standard output without -o)");
  std::string export_project;
  std::optional<std::string> export_output;
  export_command->add_option("PROJECT", export_project, "Project id or name")->required();
  export_command->add_option("-o,--output", export_output, "Write to FILE instead");
  export_command->fallthrough();
  auto* import_command = app.add_subcommand(
      "import",
      "Show the project a keldora.yaml, Procfile, process runner YAML (processes:) or package.json "
      "would make; with --yes create it and print its id");
  std::string import_file;
  bool import_yes = false;
  // Unset when --scripts is absent, which `run_import` can tell from a list. The delimiter below
  // splits `dev,api` into two entries.
  std::optional<std::vector<std::string>> import_scripts;
  import_command->add_option("FILE", import_file, "The file to read")->required();
  import_command->add_flag("-y,--yes", import_yes, "Create the project (default: only show it)");
  import_command
      ->add_option("--scripts", import_scripts,
                   "package.json: the scripts to make services of, e.g. dev,api")
      ->delimiter(',');
  import_command->fallthrough();
  auto* up = app.add_subcommand(
      "up", "Run a project's services in the foreground, printing their output; Ctrl-C stops them");
  // One list for the project and the services, because the meaning of the first name is known only
  // after parsing: with --file it is a service, without it the project.
  std::vector<std::string> up_names;
  bool up_no_color = false;
  std::optional<std::string> up_file;
  up->add_option("PROJECT SERVICE", up_names,
                 "Project id or name (optional when there is one project, or a keldora.yaml "
                 "here), then the services to start (default: all)");
  up->add_option("-f,--file", up_file,
                 "Run the project of this keldora.yaml (made from it the first time); the "
                 "arguments are then services");
  up->add_flag("--no-color", up_no_color, "Never colour the output");
  up->fallthrough();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also end up here, since CLI11 throws for them; `exit` prints their text
    // and returns 0. That is why the status is tested first: `logs --help` must stay 0, while a
    // mistyped `logs` option gives 2 and the same mistake under `ps` keeps CLI11's own code.
    const int status = app.exit(e);
    // `logs`' usage errors end like its other refusals of what was typed.
    return status != 0 && logs->parsed() ? 2 : status;
  }

  // Handled before the data directory is resolved below; `run_up` receives it as typed.
  if (*up) {
    keldora::cli::UpOptions options;
    options.data_dir = data_dir;
    options.serve = serve;
    options.port = port;
    options.open_browser = !no_open;
    // Selects the overload of `exists` that does not throw. A check that fails counts as no file,
    // and the code itself is not read.
    std::error_code error;
    // An explicit file wins, then a name, and the file in the current directory counts only when
    // nothing was named. `up -f a.yaml web` sets the file and the service web; `up shop web` sets
    // the project shop and the service web. With no name and no file all three fields stay unset,
    // and the choice is left to `run_up`.
    if (up_file) {
      options.file = *up_file;
      options.services = up_names;
    } else if (up_names.empty() &&
               std::filesystem::exists(keldora::project_file::kFileName, error)) {
      options.file = std::filesystem::path(keldora::project_file::kFileName);
    } else if (!up_names.empty()) {
      options.project = up_names.front();
      // With the project alone, as in `up shop`, this range is empty and no service is named.
      options.services.assign(up_names.begin() + 1, up_names.end());
    }
    options.colour = colour_wanted(up_no_color);
    return keldora::cli::run_up(options);
  }

  if (*call || *ps || *logs || *export_command || *import_command) {
    // Resolved once for all of these subcommands; without a directory none of them starts.
    const auto dir = keldora::control::resolve_data_dir(data_dir);
    if (!dir) {
      std::cerr << dir.error() << "\n";
      return 1;
    }
    if (*call) return keldora::control::run_call(*dir, call_name, call_json);
    if (*ps) return keldora::control::run_ps(*dir);
    if (*export_command) {
      return keldora::cli::run_export(
          {.data_dir = *dir,
           .project = export_project,
           .output = export_output ? std::optional<std::filesystem::path>(*export_output)
                                   : std::nullopt});
    }
    if (*import_command) {
      return keldora::cli::run_import(
          {.data_dir = *dir, .file = import_file, .yes = import_yes, .scripts = import_scripts});
    }
    // Only `logs` can be left here, given the condition of the enclosing block and the returns
    // above.
    return keldora::cli::run_logs({.data_dir = *dir,
                                   .project = logs_project,
                                   .services = logs_services,
                                   .follow = logs_follow,
                                   .lines = logs_lines,
                                   .since = logs_since,
                                   .grep = logs_grep,
                                   .stderr_only = logs_stderr,
                                   .json = logs_json,
                                   .colour = colour_wanted(logs_no_color)});
  }
  // Without the data directory's lock: a core that only reads, never stopping what a killed owner
  // left running.
  if (summary) {
    auto core =
        keldora::Core::open({.data_dir = data_dir, .events = nullptr, .stop_left_running = false});
    if (!core) {
      std::cerr << "keldora: fatal: " << core.error() << "\n";
      return 1;
    }
    return print_summary(**core);
  }

#ifdef KELDORA_HAVE_SHELL
  return keldora::shell::run(
      {.data_dir = data_dir, .serve = serve, .port = port, .open_browser = !no_open});
#else
  (void)serve;
  (void)port;
  (void)no_open;
  // A build without the shell has no window or page to open, so a bare `keldora` prints the same
  // summary as --summary, from a core opened with the same options. The casts above only keep the
  // compiler from warning about flags this path does not use.
  auto core =
      keldora::Core::open({.data_dir = data_dir, .events = nullptr, .stop_left_running = false});
  if (!core) {
    std::cerr << "keldora: fatal: " << core.error() << "\n";
    return 1;
  }
  return print_summary(**core);
#endif
}
