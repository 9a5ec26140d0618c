// SPDX-License-Identifier: MIT
// Fuzz target: the client library's reading of reply lines (lib/reply_lines.h) from a
// stream that the input scripts: arrivals of bytes cut anywhere, time-outs, and the
// server's end. Checked against line_model, with lines ended by CR LF only: every line returned was sent whole and in
// order, a time-out or the end is reported only with no whole line left unread, the
// end exactly once it has been read, and no call reads on after the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "check.h"
#include "input.h"
#include "lib/reply_lines.h"
#include "line_model.h"
#include "transport/client.h"
#include "transport/framing.h"

namespace {

namespace tp = oq::transport;

using oq::fuzz::input;

const char* const tokens[] = {"\r\n", "\n", "\r", "EURUSD\t1.0850", "\t", "x", "\xc3\xa9", "\xff"};

// The server's side of the connection, as the input scripts it.
class scripted_stream final : public tp::client_stream {
 public:
  scripted_stream(input& in, oq::fuzz::line_model& model) : in_(in), model_(model) {}
  bool write_all(std::string_view) override { return true; }
  bool finish(tp::clock::time_point) override { return true; }
  long read_some(char* buf, std::size_t n, tp::clock::time_point) override {
    ++reads;
    if (ended) return 0;
    if (pending_.empty()) {
      if (in_.done()) {
        ended = true;
        return 0;
      }
      const std::uint8_t op = in_.byte();
      switch (op % 8) {
        case 0:
          last_was_timeout = true;
          return -1;
        case 1:
          ended = true;
          return 0;
        case 2: {  // a long run, to cross the bound and the read size
          const std::size_t n = std::size_t{in_.byte()} * 24;
          const char c = static_cast<char>(in_.byte());
          pending_.assign(c == '\n' ? n % 8 : n, c);  // not thousands of empty lines
          break;
        }
        case 3:
          for (int k = in_.byte() % 8 + 1; k > 0; --k) pending_ += tokens[in_.byte() % std::size(tokens)];
          break;
        default:
          pending_ = in_.bytes(in_.byte() % 32 + 1);
          break;
      }
      if (pending_.empty()) pending_ = "\n";
    }
    last_was_timeout = false;
    const std::size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    for (std::size_t i = 0; i < k; ++i) model_.feed(pending_[i]);
    pending_.erase(0, k);
    return static_cast<long>(k);
  }

  int reads = 0;
  bool ended = false;
  bool last_was_timeout = false;

 private:
  input& in_;
  oq::fuzz::line_model& model_;
  std::string pending_;  // an arrival larger than the caller's buffer, its rest
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input in(data, size);
  const std::size_t bound = std::size_t{in.byte()} * 2 + (in.byte() & 1);
  oq::fuzz::line_model model(bound, true);
  scripted_stream stream(in, model);
  oq::lib::line_reader reader(stream, bound);
  auto& events = model.events();
  const auto deadline = tp::clock::now();
  for (;;) {
    const int reads_before = stream.reads;
    const bool ended_before = stream.ended;
    bool hung_up = false;
    std::optional<std::string> line;
    try {
      line = reader.next(deadline, &hung_up);
    } catch (const tp::bad_line&) {
      OQ_CHECK(!events.empty() && events.front().kind == oq::fuzz::model_event::too_long,
               "a line within the bound was refused");
      return 0;  // the client tool stops on it
    }
    // A call after the end reads once, sees the end again and returns.
    if (ended_before) OQ_CHECK(stream.reads - reads_before <= 1, "read on after the server's end");
    if (line) {
      OQ_CHECK(!events.empty(), "a line that was not sent whole (%zu bytes)", line->size());
      oq::fuzz::model_event want = std::move(events.front());
      events.pop_front();
      OQ_CHECK(want.kind == oq::fuzz::model_event::line, "an over-long line was returned");
      std::string text = want.bytes;
      text.resize(text.size() - 2);  // a line ends at CR LF only
      OQ_CHECK(*line == text, "line differs (%zu vs %zu bytes)", line->size(), text.size());
      continue;
    }
    OQ_CHECK(events.empty(), "nothing returned with %zu whole lines unread", events.size());
    OQ_CHECK(stream.reads > reads_before, "nothing returned without a read");
    if (hung_up) {
      OQ_CHECK(stream.ended, "the end reported before the server's end");
      if (ended_before) return 0;  // reported again on the call after it: done
    } else {
      OQ_CHECK(stream.last_was_timeout && !stream.ended, "nothing returned, neither a time-out nor the end");
    }
  }
}
