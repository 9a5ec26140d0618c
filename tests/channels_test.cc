// SPDX-License-Identifier: MIT
#include "client/channels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oq::client {
namespace {

// Checks how a list of pipe names is read into channels, and how channels are written as text and
// JSON. Tables of cases go through read_listing and json_string, while listing_text and
// listing_json are compared with whole expected outputs, so a changed separator, field order or
// final newline shows. The tests share no state, and expected channels stand sorted by name.
struct listing_case {
  std::vector<std::string> pipes;
  listing expected;
};

// The prefix and the last "-H" or "-R" are cut off and the rest is the name: "oq_td_pipe-A-R-H"
// leaves "A-R" with its host end. The prefix's hyphen cannot serve as the suffix's too, so
// "oq_td_pipe-H" is no channel, but "oq_td_pipe--H" is the one with the empty name.
TEST(Channels, ReadFromPipeNames) {
  const listing_case cases[] = {
      {{}, {false, {}}},
      {{"oq_init_pipe"}, {true, {}}},
      {{"oq_td_pipe-ACC1-R", "oq_init_pipe", "oq_td_pipe-ACC1-H"}, {true, {{"ACC1", true, true}}}},
      // One end only, and the order of the listing does not matter.
      {{"oq_td_pipe-B-H", "oq_td_pipe-A-R"}, {false, {{"A", false, true}, {"B", true, false}}}},
      // Names hold anything: the ends' own suffixes, the prefix, nothing at all.
      {{"oq_td_pipe-A-H-H", "oq_td_pipe-A-R-H"}, {false, {{"A-H", true, false}, {"A-R", true, false}}}},
      {{"oq_td_pipe-oq_td_pipe-X-R"}, {false, {{"oq_td_pipe-X", false, true}}}},
      {{"oq_td_pipe--H", "oq_td_pipe--R"}, {false, {{"", true, true}}}},
      {{"oq_td_pipe-a b\r\n-H", "oq_td_pipe-\xc3\xa9-R"}, {false, {{"a b\r\n", true, false}, {"\xc3\xa9", false, true}}}},
      // Pipes that are not a channel's: other programs', helpers, near misses.
      {{"mojo.1234.5", "oq_td_pipe-", "oq_td_pipe-H", "oq_td_pipe-X-h", "oq_td_pipe-X-H.reply",
        "oq_td_pipe-X-H.lock", "oq_td_pipe-X-R.new", "xoq_td_pipe-X-H", "oq_init_pipe.reply"},
       {false, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_listing(c.pipes), c.expected) << testing::PrintToString(c.pipes);
}

// Bytes compare as unsigned values: 0x42, 0x61, 0x62, 0xc3. Compared as signed, 0xc3 would be
// negative and come first.
TEST(Channels, SortedByteByByte) {
  auto l = read_listing({"oq_td_pipe-\xc3\xa9-H", "oq_td_pipe-b-H", "oq_td_pipe-B-H", "oq_td_pipe-a-H"});
  std::vector<std::string> names;
  for (const auto& c : l.channels) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

// Control bytes in a name are escaped, so a CR LF in it cannot split a channel's line. The server
// flag leaves no trace in the text.
TEST(Channels, TextOneLinePerChannel) {
  const listing l{true, {{"ACC1", true, true}, {"H only", true, false}, {"R\r\n\x1b", false, true}}};
  EXPECT_EQ(listing_text(l), "ACC1\thost receiver\nH only\thost\nR\\r\\n\\x1b\treceiver\n");
  EXPECT_EQ(listing_text({true, {}}), "");
}

TEST(Channels, JsonShape) {
  EXPECT_EQ(listing_json({false, {}}), "{\"server\":false,\"channels\":[]}\n");
  EXPECT_EQ(listing_json({true, {{"A", true, false}, {"B", false, true}}}),
            "{\"server\":true,\"channels\":[{\"name\":\"A\",\"host\":true,\"receiver\":false},"
            "{\"name\":\"B\",\"host\":false,\"receiver\":true}]}\n");
}

// `literal` includes the surrounding quotes.
struct json_case {
  std::string text, literal;
};

// Strings with a NUL need their length given, or they would end at it. "a\xff" is apart from "b"
// because a hex escape would take the b as another digit.
TEST(Channels, JsonStringsEscapeWhatTheyMust) {
  const json_case cases[] = {
      {"", "\"\""},
      {"ACC1", "\"ACC1\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"\r\n\t", "\"\\r\\n\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"/", "\"/\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x88", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x88\""},
      // Not UTF-8: each stray byte stands as U+FFFD, the rest is kept.
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"\xc3", "\"\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"\xe2\x82" "x", "\"\\ufffd\\ufffdx\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.literal) << c.literal;
}

}  // namespace
}  // namespace oq::client
