#pragma once
// What every fuzz target shares: a failed property is reported and ends the run, so libFuzzer
// keeps the input that broke it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace keldora::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

// A view that lies inside `whole` (or is empty): results that promise to be views of their input.
inline bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace keldora::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::keldora::fuzz::fail(#condition, __FILE__, __LINE__))
