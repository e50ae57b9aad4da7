#include "shell/run.hpp"

#include <iostream>

#include "lib/core.hpp"

namespace keldora::shell {

// Placeholder until the window and web mode land: initialise and report.
int run(const RunOptions& options) {
  auto core = Core::open({.data_dir = options.data_dir, .events = nullptr});
  if (!core) {
    std::cerr << "keldora: fatal: " << core.error() << "\n";
    return 1;
  }
  std::cout << "Database: " << (*core)->database_path().string() << "\n";
  return 0;
}

}  // namespace keldora::shell
