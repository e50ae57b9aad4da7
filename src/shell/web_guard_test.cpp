/*
 * Exercises the guard's secrets, its request checks and the helpers that read the socket table and
 * the query. Times are passed in as arguments, so expiry is tested without waiting. The socket
 * owner is looked up twice: once for a real loopback connection in the running kernel's table, and
 * once in handmade tables for cases a live system would not produce on demand. Tables of cases
 * carry a label that is printed when a row fails.
 */
#include "shell/web_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "lib/unique_fd.hpp"

namespace keldora::shell {
namespace {

TEST(RandomToken, Is128BitsOfHexAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto token = random_token();
    ASSERT_EQ(token.size(), 32u);
    // Upper-case digits would fail here too.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  // The set drops duplicates, so a single repeated token would leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(WebGuard, AcceptsOnlyOurHostOriginAndToken) {
  const WebGuard guard(41234, "00112233445566778899aabbccddeeff");
  // The table below holds string_views, so these strings have to outlive it.
  const std::string host = "127.0.0.1:41234";
  const std::string origin = "http://127.0.0.1:41234";
  const std::string token = "00112233445566778899aabbccddeeff";
  using Opt = std::optional<std::string_view>;
  struct Case {
    const char* what;
    Opt host, origin, token;
    bool allowed;
  } cases[] = {
      {"our page", host, origin, token, true},
      {"no token", host, origin, std::nullopt, false},
      {"empty token", host, origin, "", false},
      {"wrong token", host, origin, "00112233445566778899aabbccddeefe", false},
      {"token prefix", host, origin, "00112233445566778899aabbccddeef", false},
      {"foreign origin", host, "https://evil.example", token, false},
      {"origin on another port", host, "http://127.0.0.1:41235", token, false},
      {"localhost origin", host, "http://localhost:41234", token, false},
      {"no origin", host, std::nullopt, token, false},
      {"rebound host name", "evil.example:41234", origin, token, false},
      {"other port in Host", "127.0.0.1:80", origin, token, false},
      {"no Host", std::nullopt, origin, token, false},
  };
  // Each refused row changes one input of the accepted first row, so a failure points to the check
  // that let it through. The wrong token differs only in its last digit, and the prefix is one
  // digit short.
  for (const auto& c : cases) {
    EXPECT_EQ(guard.upgrade_allowed(c.host, c.origin, c.token), c.allowed) << c.what;
  }
  EXPECT_TRUE(guard.host_allowed(host));
  EXPECT_FALSE(guard.host_allowed("localhost:41234"));
  EXPECT_EQ(guard.page_url(), "http://127.0.0.1:41234/?token=00112233445566778899aabbccddeeff");
}

// The address handed to the browser holds no token, and opens the page once, within its time.
TEST(WebGuard, TheOneTimeAddressWorksOnceAndOnlyWhileFresh) {
  using std::chrono::seconds;
  const std::string token = "00112233445566778899aabbccddeeff";
  WebGuard guard(41234, token);
  const auto start = std::chrono::steady_clock::now();
  // Before one_time_url is called there is nothing to redeem, whatever text is offered.
  EXPECT_FALSE(guard.redeem_nonce("00112233445566778899aabbccddeeff", start)) << "none given out";

  const std::string prefix = "http://127.0.0.1:41234/__keldora/open?nonce=";
  const std::string url = guard.one_time_url(start);
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_EQ(url.find(token), std::string::npos);
  const std::string nonce = url.substr(prefix.size());
  EXPECT_EQ(nonce.size(), 32u);
  std::string wrong = nonce;
  // Changing one hex digit keeps the length at 32, so the refusal comes from comparing the
  // contents and not from the length check.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Step {
    const char* what;
    std::optional<std::string_view> nonce;
    seconds after;
    bool opens;
  };
  // In order: a wrong nonce does not use up the right one, which works once.
  const Step steps[] = {
      {"no nonce", std::nullopt, seconds(0), false},   {"a wrong nonce", wrong, seconds(1), false},
      {"the token instead", token, seconds(1), false}, {"the nonce", nonce, seconds(59), true},
      {"the nonce again", nonce, seconds(59), false},
  };
  // The steps share one guard and depend on their order. The nonce is accepted at 59 seconds,
  // inside the 60-second lifetime, and its repeat at the same moment fails only because it has
  // been used.
  for (const Step& step : steps) {
    EXPECT_EQ(guard.redeem_nonce(step.nonce, start + step.after), step.opens) << step.what;
  }

