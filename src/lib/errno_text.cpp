#include "lib/errno_text.hpp"

#include <cstring>

namespace keldora {

std::string errno_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message pointer (which may not be `buffer`).
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace keldora
