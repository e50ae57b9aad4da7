// keldora.yaml as a person or a tool may write it: any text gives a project definition or
// errors, never a crash. Properties: every error has a text; a definition written out reads
// back as the same definition, and writing it again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "project_file/project_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = keldora::project_file::parse_project_file(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    for (const auto& error : parsed.error()) FUZZ_CHECK(!error.message.empty());
    return 0;
  }
  const std::string written = keldora::project_file::write_project_file(*parsed);
  const auto again = keldora::project_file::parse_project_file(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(keldora::project_file::write_project_file(*again) == written);
  return 0;
}
