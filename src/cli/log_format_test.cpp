/*
 * Feeds event names and raw JSON payloads to a LogFormat and compares the result with exact output
 * bytes or with the fields read from them. The two helpers supply a fixed two-service table and
 * payloads in the runner's key order; payloads in other shapes are written out by hand, so both
 * the prefix-matching path and the full parse are covered. Tests that reuse one format across
 * events also exercise the prefixes it remembers, while the table-driven test builds a new one for
 * each case. Colour is off except in the last test, which pins the escape sequences.
 */
#include "cli/log_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldora::cli {
namespace {

// The order matters: a service's position here is the index that events report, so db is 0 and
// frontend is 1. The eight letters of frontend set the column width, so db gets six spaces of
// padding before the space and the mark.
std::vector<PrintedService> services() {
  return {{.project_id = "shop", .service_id = "db", .name = "db"},
          {.project_id = "shop", .service_id = "frontend", .name = "frontend"}};
}

// A `service-log` payload as the runner writes it.
std::string log_payload(const std::string& service, const std::string& stream,
                        const std::string& escaped_line, const std::string& project = "shop",
                        const std::string& after_line = "") {
  // The line is pasted in as it stands, so callers pass an already escaped JSON string body. The
  // command value holds escaped quotes and a comma, which the search for the end of the prefix has
  // to get past. Text for after_line lands between the line's closing quote and the brace, so it
  // must begin with a comma.
  return R"({"projectId":")" + project + R"(","serviceId":")" + service +
         R"(","command":"run \"it\", now","commandIndex":0,"totalCommands":1,"stream":")" + stream +
         R"(","line":")" + escaped_line + "\"" + after_line + "}";
}

TEST(LogFormat, PrintsEachEventAsOnePaddedPrefixedLine) {
  struct Case {
    const char* what;
    std::string name;
    std::string payload;
    // Empty when the event must add nothing at all, not even a newline.
    std::string expected;
  };
  // For statuses the phase shapes the text: stopped with phase waiting prints "waiting for", while
  // degraded stays visible in front of the restart. Milliseconds print as seconds with one
  // decimal, so 2345 gives 2.3 s and 2000 gives 2.0 s.
  const std::vector<Case> cases = {
      {"stdout, padded to the longest name", "service-log", log_payload("db", "stdout", "ready"),
       "db       | ready\n"},
      {"the longest name", "service-log", log_payload("frontend", "stdout", "ok"),
       "frontend | ok\n"},
      {"stderr is marked", "service-log", log_payload("db", "stderr", "warning"),
       "db       ! warning\n"},
      {"the runner's own lines", "service-log", log_payload("db", "system", "\\u2192 [1 of 1] run"),
       "db       | \u2192 [1 of 1] run\n"},
      {"escapes are decoded", "service-log",
       log_payload("db", "stdout", R"(a \"b\" c\\d\te\u00e9\ud83d\ude00\u001b[1mbold)"),
       "db       | a \"b\" c\\d\te\u00e9\U0001F600\x1b[1mbold\n"},
      {"a lone surrogate becomes U+FFFD", "service-log", log_payload("db", "stdout", R"(x\ud800y)"),
       "db       | x\uFFFDy\n"},
      {"an empty line", "service-log", log_payload("db", "stdout", ""), "db       | \n"},
      {"keys in another order", "service-log",
       R"({"line":"late \"key\"","stream":"stderr","serviceId":"db","projectId":"shop"})",
       "db       ! late \"key\"\n"},
      {"the line before other keys", "service-log",
       R"({"projectId":"shop","serviceId":"db","line":"a \"b\"","stream":"stderr"})",
       "db       ! a \"b\"\n"},
      {"a line that ends like a payload", "service-log",
       R"({"projectId":"shop","serviceId":"db","line":"x\"}","stream":"stderr"})",
       "db       ! x\"}\n"},
      {"a service of another project", "service-log", log_payload("db", "stdout", "x", "other"),
       ""},
      {"a service not chosen", "service-log", log_payload("api", "stdout", "x"), ""},
      {"a status", "service-status",
       R"({"projectId":"shop","serviceId":"frontend","status":"running"})", "frontend * running\n"},
      {"a status with its message", "service-status",
       R"({"projectId":"shop","serviceId":"db","status":"degraded","message":"Command `x` failed"})",
       "db       * degraded (Command `x` failed)\n"},
      {"a service waiting for another", "service-status",
       R"json({"projectId":"shop","serviceId":"frontend","status":"stopped","phase":"waiting","detail":"db (port 5432)"})json",
       "frontend * waiting for db (port 5432)\n"},
      {"a setup command", "service-status",
       R"({"projectId":"shop","serviceId":"db","status":"stopped","phase":"setup","step":2,"steps":3})",
       "db       * setup 2 of 3\n"},
      {"a readiness check under way", "service-status",
       R"({"projectId":"shop","serviceId":"db","status":"running","phase":"checking","detail":"port 5432"})",
       "db       * starting, waiting for port 5432\n"},
      {"a readiness check passed", "service-status",
       R"({"projectId":"shop","serviceId":"db","status":"running","phase":"running","readyAfterMs":2345})",
       "db       * ready after 2.3 s\n"},
      {"a crash that is restarted", "service-status",
       R"({"projectId":"shop","serviceId":"db","status":"degraded","message":"Command `x` failed","phase":"restarting","restarts":2,"retryInMs":2000})",
       "db       * degraded (Command `x` failed), restarting in 2.0 s (restart 2)\n"},
      {"the run, seq and time after the line", "service-log",
       log_payload("db", "stderr", "numbered", "shop", R"(,"run":2,"seq":41,"time":1765879200000)"),
       "db       ! numbered\n"},
      {"a line that reads like those numbers", "service-log",
       log_payload("db", "stdout", R"(x\",\"run\":1,\"seq\":2,\"time\":3})", "shop",
                   R"(,"run":1,"seq":7,"time":9)"),
       "db       | x\",\"run\":1,\"seq\":2,\"time\":3}\n"},
      {"other keys after the numbers", "service-log",
       log_payload("db", "stdout", "extra", "shop", R"(,"run":1,"seq":7,"time":9,"more":true)"),
       "db       | extra\n"},
      {"other events", "pty-output", R"({"sessionId":"s","data":"x"})", ""},
      {"a payload that is not JSON", "service-log", "{\"projectId\":", ""},
  };
  for (const auto& c : cases) {
    // A fresh format starts with no remembered prefixes, so no case can pass or fail because of an
    // earlier one.
    LogFormat format(services(), false);
    std::string out;
    format.append(out, c.name, c.payload);
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

TEST(LogFormat, ReadsTheRunSeqAndTimeOfALine) {
  LogFormat format(services(), false);
  // The first payload has the numbers right after the line, the second scatters them around it and
  // names the service last, which forces the full parse. Both must give the same values.
  for (const std::string& payload :
       {log_payload("db", "stdout", "fast", "shop", R"(,"run":3,"seq":12,"time":99)"),
        std::string(
            R"({"seq":12,"line":"slow","run":3,"serviceId":"db","projectId":"shop","time":99})")}) {
    const FormatEvent event = format.read("service-log", payload);
    ASSERT_EQ(event.kind, FormatEvent::Kind::kLog) << payload;
    EXPECT_EQ(event.run, 3) << payload;
    EXPECT_EQ(event.seq, 12) << payload;
    EXPECT_EQ(event.time_ms, 99) << payload;
  }
  // Without the numbers seq stays unset rather than 0; run_logs relies on that difference when it
  // drops live lines already printed from the store.
  EXPECT_FALSE(format.read("service-log", log_payload("db", "stdout", "plain")).seq);
}

TEST(LogFormat, KeepsEveryStreamApartWhenManyInterleave) {
  // More command streams than the format remembers, taking turns: each line must still be
  // attributed to its own service and stream.
  LogFormat format(services(), false);
  std::string out, expected;
  for (int round = 0; round < 3; ++round) {
    for (int command = 0; command < 12; ++command) {
      // The remainders by 2 and 3 produce all four pairings of service and stream: command 0 is db
      // on stderr, 1 frontend on stdout, 2 db on stdout and 3 frontend on stderr.
      const std::string service = command % 2 ? "frontend" : "db";
      const std::string stream = command % 3 ? "stdout" : "stderr";
      // The command's number makes twelve distinct prefixes even where service and stream repeat,
      // as for commands 0 and 6.
      std::string payload = R"({"projectId":"shop","serviceId":")" + service + R"(","command":"c)" +
                            std::to_string(command) +
                            R"(","commandIndex":0,"totalCommands":1,"stream":")" + stream +
                            R"(","line":"l)" + std::to_string(round) + R"("})";
      format.append(out, "service-log", payload);
      // Padded by hand to eight columns, so the check doesn't lean on the format's own padding.
      // Round 1, command 3 gives "frontend ! l1".
      expected += (service == "db" ? "db      " : "frontend") +
                  std::string(stream == "stderr" ? " ! " : " | ") + "l" + std::to_string(round) +
                  "\n";
    }
  }
  EXPECT_EQ(out, expected);
}

