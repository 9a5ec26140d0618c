// SPDX-License-Identifier: MIT
// Lines from the server as the client library reads them: whole lines only, each once,
// and the server's end reported once every whole line before it has been taken.
//
// The server ends every line it writes with CR LF, so a line ends there and only
// there: a bare LF inside is part of the line (a host that writes with `echo` leaves
// one at the end of its data), and the receiver's answer and the watcher's event
// carry the same line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "transport/client.h"
#include "transport/framing.h"
#include "transport/transport.h"

namespace oq::lib {

// Bytes of one connection, cut into lines at CR LF.
class reply_buffer {
 public:
  // `bound`: the most bytes a line may have before its final LF (its CR included).
  explicit reply_buffer(std::size_t bound = transport::max_line_bytes) : bound_(bound) {}
  void append(const char* bytes, std::size_t n) { data_.append(bytes, n); }
  bool empty() const { return start_ == data_.size(); }
  // The next whole line without its CR LF, or nothing while none has arrived whole.
  // Throws bad_line once for a line over the bound, as soon as that shows; the rest
  // of it, through its CR LF, is dropped as it comes.
  std::optional<std::string> take_line() {
    for (;;) {
      const std::size_t lf = data_.find('\n', scanned_);
      if (lf == std::string::npos) {
        scanned_ = data_.size();
        if (skipping_) {
          if (!data_.empty()) last_cr_ = data_.back() == '\r';
          reset_bytes();
        } else if (data_.size() - start_ > bound_) {
          refuse(data_.back() == '\r');
        }
        return std::nullopt;
      }
      scanned_ = lf + 1;
      if (skipping_) {
        // The bytes before the LF may have come with an earlier append.
        const bool crlf = lf > 0 ? data_[lf - 1] == '\r' : last_cr_;
        last_cr_ = false;
        if (crlf) {
          skipping_ = false;
          start_ = scanned_;
          compact();
        }
        continue;
      }
      const bool crlf = lf > start_ && data_[lf - 1] == '\r';
      if (lf - start_ > bound_) {
        // Refused; what follows its LF stays to be scanned (the rest of it, or the next).
        if (crlf) {
          start_ = scanned_;
          compact();
        } else {
          skipping_ = true;
        }
        throw transport::bad_line("a line from the server is longer than " + std::to_string(bound_) + " bytes");
      }
      if (!crlf) continue;  // a bare LF: data
      std::string line = data_.substr(start_, lf - 1 - start_);
      start_ = scanned_;
      compact();
      return line;
    }
  }

 private:
  [[noreturn]] void refuse(bool last_cr) {
    skipping_ = true;
    last_cr_ = last_cr;
    reset_bytes();
    throw transport::bad_line("a line from the server is longer than " + std::to_string(bound_) + " bytes");
  }
  void reset_bytes() {
    // A buffer that once held a long line gives its memory back.
    if (data_.capacity() > 64 * 1024)
      std::string().swap(data_);
    else
      data_.clear();
    start_ = scanned_ = 0;
  }
  void compact() {
    if (start_ == data_.size())
      reset_bytes();
    else if (start_ > 64 * 1024 && start_ > data_.size() / 2) {
      data_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
  }

  std::size_t bound_;
  std::string data_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // [start_, scanned_) holds no CR LF
  bool skipping_ = false;    // inside a refused line, up to its CR LF
  bool last_cr_ = false;     // while skipping: the last byte dropped was a CR
};

// The next line from `s` without its CR LF, taking what `buffer` already holds first;
// nothing when the deadline passed or the server hung up (then *hung_up is set).
// Throws bad_line for a line over the buffer's bound.
inline std::optional<std::string> next_reply_line(transport::client_stream& s, reply_buffer& buffer,
                                                  transport::clock::time_point deadline,
                                                  bool* hung_up = nullptr) {
  char buf[4096];
  for (;;) {
    if (auto line = buffer.take_line()) return line;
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
  reply_buffer buffer_;
};

}  // namespace oq::lib
