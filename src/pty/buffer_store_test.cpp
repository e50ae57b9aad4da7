/*
 * Tests the two steps that terminal output goes through: `Utf8Stream`, which makes valid UTF-8 of
 * raw reads, and `BufferStore`, which keeps the newest part of it. The store tests compare the
 * history with the full stream around the limit, and the stream tests cut characters at awkward
 * places.
 */
#include "pty/buffer_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/utf8.hpp"
#include "pty/utf8_stream.hpp"

namespace keldora::pty {
namespace {

constexpr size_t kLimit = BufferStore::kLimit;

TEST(BufferStoreTest, KeepsTheNewestBytesFromACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* what;
    std::vector<std::string> appends;
    std::string expected;
  };
  // In the third case the text is two bytes over the limit, so the cut lands on the euro sign's
  // last byte and moves past it, leaving one byte less than the limit. In the last, the first two
  // appends fill the limit exactly and the seven bytes of "tail" and the euro sign push out seven
  // of the `x`.
  const std::vector<Case> cases = {
      {"exactly the limit stays whole", {std::string(kLimit, 'a')}, std::string(kLimit, 'a')},
      {"one byte over drops the oldest byte",
       {"b", std::string(kLimit, 'a')},
       std::string(kLimit, 'a')},
      {"a cut inside a character moves to the next one",
       {euro + std::string(kLimit - 1, 'a')},
       std::string(kLimit - 1, 'a')},
      {"the bound holds across appends",
       {std::string(kLimit - 10, 'x'), "0123456789", "tail" + euro},
       std::string(kLimit - 10 - 7, 'x') + "0123456789tail" + euro},
  };
  for (const auto& c : cases) {
    BufferStore store;
    store.add("id");
    for (const auto& piece : c.appends) store.append("id", piece);
    const std::string got = store.get("id");
    EXPECT_EQ(got.size(), c.expected.size()) << c.what;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 100,000 bytes.
    EXPECT_TRUE(got == c.expected) << c.what;
  }
}

TEST(BufferStoreTest, ManyReadsKeepAValidSuffixOfTheStream) {
  BufferStore store;
  store.add("id");
  std::string stream;
  // 4,096-byte pieces of two-, three- and four-byte characters, as a busy terminal sends them.
  const std::string chars = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Nine-byte groups make this 4,104 bytes, so the 25th append passes the limit and the 49th is
  // the first to erase dropped bytes.
  std::string piece;
  while (piece.size() < 4096) piece += chars;
  for (int i = 0; i < 100; ++i) {
    // Offsets count every byte printed, also those the history no longer holds.
    ASSERT_EQ(store.append("id", piece), stream.size());
    stream += piece;
    ASSERT_EQ(store.written("id"), stream.size());
    const std::string got = store.get("id");
    ASSERT_LE(got.size(), kLimit);
    // The cut can skip at most the three continuation bytes of a four-byte character.
    ASSERT_GE(got.size(), std::min(stream.size(), kLimit - 3));
    ASSERT_TRUE(is_valid_utf8(got));
    ASSERT_TRUE(stream.ends_with(got));
  }
}

TEST(BufferStoreTest, OnlyAddedSessionsKeepOutput) {
  BufferStore store;
  store.append("never-added", "lost");
  EXPECT_EQ(store.get("never-added"), "");
  store.add("a");
  store.add("b");
  EXPECT_EQ(store.get("a"), "");
  store.append("a", "one");
  store.append("b", "two");
  store.remove("a");
  store.append("a", "after close");
  EXPECT_EQ(store.get("a"), "");
  EXPECT_EQ(store.get("b"), "two");
  store.clear();
  store.append("b", "after close all");
  EXPECT_EQ(store.get("b"), "");
}

TEST(Utf8StreamTest, CharactersSplitAcrossReadsArriveWhole) {
  // The last "b" is a literal of its own because a hex escape would take it as another digit.
  const std::string text =
      "a\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC"
      "b";
  // Cuts at 0 and at the end also feed an empty piece.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8Stream stream;
    std::string out = stream.feed(text.substr(0, cut));
    out += stream.feed(text.substr(cut));
    out += stream.finish();
    EXPECT_EQ(out, text) << "cut at " << cut;
  }
}

TEST(Utf8StreamTest, OnlyInvalidBytesBecomeReplacementCharacters) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  Utf8Stream stream;
  // 0xFF can start no character and is replaced at once, while F0 9F may still be completed and is
  // held back.
  EXPECT_EQ(stream.feed("a\xFF"
                        "b\xF0\x9F"),
            "a" + kReplacement + "b");
  // A held-back start followed by something that cannot continue it.
  EXPECT_EQ(stream.feed("c"), kReplacement + "c");
  EXPECT_EQ(stream.feed("\xE2\x82"), "");
  EXPECT_EQ(stream.finish(), kReplacement);
  EXPECT_EQ(stream.finish(), "");
}

}  // namespace
}  // namespace keldora::pty
