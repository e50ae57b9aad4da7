// The files a team already has (a Procfile, a process runner's YAML, a package.json) as any text
// may make them: a definition or errors, never a crash. The first byte picks the format and
// whether scripts are chosen. Properties: every error has a text; a definition has services,
// each with a name and a command, whose dependencies name services of the file; the preview
// names every service.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "project_file/imports.hpp"

namespace pf = keldora::project_file;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const pf::ImportFormat format = (choice & 3) == 0   ? pf::ImportFormat::kProcfile
                                  : (choice & 3) == 1 ? pf::ImportFormat::kProcessRunner
                                                      : pf::ImportFormat::kPackageJson;
  pf::ImportContext context{.folder_name = "folder", .env_file_beside = (choice & 4) != 0};
  if (choice & 8) context.scripts = std::vector<std::string>{"dev", "start", " dev"};
  const auto result = pf::read_import(format, text, context);
  if (!result) {
    FUZZ_CHECK(!result.error().empty());
    for (const auto& error : result.error()) FUZZ_CHECK(!error.message.empty());
    return 0;
  }
  const std::string preview = pf::preview_text(format, *result, "/folder");
  FUZZ_CHECK(!preview.empty());
  if (result->needs_choice) return 0;
  const auto& services = result->definition.services;
  FUZZ_CHECK(!services.empty());
  for (const auto& service : services) {
    FUZZ_CHECK(!service.name.empty());
    FUZZ_CHECK(!service.commands.empty());
    FUZZ_CHECK(preview.find("  " + service.name + "\n") != std::string::npos);
    for (const auto& dependency : service.depends_on) {
      bool known = false;
      for (const auto& other : services) known = known || other.name == dependency;
      FUZZ_CHECK(known);
    }
  }
  return 0;
}
