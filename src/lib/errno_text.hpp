#pragma once
#include <string>

namespace keldora {

// The system's standard description of an errno value ("No such file or directory").
[[nodiscard]] std::string errno_text(int error_number);

}  // namespace keldora
