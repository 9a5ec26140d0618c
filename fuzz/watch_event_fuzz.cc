// SPDX-License-Identifier: MIT
// Fuzz target: the client library's reading of the watch pipe's lines
// (lib/watch_events.h). Half the inputs are lines as they come, checked to be read
// into an event whose parts are views of the line and whose text says it again; the
// other half are events the server writes (relay/watchers.h), checked to be read back
// as the very event that was written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "lib/watch_events.h"
#include "relay/watchers.h"
#include "transport/framing.h"

namespace {

namespace tp = oq::transport;

const char* const tokens[] = {"data", "start", "end", "ready", "\t", "0", "7", "18446744073709551615",
                              "99999999999999999999", "A", "\xc3\xa9", "\xff", "\r", "", "x", "-1"};

std::string decode(const std::uint8_t*& p, const std::uint8_t* end) {
  constexpr std::size_t n = std::size(tokens);
  std::string text;
  while (p < end) {
    std::uint8_t t = *p++;
    if (t == 0xff) break;  // the end of this piece
    if (t % (n + 1) == n) {
      if (p < end) text += static_cast<char>(*p++);
    } else {
      text += tokens[t % (n + 1)];
    }
  }
  return text;
}

void read_as_sent(const std::string& text) {
  std::string why;
  auto w = oq::lib::parse_watch_line(text, &why);
  if (!w) {
    OQ_CHECK(!why.empty(), "refused without a reason");
    return;
  }
  OQ_CHECK(tp::valid_utf8(text), "took a line that is not UTF-8");
  if (w->ready) {
    OQ_CHECK(text == "ready", "ready");
    return;
  }
  const char* kind = w->kind == OQ_EVENT_DATA ? "data" : w->kind == OQ_EVENT_START ? "start" : "end";
  OQ_CHECK(w->kind == OQ_EVENT_DATA || w->kind == OQ_EVENT_START || w->kind == OQ_EVENT_END, "kind");
  OQ_CHECK(w->name.find('\t') == std::string_view::npos, "a name with a TAB");
  // The parts are where the line has them.
  OQ_CHECK(w->name.data() >= text.data() && w->name.data() + w->name.size() <= text.data() + text.size(), "name");
  OQ_CHECK(text.compare(0, std::strlen(kind), kind) == 0, "kind word");
  if (w->kind == OQ_EVENT_DATA) {
    OQ_CHECK(text.size() >= w->line.size() &&
                 text.compare(text.size() - w->line.size(), w->line.size(), w->line) == 0,
             "the line is the end of the text");
  } else {
    OQ_CHECK(w->line.empty(), "a line on a start or end");
  }
}

void read_as_written(const std::string& name, const std::string& line, std::uint8_t shape, std::uint64_t missed) {
  // What a server sends: names without TAB or LF (the watch pipe leaves those out), lines
  // as a host's fields.
  if (name.find_first_of("\t\n") != std::string::npos || !tp::valid_utf8(name)) return;
  const tp::line_fields fields = tp::split_line(line + "\r\n");
  const tp::data_to_write data = fields, none = std::string();
  const tp::data_to_write* state = shape % 3 == 0 ? nullptr : shape % 3 == 1 ? &none : &data;
  const std::string text = oq::relay::watch_event_line(name, state, missed);
  std::string why;
  auto w = oq::lib::parse_watch_line(text, &why);
  OQ_CHECK(w && !w->ready, "the server's line was refused: %s", why.c_str());
  OQ_CHECK(w->name == name && w->missed == missed, "name or count changed");
  const int kind = !state ? OQ_EVENT_END : state == &none ? OQ_EVENT_START : OQ_EVENT_DATA;
  OQ_CHECK(w->kind == kind, "kind changed");
  if (kind == OQ_EVENT_DATA) {
    std::string expect = line;
    if (!expect.empty() && expect.back() == '\n') expect.pop_back();
    OQ_CHECK(w->line == expect, "the line changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* p = data + 1;
  const std::uint8_t* end = data + size;
  if (data[0] & 1) {
    read_as_sent(decode(p, end));
    return 0;
  }
  std::uint64_t missed = 0;
  for (int i = 0; i < 8 && p < end; ++i) missed = missed << 8 | *p++;
  const std::string name = decode(p, end);
  std::string line = decode(p, end);
  // A line on the wire ends at its LF: only the last byte may be one.
  if (line.find('\n') != std::string::npos && line.find('\n') + 1 != line.size()) return 0;
  if (!tp::valid_utf8(line)) return 0;
  read_as_written(name, line, data[0] >> 1, missed);
  return 0;
}
