#include "db/log_search.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <array>

namespace keldora::db {
namespace {

// Steps of one match before PCRE2 gives up: far beyond what a sane pattern needs on a line of at
// most 64 KiB, and about a millisecond of work.
constexpr uint32_t kMatchLimit = 200'000;
constexpr uint32_t kDepthLimit = 10'000;
constexpr size_t kHeapLimitKiB = 4 * 1024;
// Lines that reached the bound before the whole search is refused.
constexpr uint64_t kGiveUpAfter = 32;
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

}  // namespace

struct LogMatcher::Engine {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  uint64_t limited = 0;

  ~Engine() {
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
    if (context != nullptr) pcre2_match_context_free(context);
    if (data != nullptr) pcre2_match_data_free(data);
    if (code != nullptr) pcre2_code_free(code);
  }
};

std::expected<LogMatcher, std::string> LogMatcher::create(std::string_view pattern, bool regex,
                                                          bool caseless) {
  if (pattern.size() > kMaxPatternBytes) {
    return std::unexpected(fmt::format("longer than {} characters", kMaxPatternBytes));
  }
  // ECMAScript's reading of \u, \x and \U; lines are UTF-8, and a line that is not never fails.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  options |= regex ? PCRE2_ALT_BSUX | PCRE2_NEVER_BACKSLASH_C : PCRE2_LITERAL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto engine = std::make_unique<Engine>();
  engine->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               options, &error, &offset, nullptr);
  if (engine->code == nullptr) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error, message.data(), message.size());
    return std::unexpected(
        fmt::format("{} at character {}", reinterpret_cast<const char*>(message.data()), offset));
  }
  // Without a JIT (another architecture, or a hardened kernel) the interpreter does the same.
  (void)pcre2_jit_compile(engine->code, PCRE2_JIT_COMPLETE);
  engine->data = pcre2_match_data_create(1, nullptr);
  engine->context = pcre2_match_context_create(nullptr);
  if (engine->data == nullptr || engine->context == nullptr) {
    return std::unexpected(std::string("out of memory"));
  }
  pcre2_set_match_limit(engine->context, kMatchLimit);
  pcre2_set_depth_limit(engine->context, kDepthLimit);
  pcre2_set_heap_limit(engine->context, kHeapLimitKiB);
  engine->jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  if (engine->jit_stack != nullptr) {
    pcre2_jit_stack_assign(engine->context, nullptr, engine->jit_stack);
  }
  return LogMatcher(std::move(engine));
}

LogMatcher::LogMatcher(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
LogMatcher::LogMatcher(LogMatcher&&) noexcept = default;
LogMatcher& LogMatcher::operator=(LogMatcher&&) noexcept = default;
LogMatcher::~LogMatcher() = default;

bool LogMatcher::matches(std::string_view line) {
  const int rc = pcre2_match(engine_->code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(),
                             0, 0, engine_->data, engine_->context);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    ++engine_->limited;
  }
  return false;
}

bool LogMatcher::gave_up() const {
  return engine_->limited >= kGiveUpAfter;
}

}  // namespace keldora::db
