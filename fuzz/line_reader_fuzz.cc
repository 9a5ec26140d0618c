// Fuzz target: the line reader (line_buffer + split_line) against line_model.
// The input is a list of steps: chunks of bytes as a client's writes might bring
// them, long runs of one byte (to reach the line bound), and departures of the client.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "line_model.h"
#include "transport/framing.h"

namespace {

using oq::transport::bad_line;
using oq::transport::line_buffer;
using oq::transport::max_line_bytes;

class input {
 public:
  input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  std::string bytes(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) n = static_cast<std::size_t>(end_ - p_);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Reads every line that the buffer holds and checks each against the model's next event.
void drain(line_buffer& buffer, oq::fuzz::line_model& model) {
  auto& events = model.events();
  for (;;) {
    std::optional<std::string> got;
    bool refused = false;
    try {
      got = buffer.take_line();
    } catch (const bad_line&) {
      refused = true;
    }
    if (!got && !refused) {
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
    OQ_CHECK(*got == want.bytes, "line bytes differ (%zu vs %zu bytes)", got->size(), want.bytes.size());
    auto fields = want.fields();
    try {
      auto split = oq::transport::split_line(*got);
      OQ_CHECK(fields.has_value(), "invalid UTF-8 was accepted");
      OQ_CHECK(split == *fields, "fields differ (%zu vs %zu)", split.size(), fields->size());
    } catch (const bad_line&) {
      OQ_CHECK(!fields.has_value(), "valid UTF-8 was refused");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::size_t runs[] = {max_line_bytes - 1, max_line_bytes, max_line_bytes + 1,
                                     2 * max_line_bytes + 3, 4096, 3};
  input in(data, size);
  line_buffer buffer;
  oq::fuzz::line_model model(max_line_bytes);
  int long_runs = 0;
  while (!in.done()) {
    const std::uint8_t op = in.byte();
    std::string chunk;
    switch (op % 8) {
      case 5: {  // a run of one byte
        const char c = static_cast<char>(in.byte());
        std::size_t n = runs[in.byte() % 6];
        if (c == '\n' || (n > 4096 && ++long_runs > 1)) n = 3;  // keeps each input fast
        buffer.append(std::string(n, c).data(), n);
        if (c == '\n')
          for (std::size_t i = 0; i < n; ++i) model.feed(c);
        else
          model.feed_run(c, n);
        drain(buffer, model);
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
    drain(buffer, model);
  }
  return 0;
}
