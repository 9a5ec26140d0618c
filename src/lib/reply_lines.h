// SPDX-License-Identifier: MIT
// Lines from the server as the client library reads them: whole lines only, each once,
// and the server's end reported once every whole line before it has been taken.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "transport/client.h"
#include "transport/framing.h"

namespace oq::lib {

// The next line from `s` without its CR LF, taking what `buffer` already holds first;
// nothing when the deadline passed or the server hung up (then *hung_up is set).
// Throws bad_line for a line over the buffer's bound.
inline std::optional<std::string> next_reply_line(transport::client_stream& s, transport::line_buffer& buffer,
                                                  transport::clock::time_point deadline,
                                                  bool* hung_up = nullptr) {
  char buf[4096];
  for (;;) {
    if (auto line = buffer.take_line()) {
      if (line->size() >= 2 && line->compare(line->size() - 2, 2, "\r\n") == 0)
        line->resize(line->size() - 2);
      else
        line->pop_back();
      return line;
    }
    long n = s.read_some(buf, sizeof buf, deadline);
    if (n <= 0) {
      if (hung_up) *hung_up = n == 0;
      return std::nullopt;
    }
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

class line_reader {
 public:
  explicit line_reader(transport::client_stream& s, std::size_t bound = transport::max_line_bytes)
      : s_(s), buffer_(bound) {}
  std::optional<std::string> next(transport::clock::time_point deadline, bool* hung_up = nullptr) {
    return next_reply_line(s_, buffer_, deadline, hung_up);
  }

 private:
  transport::client_stream& s_;
  transport::line_buffer buffer_;
};

}  // namespace oq::lib
