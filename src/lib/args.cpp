/*
 * Reads typed values out of a command's JSON arguments. An Args holds a pointer to the caller's
 * JSON, and the Args handed out for nested records point deeper into the same value, so that value
 * must outlive them all. The value readers check, directly or through another reader, that they
 * have an object, then look up the field, then check its type, and return a value or the text
 * built by error(). Nested Args carry the command name and a record key along, so their failures
 * still name the argument they came from.
 */
#include "lib/args.hpp"

#include <fmt/format.h>

namespace keldora {
namespace {

// Stands in for null arguments. Being static, it outlives every Args that points to it.
const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

}  // namespace

// Keeps the address of `args`, so a temporary may be passed only if all reads end within the same
// expression. Null is swapped for the empty object: a required key is then reported as missing,
// not the arguments as malformed.
Args::Args(std::string_view command, const Json& args)
    : command_(command),
      object_(args.is_null() ? &empty_object() : &args),
      is_object_(args.is_null() || args.is_object()) {}

Args::Args(std::string command, std::string record_key, const Json* object, bool is_object)
    : command_(std::move(command)),
      record_key_(std::move(record_key)),
      object_(object),
      is_object_(is_object) {}

// At the top level the failing key is named. Inside a record the record's key takes its place and
// `field` is dropped, so `problem` has to name the field itself: invalid args `payload` for
// command `cmd`: missing field `name`.
std::string Args::error(std::string_view field, std::string_view problem) const {
  if (record_key_.empty()) {
    return fmt::format("invalid args `{}` for command `{}`: {}", field, command_, problem);
  }
  return fmt::format("invalid args `{}` for command `{}`: {}", record_key_, command_, problem);
}

// nullptr means absent. A field that holds null gives a pointer to that null, so readers that
// treat the two alike must test for both. The object check matters for has(), which calls this
// without testing first.
const Json* Args::find(std::string_view field) const {
  if (!is_object_) return nullptr;
  const auto it = object_->find(field);
  return it == object_->end() ? nullptr : &*it;
}

ArgResult<std::string> Args::string(std::string_view key) const {
  return required_string(key);
}

ArgResult<std::string> Args::required_string(std::string_view field) const {
  if (!is_object_) return std::unexpected(error(field, "expected a JSON object of arguments"));
  const Json* value = find(field);
  if (value == nullptr) {
    return std::unexpected(record_key_.empty()
                               ? error(field, fmt::format("missing required key {}", field))
                               : error(field, fmt::format("missing field `{}`", field)));
  }
  // Null lands here as well: a required string set to null is a type error, not a missing key.
  if (!value->is_string()) {
    return std::unexpected(
        error(field, fmt::format("invalid type for `{}`: expected a string", field)));
  }
  return value->get<std::string>();
}

ArgResult<std::optional<std::string>> Args::optional_string(std::string_view field) const {
  if (!is_object_) return std::unexpected(error(field, "expected a JSON object of arguments"));
  const Json* value = find(field);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return std::unexpected(
        error(field, fmt::format("invalid type for `{}`: expected a string or null", field)));
  }
  return std::optional<std::string>(value->get<std::string>());
}

