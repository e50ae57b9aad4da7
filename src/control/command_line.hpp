#pragma once
// The subcommands that talk to a data directory's owner: `call` and `ps` (`logs`, which prints
// like `keldora up`, is in cli/logs.hpp). Each returns the process's exit status and prints
// results on standard output, errors on standard error.
//
// With an owner, everything goes through its control socket, so a service started here keeps
// running in the owner and its events reach the window. Without one, store, git and one-off
// commands run in this process; what starts or talks to long-lived processes (services,
// terminal sessions) cannot outlive it and fails with `no_owner_text`.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "control/control_client.hpp"

namespace keldora {
class Core;
}

namespace keldora::control {

// --data-dir, or the per-user data directory, made absolute (db::resolve_data_directory); fails
// with the fatal text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_data_dir(
    const std::string& option);

// "no Keldora is running for DIR; start one with `keldora up` or open the window".
[[nodiscard]] std::string no_owner_text(const std::filesystem::path& data_dir);

// Whether the command needs the processes of an owner (services, terminal sessions, owner:).
[[nodiscard]] bool needs_owner(std::string_view command);

struct OwnerWaitFailure {
  bool stopped = false;  // `stop_fd` became readable first
  std::string text;      // otherwise what went wrong, for the user
};

// A client of the directory's owner, nullptr when none runs. An owner that holds the lock but
// does not answer yet (it is starting: opening its database, stopping what a killed one left)
// is waited for up to 10 s, or until `stop_fd` (a signalfd; -1 for none) is readable. Fails with
// a text when the socket cannot be reached (another user's) or the owner never answers.
[[nodiscard]] std::expected<std::unique_ptr<ControlClient>, OwnerWaitFailure> connect_to_owner(
    const std::filesystem::path& data_dir, int stop_fd = -1);

// A data directory's commands: through its owner when one runs, else through a core opened in
// this process (store, git and one-off commands; see needs_owner).
class OwnerOrCore {
 public:
  // Fails with the text for the user: the owner cannot be reached, `owner_required` and none
  // runs (no_owner_text), or the database cannot be opened.
  [[nodiscard]] static std::expected<OwnerOrCore, std::string> open(
      const std::filesystem::path& data_dir, bool owner_required = false);

  OwnerOrCore(OwnerOrCore&&) noexcept;
  OwnerOrCore& operator=(OwnerOrCore&&) noexcept;
  ~OwnerOrCore();

  // nullptr without an owner.
  [[nodiscard]] ControlClient* owner() const { return client_.get(); }
  [[nodiscard]] CommandResult invoke(std::string_view name, Json args);
  // Ends the owner's connection (and its reader thread) before what its callbacks use goes.
  void close_owner() { client_.reset(); }

 private:
  OwnerOrCore() = default;
  std::unique_ptr<ControlClient> client_;
  std::unique_ptr<Core> core_;
};

int run_call(const std::filesystem::path& data_dir, const std::string& name,
             const std::string& json_text);
int run_ps(const std::filesystem::path& data_dir);

}  // namespace keldora::control