TEST(LogFormat, ReportsStatusChangesOfChosenServices) {
  LogFormat format(services(), false);
  std::string out;
  // With phase starting only that word is printed, yet the returned change still carries the
  // status and the message.
  const auto change = format.append(
      out, "service-status",
      R"({"projectId":"shop","serviceId":"frontend","status":"stopped","message":"Starting service...","phase":"starting"})");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->service, 1u);
  EXPECT_EQ(change->status, "stopped");
  EXPECT_EQ(change->message, "Starting service...");
  EXPECT_EQ(change->phase, "starting");
  // Compared before the next append, because the format adds to out and never clears it.
  EXPECT_EQ(out, "frontend * starting\n");
  const auto ended =
      format.append(out, "service-status",
                    R"({"phase":"ended","status":"degraded","serviceId":"db","projectId":"shop"})");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->service, 0u);
  EXPECT_EQ(ended->phase, "ended");
  EXPECT_FALSE(ended->message);
  // A service outside the table yields no change, so a caller following the run never gets an
  // index for it.
  EXPECT_FALSE(format.append(out, "service-status",
                             R"({"projectId":"shop","serviceId":"api","status":"running"})"));
}

TEST(LogFormat, ColoursNamesAndMarksButNotTheText) {
  LogFormat format(services(), true);
  std::string out;
  format.append(out, "service-log", log_payload("db", "stdout", "plain"));
  format.append(out, "service-log", log_payload("frontend", "stderr", "bad"));
  // One colour spans db's name and mark, while on stderr the mark switches to red after the name.
  // The reset before each newline keeps a colour left open by the service's text from running into
  // the next line.
  EXPECT_EQ(out,
            "\x1b[36mdb       |\x1b[0m plain\x1b[0m\n"
            "\x1b[33mfrontend \x1b[31m!\x1b[0m bad\x1b[0m\n");
}

}  // namespace
}  // namespace keldora::cli
