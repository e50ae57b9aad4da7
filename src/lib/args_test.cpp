// Argument decoding: what is accepted, and the exact argument-error texts.
#include <gtest/gtest.h>

#include "lib/args.hpp"

namespace keldora {
namespace {

// Reads `key` from `args` with one Args accessor and renders the outcome as text.
struct Case {
  // Printed when the row fails, since all rows share one EXPECT.
  const char* what;
  const char* args;  // JSON text of the whole arguments value
  // Gets the top-level Args; rows about a field of a record are wrapped by in_payload below.
  std::function<std::string(const Args&)> read;
  const char* expected;
};

// Turns any outcome into one string, so that a single table can cover accessors with different
// result types. The branches need if constexpr: with a plain if, each would have to compile for
// every T, and value_or does not exist on a vector.
template <typename T>
std::string text_of(const ArgResult<T>& result) {
  if (!result) return "error: " + result.error();
  if constexpr (std::is_same_v<T, std::string>) {
    return *result;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return result->value_or("<none>");
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return to_json_text(Json(*result));
  } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    return result->has_value() ? std::to_string(**result) : "<none>";
  } else {
    // Reached by the int64_t of required_integer. A new result type that std::to_string cannot
    // take fails to compile here and needs its own branch.
    return std::to_string(*result);
  }
}

std::string plain(const Args& a) {
  return text_of(a.string("projectId"));
}
// Steps into `payload` first. When that fails, its error is the outcome and `read` is not called,
// which is how the rows with a missing or wrong record get their text.
std::string field_of_payload(const Args& a, const std::function<std::string(const Args&)>& read) {
  auto record = a.record("payload");
  if (!record) return "error: " + record.error();
  return read(*record);
}

TEST(ArgsTest, Decoding) {
  // Captures `read` by value: the returned lambda lives on in the table after this parameter is
  // gone.
  const auto in_payload = [](std::function<std::string(const Args&)> read) {
    return [read](const Args& a) { return field_of_payload(a, read); };
  };
  const auto req = [](const Args& r) { return text_of(r.required_string("name")); };
  const auto opt = [](const Args& r) { return text_of(r.optional_string("port")); };
  const auto list = [](const Args& r) { return text_of(r.string_list("commands")); };
  const auto cols = [](const Args& r) { return text_of(r.optional_integer("cols", 0, 65535)); };
  const auto rows = [](const Args& r) { return text_of(r.required_integer("rows", 0, 65535)); };
  // Only the number of records is rendered, so these rows check that the list is accepted, not
  // what its records hold.
  const auto updates = [](const Args& a) {
    auto list = a.record_list("updates");
    return list ? std::to_string(list->size()) : "error: " + list.error();
  };

  // Similar rows take different paths. Null is a wrong type for the required `projectId` but
  // counts as absent for the optional `port`. Of the refused `cols`, 65536 is one above the limit
  // and 18446744073709551615 is more than int64_t can hold, both caught by the unsigned
  // comparison; -1 fails the signed one, and 1.5 is no integer at all. The expected texts are
  // compared whole, so changing the wording in Args means changing them here.
  const Case cases[] = {
      {"a plain string", R"({"projectId":"p"})", plain, "p"},
      {"texts are used as received", R"({"projectId":"  p "})", plain, "  p "},
      {"missing key", R"({})", plain,
       "error: invalid args `projectId` for command `cmd`: missing required key projectId"},
      {"null arguments count as none", "null", plain,
       "error: invalid args `projectId` for command `cmd`: missing required key projectId"},
      {"wrong type", R"({"projectId":1})", plain,
       "error: invalid args `projectId` for command `cmd`: invalid type for `projectId`: expected "
       "a "
       "string"},
      {"null value for a required key", R"({"projectId":null})", plain,
       "error: invalid args `projectId` for command `cmd`: invalid type for `projectId`: expected "
       "a "
       "string"},
      {"arguments that are not an object", R"([1,2])", plain,
       "error: invalid args `projectId` for command `cmd`: expected a JSON object of arguments"},
      {"a string as arguments", R"("x")", plain,
       "error: invalid args `projectId` for command `cmd`: expected a JSON object of arguments"},
      {"missing record", R"({})", in_payload(req),
       "error: invalid args `payload` for command `cmd`: missing required key payload"},
      {"record not an object", R"({"payload":[]})", in_payload(req),
       "error: invalid args `payload` for command `cmd`: invalid type for `payload`: expected an "
       "object"},
      {"missing field", R"({"payload":{}})", in_payload(req),
       "error: invalid args `payload` for command `cmd`: missing field `name`"},
      {"field of the wrong type", R"({"payload":{"name":true}})", in_payload(req),
       "error: invalid args `payload` for command `cmd`: invalid type for `name`: expected a "
       "string"},
      {"optional absent", R"({"payload":{}})", in_payload(opt), "<none>"},
      {"optional null", R"({"payload":{"port":null}})", in_payload(opt), "<none>"},
      {"optional number", R"({"payload":{"port":3000}})", in_payload(opt),
       "error: invalid args `payload` for command `cmd`: invalid type for `port`: expected a "
       "string "
       "or null"},
      {"list absent", R"({"payload":{}})", in_payload(list), "[]"},
      {"list of strings", R"({"payload":{"commands":["a","b"]}})", in_payload(list),
       R"(["a","b"])"},
      {"list with a number", R"({"payload":{"commands":["a",2]}})", in_payload(list),
       "error: invalid args `payload` for command `cmd`: invalid type for `commands`: expected an "
       "array of strings"},
      {"integer in range", R"({"payload":{"cols":80}})", in_payload(cols), "80"},
      {"integer absent", R"({"payload":{}})", in_payload(cols), "<none>"},
      {"integer too big", R"({"payload":{"cols":65536}})", in_payload(cols),
       "error: invalid args `payload` for command `cmd`: invalid value for `cols`: expected an "
       "integer from 0 to 65535"},
      {"negative integer", R"({"payload":{"cols":-1}})", in_payload(cols),
       "error: invalid args `payload` for command `cmd`: invalid value for `cols`: expected an "
       "integer from 0 to 65535"},
      {"fractional number", R"({"payload":{"cols":1.5}})", in_payload(cols),
       "error: invalid args `payload` for command `cmd`: invalid value for `cols`: expected an "
       "integer from 0 to 65535"},
      {"huge unsigned", R"({"payload":{"cols":18446744073709551615}})", in_payload(cols),
       "error: invalid args `payload` for command `cmd`: invalid value for `cols`: expected an "
       "integer from 0 to 65535"},
      {"required integer missing", R"({"payload":{}})", in_payload(rows),
       "error: invalid args `payload` for command `cmd`: missing field `rows`"},
      {"record list", R"({"updates":[{},{}]})", updates, "2"},
      {"record list empty", R"({"updates":[]})", updates, "0"},
      {"record list of non-objects", R"({"updates":[{},1]})", updates,
       "error: invalid args `updates` for command `cmd`: invalid type: expected an array of "
       "objects"},
      {"record list missing", R"({})", updates,
       "error: invalid args `updates` for command `cmd`: missing required key updates"},
  };
  for (const Case& c : cases) {
    // Needs a name of its own: Args keeps a pointer to it, which must stay valid until the read
    // below is done.
    const Json json = Json::parse(c.args);
    const Args args("cmd", json);
    // The left side is a std::string, so the texts are compared by content and not by pointer.
    EXPECT_EQ(c.read(args), c.expected) << c.what << ": " << c.args;
  }
}

TEST(ArgsTest, StringsKeepEmbeddedNulsAndBytes) {
  Json json = Json::object();
  // The length 4 is needed: without it the constructor would stop at the NUL and yield just "a".
  // The value is set directly because 0xFF never occurs in valid UTF-8, so the parser would refuse
  // it in a JSON text.
  json["projectId"] = std::string("a\0b\xff", 4);
  // The bytes must come back as they went in, neither cut at the NUL nor checked as UTF-8. On an
  // error, value() throws, which fails the test.
  EXPECT_EQ(Args("cmd", json).string("projectId").value(), std::string("a\0b\xff", 4));
}

}  // namespace
}  // namespace keldora
