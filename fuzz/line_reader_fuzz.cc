// SPDX-License-Identifier: MIT
// Fuzz target: the line reader (line_buffer + split_line) against line_model.
// The input chooses the bound (0 to 511 bytes), then a list of steps: chunks of bytes as
// a client's writes might bring them, runs of one byte around the bound, and
// departures of the client.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "check.h"
#include "input.h"
#include "line_model.h"
#include "transport/framing.h"

namespace {

using oq::transport::bad_line;
using oq::transport::line_buffer;

using oq::fuzz::input;

// Reads every line that the buffer holds and checks each against the model's next
// event, through take_line or, for most steps, next_line: an exception costs a system
// call under ASan, more than the rest of a step.
void drain(line_buffer& buffer, oq::fuzz::line_model& model, bool throwing) {
  auto& events = model.events();
  std::string got;
  for (;;) {
    bool refused = false, whole = false;
    if (throwing) {
      try {
        if (auto line = buffer.take_line()) got = std::move(*line), whole = true;
      } catch (const bad_line& e) {
        OQ_CHECK(std::string(e.what()) == "line longer than " + std::to_string(buffer.bound()) + " bytes",
                 "refusal text: %s", e.what());
        refused = true;
      }
    } else {
      got.clear();
      const auto s = buffer.next_line(got);
      whole = s == line_buffer::status::line;
      refused = s == line_buffer::status::too_long;
      OQ_CHECK(whole || got.empty(), "next_line set a line it did not return");
    }
    if (!whole && !refused) {
      OQ_CHECK(events.empty(), "reader has no line, the model has %zu events", events.size());
      return;
    }
    OQ_CHECK(!events.empty(), "reader gave a %s the model does not have", refused ? "refusal" : "line");
    oq::fuzz::model_event want = std::move(events.front());
    events.pop_front();
    if (want.kind == oq::fuzz::model_event::too_long) {
      OQ_CHECK(refused, "an over-long line was not refused");
      continue;
    }
    OQ_CHECK(!refused, "a line of %zu bytes was refused as too long", want.bytes.size());
    OQ_CHECK(got == want.bytes, "line bytes differ (%zu vs %zu bytes)", got.size(), want.bytes.size());
    auto fields = want.fields();
    const bool valid = oq::transport::valid_utf8(got);
    OQ_CHECK(valid == fields.has_value(), "%s UTF-8 was %s", valid ? "invalid" : "valid", valid ? "accepted" : "refused");
    if (valid) {
      auto split = oq::transport::split_line(got);
      OQ_CHECK(split == *fields, "fields differ (%zu vs %zu)", split.size(), fields->size());
    } else if (throwing) {
      bool thrown = false;
      try {
        oq::transport::split_line(got);
      } catch (const bad_line&) {
        thrown = true;
      }
      OQ_CHECK(thrown, "split_line took invalid UTF-8");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input in(data, size);
  // The input's first byte picks the bound: the server's is a mebibyte, but every path
  // around a bound is the same at 0, 5 or 300 bytes and costs microseconds to reach.
  const std::size_t bound = std::size_t{in.byte()} * 2 + (in.byte() & 1);
  const std::size_t runs[] = {bound == 0 ? 0 : bound - 1, bound, bound + 1, 2 * bound + 3, bound + 64, 3};
  line_buffer buffer(bound);
  oq::fuzz::line_model model(bound);
  while (!in.done()) {
    const std::uint8_t op = in.byte();
    std::string chunk;
    switch (op % 8) {
      case 5: {  // a run of one byte
        const char c = static_cast<char>(in.byte());
        std::size_t n = runs[in.byte() % std::size(runs)];
        if (c == '\n') n = std::min<std::size_t>(n, 3);  // a run of empty lines finds nothing new
        buffer.append(std::string(n, c).data(), n);
        if (c == '\n')
          for (std::size_t i = 0; i < n; ++i) model.feed(c);
        else
          model.feed_run(c, n);
        drain(buffer, model, op >= 0xFC);
        continue;
      }
      case 6:  // the client goes; the reader starts afresh
        buffer.clear();
        model.reset();
        continue;
      case 7:
        chunk = in.bytes(std::size_t{in.byte()} * 8);
        break;
      default:
        chunk = in.bytes(op % 8 == 0 ? 1 : in.byte() % 64);
        break;
    }
    buffer.append(chunk.data(), chunk.size());
    for (char c : chunk) model.feed(c);
    drain(buffer, model, op >= 0xFC);
  }
  return 0;
}
