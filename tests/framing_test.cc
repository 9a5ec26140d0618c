// SPDX-License-Identifier: MIT
#include "transport/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oq::transport {
namespace {

// Checks the way from fields to a wire line and back, the strict UTF-8 test, and the buffer that
// cuts arriving bytes into lines. The buffer tests feed bytes with append and drain them with
// take_line, which gives a line with its ending, gives nothing while no LF has come, or throws
// bad_line past the bound. A buffer stays in use after a throw, so the tests also check that the
// refused line's tail is dropped and the next line comes out whole.
struct frame_case {
  data_to_write data;
  std::string wire;
};

// An empty string and a single empty field give the same wire bytes, a bare CR LF.
TEST(Framing, WritesFieldsJoinedByTabAndEndedByCrLf) {
  const frame_case cases[] = {
      {line_fields{"a", "", "b"}, "a\t\tb\r\n"},
      {std::string(), "\r\n"},
      {line_fields{""}, "\r\n"},
      {line_fields{"EURUSD", "buy", "1.0850"}, "EURUSD\tbuy\t1.0850\r\n"},
      {line_fields{"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"}, "\xc3\xa9t\xc3\xa9\t\xe2\x82\xac\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame(c.data), c.wire);
}

struct split_case {
  std::string wire;
  line_fields fields;
};

// There is one field more than there are TABs, so an empty line gives one empty field, not none.
// Only the closing CR LF is taken off.
TEST(Framing, SplitsAReceivedLine) {
  const split_case cases[] = {
      {"get\r\n", {"get"}},
      {"ACC1\tx\r\n", {"ACC1", "x"}},
      {"\r\n", {""}},
      {"get\n", {"get\n"}},  // a bare LF stays part of the line
      {"a\rb\r\n", {"a\rb"}},
      {"\t\r\n", {"", ""}},
      {"a\t\tb\r\n", {"a", "", "b"}},
      {"\xc3\xa9t\xc3\xa9\r\n", {"\xc3\xa9t\xc3\xa9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_line(c.wire), c.fields) << c.wire;
}

TEST(Framing, WrittenFieldsComeBackUnchanged) {
  const line_fields fields{"EURUSD", "", "buy", "\xf0\x9f\x93\x88"};
  EXPECT_EQ(split_line(frame(fields)), fields);
}

// C0 AF and E0 80 AF both carry the value 0x2F, which must be written as one byte. ED A0 80 would
// be U+D800 and F4 90 80 80 would be U+110000.
TEST(Framing, Utf8IsStrict) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x93\x88", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"\x80", false},
  };
  for (const auto& [bytes, ok] : cases) {
    EXPECT_EQ(valid_utf8(bytes), ok) << testing::PrintToString(bytes);
    // With a proper line ending added, the encoding is all that split_line can object to.
    if (!ok) {
      EXPECT_THROW(split_line(bytes + "\r\n"), bad_line);
    }
  }
}

TEST(LineBuffer, TakesOneLineAtATimeAndKeepsTheRest) {
  line_buffer b;
  const std::string two = "get\r\nACC1\tx\r\npart";
  b.append(two.data(), two.size());
  EXPECT_EQ(b.take_line(), "get\r\n");
  EXPECT_EQ(b.take_line(), "ACC1\tx\r\n");
  EXPECT_EQ(b.take_line(), std::nullopt);
  // These bytes join the "part" kept from before. A LF alone ends a line for the buffer, though
  // split_line would keep it as data.
  b.append("ial\n", 4);
  EXPECT_EQ(b.take_line(), "partial\n");
  EXPECT_TRUE(b.empty());
}

TEST(LineBuffer, RefusesALineOverTheBound) {
  line_buffer b;
  std::string big(max_line_bytes, 'x');
  b.append(big.data(), big.size());
  EXPECT_EQ(b.take_line(), std::nullopt);  // exactly at the bound: still waiting
  b.append("y", 1);
  EXPECT_THROW(b.take_line(), bad_line);
  // The refused bytes are let go at the throw, without waiting for the line's LF.
  EXPECT_TRUE(b.empty());
}

TEST(LineBuffer, BoundCountsEveryByteBeforeTheLf) {
  for (bool over : {false, true}) {
    line_buffer b;
    // With its CR, this line has max_line_bytes bytes before the LF, or one more.
    std::string line(max_line_bytes - 1 + (over ? 1 : 0), 'x');
    line += "\r\nnext\r\n";
    b.append(line.data(), line.size());
    if (over) {
      EXPECT_THROW(b.take_line(), bad_line);
    } else {
      // The line comes with its LF: max_line_bytes - 1 letters, the CR and the LF.
      EXPECT_EQ(b.take_line()->size(), max_line_bytes + 1);
    }
    EXPECT_EQ(b.take_line(), "next\r\n");  // the line after it survives
  }
}

TEST(LineBuffer, DropsTheTailOfARefusedLine) {
  // However the over-long line is cut into arrivals, it is refused once and its tail is
  // never taken for a line.
  for (std::size_t tail : {std::size_t{1}, max_line_bytes / 2, max_line_bytes + 10}) {
    line_buffer b;
    std::string head(max_line_bytes + 1, 'x');
    b.append(head.data(), head.size());
    EXPECT_THROW(b.take_line(), bad_line);
    std::string rest(tail, 'y');
    b.append(rest.data(), rest.size());
    // Even a tail that is itself longer than the bound brings no second throw.
    EXPECT_EQ(b.take_line(), std::nullopt);
    // The first LF here only ends the refused line; what follows it is a line again.
    b.append("y\r\nnext\r\n", 9);
    EXPECT_EQ(b.take_line(), "next\r\n");
    EXPECT_TRUE(b.empty());
  }
}

TEST(LineBuffer, ABoundOfItsOwnIsKeptAcrossArrivals) {
  // The bound is the buffer's: a small one is met, and refused past, as the server's is.
  struct bound_case {
    std::size_t bound;
    std::vector<std::string> arrivals;
    std::vector<std::string> taken;  // lines in order; "!" for a refusal
  };
  // With bound 3, "ab" then "c\r\n" is refused, for "abc\r" is four bytes before the LF. "abcd" is
  // refused at once, "efgh" is dropped, and "ok" is taken after the LF.
  const bound_case cases[] = {
      {0, {"\n", "x\n", "\n"}, {"\n", "!", "\n"}},
      {3, {"abc\n"}, {"abc\n"}},
      {3, {"ab", "c\r\n"}, {"!"}},
      {3, {"a", "b", "c", "d", "e\nok\n"}, {"!", "ok\n"}},
      {3, {"abcd", "efgh", "\nok\n"}, {"!", "ok\n"}},
      {3, {"ab\nabcd\nab\n"}, {"ab\n", "!", "ab\n"}},
      {5, {"a\r", "\nb\r\n"}, {"a\r\n", "b\r\n"}},
  };
  for (const auto& c : cases) {
    line_buffer b(c.bound);
    std::vector<std::string> taken;
    for (const auto& a : c.arrivals) {
      b.append(a.data(), a.size());
      // One arrival may hold several lines, so the buffer is drained until it has none. A refusal
      // does not end the loop, since a good line may stand behind it.
      for (;;) {
        try {
          auto line = b.take_line();
          if (!line) break;
          taken.push_back(*line);
        } catch (const bad_line& e) {
          EXPECT_EQ(std::string(e.what()), "line longer than " + std::to_string(c.bound) + " bytes");
          taken.push_back("!");
        }
      }
    }
    EXPECT_EQ(taken, c.taken) << "bound " << c.bound << ", first arrival " << c.arrivals.front();
    EXPECT_TRUE(b.empty());
  }
}

}  // namespace
}  // namespace oq::transport
