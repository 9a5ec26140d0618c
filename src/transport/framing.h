// SPDX-License-Identifier: MIT
// Line framing, shared by every transport and by the client tool: UTF-8 text, fields
// separated by TAB, each line ended by CR LF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "transport/transport.h"

namespace oq::transport {

// The longest line accepted before its LF; a longer one is a bad_line.
inline constexpr std::size_t max_line_bytes = std::size_t{1} << 20;

// The bytes of one line on the wire: fields joined by TAB (or the text value as it
// is), then CR LF.
std::string frame(const data_to_write& data);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

// The fields of one received line, given its bytes up to and including the LF: a CR LF
// ending is removed (a bare LF stays), the rest is split at every TAB. Throws bad_line
// when the bytes are not valid UTF-8.
line_fields split_line(std::string_view line);

// A name as it may be shown on a console: control characters (C0, DEL, C1) escaped
// as \r, \n, \t or \xHH / \u00HH, so that a name can neither break a line nor
// forge one.
std::string printable(std::string_view name);

// Bytes received on one connection, cut into lines. Nothing past a line's LF is taken
// by take_line; it stays for the next call.
class line_buffer {
 public:
  // `bound`: the longest line accepted before its LF (the server's is max_line_bytes).
  explicit line_buffer(std::size_t bound = max_line_bytes) : bound_(bound) {}
  void append(const char* bytes, std::size_t n) { data_.append(bytes, n); }
  // The bytes of the next whole line, LF included, or nothing when no LF has arrived.
  // Throws bad_line (and drops what it holds) when more than `bound` bytes have
  // arrived without an LF; the rest of that line, through its LF, is dropped as it
  // comes, so that its tail is never taken for a line of its own.
  std::optional<std::string> take_line();
  // The same without an exception: `line` is set for a whole line only.
  enum class status { line, none, too_long };
  status next_line(std::string& line);
  void clear() {
    // A buffer that once held a long line gives its memory back: it lives as long as
    // its pipe.
    if (data_.capacity() > retained_bytes)
      std::string().swap(data_);
    else
      data_.clear();
    start_ = scanned_ = 0;
    skipping_ = false;
  }
  bool empty() const { return start_ == data_.size(); }
  std::size_t bound() const { return bound_; }

 private:
  static constexpr std::size_t retained_bytes = 64 * 1024;
  std::size_t bound_;
  std::string data_;
  std::size_t start_ = 0;    // where the unread bytes begin
  std::size_t scanned_ = 0;  // [start_, scanned_) holds no LF: a long line is searched once
  bool skipping_ = false;    // inside a refused line, up to its LF
};

}  // namespace oq::transport
