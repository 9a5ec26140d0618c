// SPDX-License-Identifier: MIT
// A plain model of the line framing, written apart from src/transport/framing.cc so
// that the fuzz targets can check one against the other: bytes go in one at a time,
// and whole lines, bad lines and their fields come out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace oq::fuzz {

// Strict UTF-8 by decoding each code point and checking its value.
inline bool model_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if ((b0 >> 5) == 0x6) {
      len = 2, cp = b0 & 0x1Fu;
    } else if ((b0 >> 4) == 0xE) {
      len = 3, cp = b0 & 0x0Fu;
    } else if ((b0 >> 3) == 0x1E) {
      len = 4, cp = b0 & 0x07u;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if ((b >> 6) != 0x2) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// One result of reading: a whole line (its bytes with the LF) or a refused one.
struct model_event {
  enum kind_t { line, too_long } kind;
  std::string bytes;  // for a line: up to and including its LF
  // For a line: its fields, or nothing when it is not valid UTF-8.
  std::optional<std::vector<std::string>> fields() const {
    if (!model_utf8(bytes)) return std::nullopt;
    std::string text = bytes;
    if (text.size() >= 2 && text[text.size() - 2] == '\r') text.resize(text.size() - 2);
    std::vector<std::string> out(1);
    for (char c : text) {
      if (c == '\t')
        out.emplace_back();
      else
        out.back() += c;
    }
    return out;
  }
};

// The reader's state between bytes. A line longer than `bound` before its LF is
// refused as soon as its bound+1st byte arrives; the rest of it, through its LF, is
// skipped.
class line_model {
 public:
  // `crlf`: a line ends only at an LF after a CR (the client library's reading of the
  // server's lines); a bare LF is a byte of the line.
  explicit line_model(std::size_t bound, bool crlf = false) : bound_(bound), crlf_(crlf) {}
  void feed(char c) {
    if (skipping_) {
      if (c == '\n' && (!crlf_ || last_cr_)) skipping_ = false;
      last_cr_ = c == '\r';
      return;
    }
    if (c == '\n' && (!crlf_ || (!pending_.empty() && pending_.back() == '\r'))) {
      pending_ += c;
      events_.push_back({model_event::line, std::move(pending_)});
      pending_.clear();
      return;
    }
    pending_ += c;
    if (pending_.size() > bound_) {
      events_.push_back({model_event::too_long, {}});
      pending_.clear();
      skipping_ = true;
      last_cr_ = c == '\r';
    }
  }
  // n copies of one byte other than LF, at once (a byte at a time is too slow for runs
  // past the bound).
  void feed_run(char c, std::size_t n) {
    if (n == 0) return;
    if (skipping_) {
      last_cr_ = c == '\r';
      return;
    }
    if (pending_.size() + n > bound_) {
      events_.push_back({model_event::too_long, {}});
      pending_.clear();
      skipping_ = true;
      last_cr_ = c == '\r';
      return;
    }
    pending_.append(n, c);
  }
  // The client has gone: a partial line goes with it.
  void reset() {
    pending_.clear();
    skipping_ = false;
    last_cr_ = false;
    events_.clear();
  }
  std::deque<model_event>& events() { return events_; }

 private:
  std::size_t bound_;
  bool crlf_;
  std::string pending_;
  bool skipping_ = false;
  bool last_cr_ = false;  // while skipping: the byte before was a CR
  std::deque<model_event> events_;
};

}  // namespace oq::fuzz