ArgResult<std::vector<std::string>> Args::string_list(std::string_view field) const {
  if (!is_object_) return std::unexpected(error(field, "expected a JSON object of arguments"));
  const Json* value = find(field);
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  const auto type_error = [&] {
    return std::unexpected(
        error(field, fmt::format("invalid type for `{}`: expected an array of strings", field)));
  };
  if (!value->is_array()) return type_error();
  out.reserve(value->size());
  for (const auto& item : *value) {
    // One wrong item fails the whole list; no partial list is returned.
    if (!item.is_string()) return type_error();
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool Args::has(std::string_view field) const {
  return find(field) != nullptr;
}

ArgResult<std::optional<Args>> Args::optional_record(std::string_view field) const {
  if (!is_object_) return std::unexpected(error(field, "expected a JSON object of arguments"));
  const Json* value = find(field);
  if (value == nullptr || value->is_null()) return std::optional<Args>();
  if (!value->is_object()) {
    return std::unexpected(
        error(field, fmt::format("invalid type for `{}`: expected an object or null", field)));
  }
  // A record within a record keeps the outer key: for `restart` inside `payload`, errors still say
  // args `payload`.
  return std::optional<Args>(
      Args(command_, record_key_.empty() ? std::string(field) : record_key_, value, true));
}

ArgResult<std::map<std::string, std::string>> Args::string_map(std::string_view field) const {
  if (!is_object_) return std::unexpected(error(field, "expected a JSON object of arguments"));
  const Json* value = find(field);
  std::map<std::string, std::string> out;
  if (value == nullptr || value->is_null()) return out;
  const auto type_error = [&] {
    return std::unexpected(
        error(field, fmt::format("invalid type for `{}`: expected an object of strings", field)));
  };
  if (!value->is_object()) return type_error();
  for (const auto& [key, item] : value->items()) {
    if (!item.is_string()) return type_error();
    out[key] = item.get<std::string>();
  }
  return out;
}

ArgResult<std::optional<int64_t>> Args::optional_integer(std::string_view field, int64_t min,
                                                         int64_t max) const {
  if (!is_object_) return std::unexpected(error(field, "expected a JSON object of arguments"));
  const Json* value = find(field);
  if (value == nullptr || value->is_null()) return std::optional<int64_t>();
  const auto range_error = [&] {
    return std::unexpected(error(
        field,
        fmt::format("invalid value for `{}`: expected an integer from {} to {}", field, min, max)));
  };
  // The JSON library keeps parsed non-negative integers as unsigned. They are compared with max
  // before the cast to int64_t, because 18446744073709551615 would turn into -1. `max` must not be
  // negative, since its own cast would make it a huge bound.
  if (value->is_number_unsigned()) {
    const auto v = value->get<uint64_t>();
    if (v > static_cast<uint64_t>(max) || static_cast<int64_t>(v) < min) return range_error();
    return std::optional<int64_t>(static_cast<int64_t>(v));
  }
  // Fractions and values that are not numbers get the same text as a number out of range: 1.5 and
  // "80" are both refused here.
  if (!value->is_number_integer()) return range_error();
  const auto v = value->get<int64_t>();
  if (v < min || v > max) return range_error();
  return std::optional<int64_t>(v);
}

ArgResult<int64_t> Args::required_integer(std::string_view field, int64_t min, int64_t max) const {
  auto value = optional_integer(field, min, max);
  if (!value) return std::unexpected(value.error());
  // optional_integer gives nullopt for absent and null alike, so null counts as missing here,
  // unlike in required_string.
  if (!*value) {
    return std::unexpected(record_key_.empty()
                               ? error(field, fmt::format("missing required key {}", field))
                               : error(field, fmt::format("missing field `{}`", field)));
  }
  return **value;
}

ArgResult<Args> Args::record(std::string_view key) const {
  if (!is_object_) return std::unexpected(error(key, "expected a JSON object of arguments"));
  const Json* value = find(key);
  if (value == nullptr)
    return std::unexpected(error(key, fmt::format("missing required key {}", key)));
  if (!value->is_object()) {
    return std::unexpected(
        error(key, fmt::format("invalid type for `{}`: expected an object", key)));
  }
  // Takes `key` as the record key even when this Args is itself a record, where optional_record
  // would keep the outer one.
  return Args(command_, std::string(key), value, true);
}

ArgResult<std::vector<Args>> Args::record_list(std::string_view key) const {
  if (!is_object_) return std::unexpected(error(key, "expected a JSON object of arguments"));
  const Json* value = find(key);
  if (value == nullptr)
    return std::unexpected(error(key, fmt::format("missing required key {}", key)));
  if (!value->is_array()) {
    return std::unexpected(
        error(key, fmt::format("invalid type for `{}`: expected an array", key)));
  }
  std::vector<Args> out;
  // The loop must go by reference: &item below is kept in the new Args and has to point into the
  // caller's array, not to a loop variable that is gone after each turn.
  for (const auto& item : *value) {
    if (!item.is_object()) {
      return std::unexpected(error(key, "invalid type: expected an array of objects"));
    }
    out.push_back(Args(command_, std::string(key), &item, true));
  }
  return out;
}

}  // namespace keldora
