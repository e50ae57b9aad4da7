#include "cli/project_io.hpp"

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "control/command_errors.hpp"
#include "control/command_line.hpp"
#include "control/name_resolver.hpp"
#include "core/core.hpp"
#include "project_file/mapping.hpp"

namespace keldora::cli {
namespace {

namespace fs = std::filesystem;

// The store's commands through the owner, or through a core of this process without one.
class Store {
 public:
  static std::expected<Store, std::string> open(const fs::path& data_dir) {
    auto owner = control::connect_to_owner(data_dir);
    if (!owner) return std::unexpected(owner.error().text);
    Store store;
    store.client_ = std::move(*owner);
    if (!store.client_) {
      auto core = Core::open({.data_dir = data_dir, .events = nullptr, .stop_left_running = false});
      if (!core) return std::unexpected("keldora: fatal: " + core.error());
      store.core_ = std::move(*core);
    }
    return store;
  }

  std::expected<Json, std::string> invoke(const std::string& name, Json args) {
    auto result = client_ ? client_->invoke(name, std::move(args))
                          : core_->dispatcher().call_blocking(name, std::move(args));
    if (!result) return std::unexpected(control::error_text(result.error()));
    return std::move(*result);
  }

 private:
  std::unique_ptr<control::ControlClient> client_;
  std::unique_ptr<Core> core_;
};

fs::path absolute_or_same(const fs::path& path) {
  std::error_code error;
  auto out = fs::absolute(path, error);
  return error ? path : out.lexically_normal();
}

}  // namespace

int run_export(const ExportOptions& o) {
  auto store = Store::open(o.data_dir);
  if (!store) {
    std::cerr << store.error() << "\n";
    return 1;
  }
  auto options = store->invoke("get_project_options", Json::object());
  if (!options) {
    std::cerr << "keldora: " << options.error() << "\n";
    return 1;
  }
  const auto project = control::resolve_project(*options, o.project, o.data_dir.string());
  if (!project) {
    std::cerr << "keldora: " << project.error() << "\n";
    return 1;
  }
  const Json* option = nullptr;
  for (const auto& candidate : *options) {
    if (&candidate["project"] == *project) option = &candidate;
  }
  // Directories are written relative to where the file goes: its folder, or here for stdout.
  const fs::path folder =
      o.output ? absolute_or_same(*o.output).parent_path() : absolute_or_same(".");
  const std::string text =
      project_file::write_project_file(project_file::definition_from_option(*option, folder));
  if (!o.output) {
    std::cout << text;
    return std::cout.flush() ? 0 : 1;
  }
  std::ofstream out(*o.output, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "keldora: cannot write " << o.output->string() << "\n";
    return 1;
  }
  return 0;
}

int run_import(const fs::path& data_dir, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in.is_open()) text << in.rdbuf();
  if (!in.is_open() || in.bad()) {
    std::cerr << "keldora: cannot read " << file.string() << "\n";
    return 1;
  }
  const auto definition = project_file::parse_project_file(text.str());
  if (!definition) {
    for (const auto& error : definition.error()) {
      std::cerr << file.string() << (error.line > 0 ? ":" : ": ") << error.text() << "\n";
    }
    return 2;
  }
  auto store = Store::open(data_dir);
  if (!store) {
    std::cerr << store.error() << "\n";
    return 1;
  }
  const auto imported = project_file::import_definition(
      *definition, absolute_or_same(file).parent_path(),
      [&](const std::string& name, Json args) { return store->invoke(name, std::move(args)); });
  if (!imported) {
    std::cerr << "keldora: " << file.string() << ": " << imported.error() << "\n";
    return 1;
  }
  std::cout << *imported << "\n";
  return 0;
}

}  // namespace keldora::cli