  const std::string late = guard.one_time_url(start).substr(prefix.size());
  EXPECT_NE(late, nonce);
  // The deadline itself is already too late, since the time must be strictly below start + 60 s.
  EXPECT_FALSE(guard.redeem_nonce(late, start + kOpenNonceLifetime)) << "expired";
  // Back at the start time the nonce would still be fresh, so only its having been cleared
  // explains this refusal.
  EXPECT_FALSE(guard.redeem_nonce(late, start)) << "an expired nonce is used up";
}

// A real loopback connection is found in /proc/net/tcp under our own uid, from the client's end.
TEST(TcpSocketOwner, NamesTheUserOfTheConnectingEnd) {
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still zero, so the kernel picks a free one, and getsockname below writes it back
  // into `address` for the client to connect to.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // No accept is needed: the kernel completes the handshake for a listening socket, and the
  // connection then appears in the table.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  sockaddr_in client_address = {};
  // The client's own port was also chosen by the kernel, at connect, so it can only be read
  // afterwards.
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_address), &size), 0);

  const auto endpoint = [](const sockaddr_in& a) {
    std::array<uint8_t, 4> bytes{};
    // s_addr is already in network order, the byte order proc_net_tcp_address expects, whereas the
    // port has to be converted to host order.
    std::memcpy(bytes.data(), &a.sin_addr.s_addr, 4);
    return proc_net_tcp_address(bytes, ntohs(a.sin_port));
  };
  std::ifstream in("/proc/net/tcp");
  const std::string table{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The client's end goes first as the local one. Swapping the arguments would ask for the owner
  // of the server's end. The table is printed on failure, as its contents differ from run to run.
  EXPECT_EQ(tcp_socket_owner(table, endpoint(client_address), endpoint(address)), ::geteuid())
      << table;
  // The address part depends on the machine's byte order, so the literal holds only for
  // little-endian. The port is a plain number: 47480 is 0xB978.
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(proc_net_tcp_address({127, 0, 0, 1}, 47480), "0100007F:B978");
  }
}

TEST(TcpSocketOwner, AnswersOnlyForExactlyOneMatch) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // Builds a row with the uid as the eighth field, where tcp_socket_owner reads it; the columns
  // after it are ignored.
  const auto row = [](const char* local, const char* remote, const char* uid) {
    return std::string("   0: ") + local + " " + remote +
           " 01 00000000:00000000 00:00000000 00000000  " + uid + "        0 4242 1\n";
  };
  // One connection on loopback gives two rows with the endpoints swapped. Different uids, 0 and
  // 1000, show which row was chosen.
  const std::string server_end = row("0100007F:B978", "0100007F:D431", "0");
  const std::string client_end = row("0100007F:D431", "0100007F:B978", "1000");
  struct Case {
    const char* what;
    std::string table;
    std::optional<uid_t> owner;
  } cases[] = {
      {"the client's end", header + server_end + client_end, 1000},
      {"no such connection", header + server_end, std::nullopt},
      {"two candidates", header + client_end + row("0100007F:D431", "0100007F:B978", "0"),
       std::nullopt},
      {"a damaged uid", header + row("0100007F:D431", "0100007F:B978", "10x"), std::nullopt},
      {"an empty table", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Every row asks for the same client end. With two candidates the answer is nothing, even
    // though each uid is readable by itself.
    EXPECT_EQ(tcp_socket_owner(c.table, "0100007F:D431", "0100007F:B978"), c.owner) << c.what;
  }
}

TEST(QueryValue, FindsTheNamedParameter) {
  EXPECT_EQ(query_value("token=abc", "token"), "abc");
  EXPECT_EQ(query_value("a=1&token=abc&b=2", "token"), "abc");
  // A name without '=' is present with an empty value, which differs from the nullopt of an absent
  // one.
  EXPECT_EQ(query_value("token", "token"), "");
  EXPECT_EQ(query_value("tokens=abc", "token"), std::nullopt);
  EXPECT_EQ(query_value("", "token"), std::nullopt);
}

}  // namespace
}  // namespace keldora::shell
