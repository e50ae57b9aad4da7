/*
 * Turns service events, given as a name and a JSON payload, into lines for a terminal. Reading
 * comes first: read fills a FormatEvent, taking log lines by a quick path that cuts the text out
 * of the payload and falling back to a full parse when the shape differs. Appending then writes
 * the service's lead, the text and the line end. The index of a service in services_ ties the two
 * halves together, as the lead vectors are built in the same order. Reading log events also
 * reorders recent_, the cache of payload heads, so calls to read on one object must not overlap.
 */
#include "cli/log_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "lib/json.hpp"
#include "runner/line_text.hpp"

namespace keldora::cli {
namespace {

constexpr std::string_view kLogEvent = "service-log";
constexpr std::string_view kStatusEvent = "service-status";
// The runner writes `line` last; a comma followed by a quote only ever opens a key, since a quote
// inside a string is escaped, so the first match is the key itself.
constexpr std::string_view kLineKey = ",\"line\":\"";
// Upper bound of recent_. A miss compares the payload with every entry, so a larger number makes
// misses dearer.
constexpr size_t kRecentPrefixes = 8;

// Bright enough on dark and light backgrounds alike; red is kept for the stderr mark.
constexpr std::array<std::string_view, 10> kPalette = {
    "\x1b[36m", "\x1b[33m", "\x1b[32m", "\x1b[35m", "\x1b[34m",
    "\x1b[96m", "\x1b[93m", "\x1b[92m", "\x1b[95m", "\x1b[94m"};
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// Used to pad names into a column: "é" is the bytes C3 A9, and A9 & C0 is 80, so it counts one and
// not two.
size_t display_width(std::string_view text) {
  size_t width = 0;
  for (const char c : text) {
    // Counts code points: continuation bytes add nothing.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

// 16 stands for "not a hex digit"; hex4 relies on it being above 15.
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 16;
}

// Needs four digits from `at` on and gives nothing if the text ends sooner. "00e9" builds up as 0,
// 0, 14, 233.
std::optional<unsigned> hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const unsigned digit = hex_value(text[i]);
    if (digit > 15) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// Expects a code point up to 0x10FFFF that is no surrogate half, since it would encode a half like
// any other number; append_unescaped replaces those first. For 0xE9 the two-byte branch gives C0 |
// 3 = C3 and 80 | 29 = A9.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A missing key and a value of another type look the same to the caller, so a payload without ids
// is looked up under empty ones.
std::string string_or_empty(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Where the JSON string body at the start of `text` ends: the index of its closing quote (the
// first quote not escaped), or npos.
size_t string_end(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '"', text.size() - at);
    if (found == nullptr) break;
    const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    // Backslashes pair up from the left, so an even run before the quote leaves it unescaped. In
    // `a\"b"` the quote at 2 has one backslash and is passed over, and the one at 4 has none and
    // ends the string; in `a\\"` the two backslashes cancel out and the quote at 3 ends it.
    size_t slashes = 0;
    while (slashes < quote && text[quote - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote;
    at = quote + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// Copies the stretches between backslashes whole and translates one escape at a time. An escape it
// cannot read is copied as written, so no text is lost.
void append_unescaped(std::string& out, std::string_view escaped) {
  size_t at = 0;
  while (at < escaped.size()) {
    const void* found = std::memchr(escaped.data() + at, '\\', escaped.size() - at);
    const size_t slash = found
                             ? static_cast<size_t>(static_cast<const char*>(found) - escaped.data())
                             : escaped.size();
    out.append(escaped.data() + at, slash - at);
    // Reached both when no backslash is left, where substr(size) is empty, and when the last
    // character is a lone backslash, which is kept.
    if (slash + 1 >= escaped.size()) {
      out.append(escaped.substr(slash));
      return;
    }
    // Steps over the backslash and its letter; the `u` case moves further once its digits have
    // been read.
    at = slash + 2;
    switch (escaped[slash + 1]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto unit = hex4(escaped, slash + 2);
        if (!unit) {
          out.append(escaped.substr(slash, 2));
          break;
        }
        at = slash + 6;
        unsigned cp = *unit;
        // Code points above 0xFFFF come as two escapes, a high half and a low half. For D83D DE00
        // the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00) {
          // substr cannot throw here: hex4 found four digits, so `at` is at most the size of the
          // text.
          const auto low = escaped.substr(at, 2) == "\\u" ? hex4(escaped, at + 2) : std::nullopt;
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            at += 6;
          } else {
            // Only the high half is used up. Whatever follows, another escape included, is read on
            // its own in the next round.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low half is consumed together with its high half above, so one met here has no
          // partner.
          cp = 0xFFFD;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        out.append(escaped.substr(slash, 2));
        break;
    }
  }
}

// Builds the three leads of every service once, so that appending a line only copies text. The
// marks `|`, `!` and `*` tell output, stderr and status apart even without colour. With colour,
// each line end starts with a reset, which also stops colours that the service's own text left on.
LogFormat::LogFormat(std::vector<PrintedService> services, bool colour)
    : services_(std::move(services)), line_end_(colour ? "\x1b[0m\n" : "\n") {
  size_t width = 0;
  // The widest name has to be known before the first lead is built; it also keeps the subtraction
  // below from going under zero.
  for (const auto& s : services_) width = std::max(width, display_width(s.name));
  for (size_t i = 0; i < services_.size(); ++i) {
    const std::string padded =
        services_[i].name + std::string(width - display_width(services_[i].name), ' ');
    if (!colour) {
      out_lead_.push_back(padded + " | ");
      err_lead_.push_back(padded + " ! ");
      status_lead_.push_back(padded + " * ");
      continue;
    }
    // Colours repeat after ten services: index 10 gets the colour of index 0.
    const std::string_view hue = kPalette[i % kPalette.size()];
    out_lead_.push_back(std::string(hue) + padded + " |" + std::string(kReset) + " ");
    err_lead_.push_back(std::string(hue) + padded + " " + std::string(kRed) + "!" +
                        std::string(kReset) + " ");
    // Bold stays on past the lead, so the status text is bold until line_end_ resets it.
    status_lead_.push_back(std::string(hue) + padded + " *" + std::string(kReset) + " " +
                           std::string(kBold));
  }
}

// Both ids have to match. The index found is the one FormatEvent::service carries and the lead
// vectors are read with; nothing means the service is not printed.
std::optional<size_t> LogFormat::find(std::string_view project_id,
                                      std::string_view service_id) const {
  for (size_t i = 0; i < services_.size(); ++i) {
    if (services_[i].service_id == service_id && services_[i].project_id == project_id) return i;
  }
  return std::nullopt;
}

// Finds or learns the head of a log payload, the bytes up to and including `,"line":"`, so that
// ids and stream are parsed once per distinct head. A head whose service is not printed is kept
// too, which lets read_log drop its lines without parsing. Returns null if there is no such head.
// The pointer holds only until the next call, which may reorder recent_.
const LogFormat::Prefix* LogFormat::prefix_of(std::string_view payload) {
  for (size_t i = 0; i < recent_.size(); ++i) {
    const std::string& bytes = recent_[i].bytes;
    // The two extra bytes leave room for the closing quote and brace, and the size test keeps
    // memcmp inside the payload.
    if (payload.size() >= bytes.size() + 2 &&
        std::memcmp(payload.data(), bytes.data(), bytes.size()) == 0) {
      // Moves the hit to the front and shifts the ones before it back: with i = 2, [a, b, c]
      // becomes [c, a, b].
      if (i != 0) std::rotate(recent_.begin(), recent_.begin() + i, recent_.begin() + i + 1);
      return &recent_.front();
    }
  }
  const size_t key = payload.find(kLineKey);
  if (key == std::string_view::npos) return nullptr;
  Prefix prefix{.bytes = std::string(payload.substr(0, key + kLineKey.size())),
                .service = std::nullopt,
                .is_stderr = false};
  Json head;
  try {
    // The cut falls before the comma, so one brace completes the object: `{"serviceId":"web"`
    // becomes `{"serviceId":"web"}`. If it does not parse, the caller reads the whole payload
    // instead.
    head = Json::parse(std::string(payload.substr(0, key)) + "}");
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!head.is_object()) return nullptr;
  prefix.service = find(string_or_empty(head, "projectId"), string_or_empty(head, "serviceId"));
  prefix.is_stderr = string_or_empty(head, "stream") == "stderr";
  // Hits move to the front, so the last entry is the one unused for longest.
  if (recent_.size() == kRecentPrefixes) recent_.pop_back();
  recent_.insert(recent_.begin(), std::move(prefix));
  return &recent_.front();
}

namespace {

struct LineKeys {
  int64_t run = 0;
  int64_t seq = 0;
  int64_t time_ms = 0;
};

// `,"run":1,"seq":42,"time":1765879200000}` exactly, as the runner ends a line's payload.
std::optional<LineKeys> line_keys(std::string_view tail) {
  LineKeys keys;
  // Takes one key and its number off the front of `tail`. Another key, no digits or a number
  // beyond int64_t fails. For `"run":1.5` it takes the 1, and the next key then fails on ".5".
  const auto take = [&](std::string_view key, int64_t& value) {
    if (!tail.starts_with(key)) return false;
    tail.remove_prefix(key.size());
    const auto [end, error] = std::from_chars(tail.data(), tail.data() + tail.size(), value);
    if (error != std::errc() || end == tail.data()) return false;
    tail.remove_prefix(static_cast<size_t>(end - tail.data()));
    return true;
  };
  if (!take(",\"run\":", keys.run) || !take(",\"seq\":", keys.seq) ||
      !take(",\"time\":", keys.time_ms) || tail != "}") {
    return std::nullopt;
  }
  return keys;
}

// A number with a fraction part, even 1.0, counts as none.
std::optional<int64_t> integer_or_none(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<int64_t>();
}

}  // namespace

// Fills the event for a line of a printed service and otherwise leaves it as it came. The quick
// path accepts only a payload that ends right after the line or in exactly the three numbers;
// everything else is parsed in full.
void LogFormat::read_log(FormatEvent& event, std::string_view payload) {
  if (payload.ends_with("}")) {
    if (const Prefix* prefix = prefix_of(payload)) {
      const std::string_view rest = payload.substr(prefix->bytes.size());
      // Only when the line is the last key but the runner's numbers does its string end where
      // they start.
      const size_t quote = string_end(rest);
      // For a rest of `hi","run":1,"seq":42,"time":5}` the quote is at 2 and the tail starts at
      // the comma behind it.
      if (quote != std::string_view::npos) {
        const std::string_view tail = rest.substr(quote + 1);
        const std::optional<LineKeys> keys = tail == "}" ? std::nullopt : line_keys(tail);
        if (tail == "}" || keys) {
          // The shape fitted, so a full parse would only find the same unlisted service.
          if (!prefix->service) return;
          event.kind = FormatEvent::Kind::kLog;
          event.service = *prefix->service;
          event.is_stderr = prefix->is_stderr;
          // Still escaped; append undoes the escapes when the line is written.
          event.escaped_line = rest.substr(0, quote);
          if (keys) {
            event.run = keys->run;
            event.seq = keys->seq;
            event.time_ms = keys->time_ms;
          }
          return;
        }
      }
    }
  }
  // Not in the runner's own shape: read it the long way.
  Json log;
  try {
    log = Json::parse(payload);
  } catch (const std::exception&) {
    return;
  }
  if (!log.is_object()) return;
  const auto index = find(string_or_empty(log, "projectId"), string_or_empty(log, "serviceId"));
  if (!index) return;
  std::string escaped;
  // The parsed line is escaped again so that append meets one form on both paths. The quotes this
  // puts around it are cut off below.
  append_json_string(escaped, string_or_empty(log, "line"));
  event.kind = FormatEvent::Kind::kLog;
  event.service = *index;
  event.is_stderr = string_or_empty(log, "stream") == "stderr";
  event.owned_line = escaped.substr(1, escaped.size() - 2);
  // Tells append which of the two fields to use; a stored view into owned_line could dangle once
  // the event is moved.
  event.line_is_owned = true;
  event.run = integer_or_none(log, "run");
  event.seq = integer_or_none(log, "seq");
  event.time_ms = integer_or_none(log, "time");
}

// Parses in full each time and does not touch recent_. Optional fields are set only from a value
// of the right type, so append_status_text can go by their presence alone.
void LogFormat::read_status(FormatEvent& event, std::string_view payload) const {
  Json status;
  try {
    status = Json::parse(payload);
  } catch (const std::exception&) {
    return;
  }
  if (!status.is_object()) return;
  const auto index =
      find(string_or_empty(status, "projectId"), string_or_empty(status, "serviceId"));
  if (!index) return;
  event.kind = FormatEvent::Kind::kStatus;
  event.service = *index;
  event.change = StatusChange{.service = *index,
                              .status = string_or_empty(status, "status"),
                              .message = std::nullopt,
                              .phase = string_or_empty(status, "phase")};
  if (const auto message = status.find("message");
      message != status.end() && message->is_string()) {
    event.change.message = message->get<std::string>();
  }
  if (const auto detail = status.find("detail"); detail != status.end() && detail->is_string()) {
    event.change.detail = detail->get<std::string>();
  }
  const auto number = [&](const char* key, std::optional<int64_t>& into) {
    if (const auto value = status.find(key); value != status.end() && value->is_number_integer()) {
      into = value->get<int64_t>();
    }
  };
  number("step", event.change.step);
  number("steps", event.change.steps);
  number("restarts", event.change.restarts);
  number("retryInMs", event.change.retry_in_ms);
  number("readyAfterMs", event.change.ready_after_ms);
}

namespace {

// "2.3 s", "45 s".
std::string seconds_text(int64_t ms) {
  // From ten seconds on, whole seconds rounded to the nearest: 44600 gives "45 s". Below that one
  // decimal is kept, so 9990 still reads "10.0 s".
  if (ms >= 10'000) return fmt::format("{} s", (ms + 500) / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
}

// What a status says after the service's name: its phase where that says more than the status
// ("starting", "waiting for db (port 5432)", "setup 1 of 2", "ready after 2.3 s", "restarting
// in 2.0 s"), then its message in parentheses.
void append_status_text(std::string& out, const StatusChange& c) {
  if (c.phase == "starting") {
    // Its message only says the same ("Starting service...") under the status it had before.
    out += "starting";
    return;
  }
  // Each phase needs its own details to be worded; a "setup" without `steps`, for example, falls
  // through to the plain status.
  if (c.phase == "waiting" && c.detail) {
    out += "waiting for " + *c.detail;
  } else if (c.phase == "setup" && c.step && c.steps) {
    out += fmt::format("setup {} of {}", *c.step, *c.steps);
  } else if (c.phase == "checking" && c.detail) {
    out += "starting, waiting for " + *c.detail;
  } else if (c.phase == "running" && c.ready_after_ms) {
    out += "ready after " + seconds_text(*c.ready_after_ms);
  } else {
    out += c.status;
  }
  if (c.message) {
    out += " (";
    out += *c.message;
    out += ')';
  }
  // This phase has no branch above, so its status and message come first: "crashed (exit code 1),
  // restarting in 2.0 s (restart 3)".
  if (c.phase == "restarting" && c.retry_in_ms) {
    out += ", restarting in " + seconds_text(*c.retry_in_ms);
    if (c.restarts) out += fmt::format(" (restart {})", *c.restarts);
  }
}

}  // namespace

// An event of another name comes back in its default state. Unless line_is_owned is set, the line
// belongs to `payload`, which has to stay alive until the event is appended.
FormatEvent LogFormat::read(std::string_view name, std::string_view payload) {
  FormatEvent event;
  if (name == kLogEvent) {
    read_log(event, payload);
  } else if (name == kStatusEvent) {
    read_status(event, payload);
  }
  return event;
}

// The event has to come from this same object's read, because its service index is used on the
// lead vectors without a check.
void LogFormat::append(std::string& out, const FormatEvent& event) const {
  switch (event.kind) {
    case FormatEvent::Kind::kSkipped:
      return;
    case FormatEvent::Kind::kLog: {
      const std::string_view escaped = event.line_is_owned ? event.owned_line : event.escaped_line;
      out += event.is_stderr ? err_lead_[event.service] : out_lead_[event.service];
      // Without a backslash the escaped and the plain text are the same bytes, so the line is
      // copied in one go.
      if (std::memchr(escaped.data(), '\\', escaped.size()) == nullptr) {
        out += escaped;
      } else {
        append_unescaped(out, escaped);
      }
      out += line_end_;
      return;
    }
    case FormatEvent::Kind::kStatus:
      out += status_lead_[event.service];
      append_status_text(out, event.change);
      out += line_end_;
      return;
  }
}

std::optional<StatusChange> LogFormat::append(std::string& out, std::string_view name,
                                              std::string_view payload) {
  FormatEvent event = read(name, payload);
  // Has to come before the return below, which moves the change out of the event.
  append(out, event);
  if (event.kind != FormatEvent::Kind::kStatus) return std::nullopt;
  return std::move(event.change);
}

// Uses the stdout lead and copies the text as it stands, with no unescaping.
void LogFormat::append_note(std::string& out, size_t service, std::string_view text) const {
  out += out_lead_[service];
  out += text;
  out += line_end_;
}

// Takes plain text, not the escaped form: a backslash in it is printed as a backslash. The text
// should be a single line, as only its start gets a lead.
void LogFormat::append_line(std::string& out, size_t service, bool is_stderr,
                            std::string_view text) const {
  out += is_stderr ? err_lead_[service] : out_lead_[service];
  out += text;
  out += line_end_;
}

// Takes plain text like append_line, but sends text beyond ASCII through the same escaping and
// unescaping as a line that read_log parsed in full. ASCII skips that work.
void LogFormat::append_text(std::string& out, size_t service, bool is_stderr,
                            std::string_view text) const {
  out += is_stderr ? err_lead_[service] : out_lead_[service];
  if (runner::is_ascii(text)) {
    out += text;
  } else {
    std::string escaped;
    append_json_string(escaped, text);
    // Leaves out the quotes that append_json_string puts around the text.
    append_unescaped(out, std::string_view(escaped).substr(1, escaped.size() - 2));
  }
  out += line_end_;
}

}  // namespace keldora::cli
