// SPDX-License-Identifier: MIT
#include "transport/framing.h"

#include <cstdio>

namespace oq::transport {

// Turns outgoing data into CR LF lines, and cuts received bytes back into lines and fields. Bytes
// appended to a line_buffer leave through next_line, which take_line wraps with an exception for a
// line over the bound; split_line then checks the encoding and separates the fields. The offsets
// and the skip flag carry a half-received line from one call to the next, so a buffer must serve a
// single byte stream.
std::string frame(const data_to_write& data) {
  std::string out;
  if (const auto* fields = std::get_if<line_fields>(&data)) {
    // Two bytes for CR LF, then one per field for a TAB, which is one too many: "a" and "bc"
    // reserve 7 bytes and use 6.
    std::size_t size = 2;
    for (const auto& f : *fields) size += f.size() + 1;
    out.reserve(size);
    for (std::size_t i = 0; i < fields->size(); ++i) {
      if (i) out += '\t';
      out += (*fields)[i];
    }
  } else {
    out = std::get<std::string>(data);
  }
  out += "\r\n";
  return out;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the refusal,
    // as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must come before p[1] is read; a character cut off by the end of the input counts as
    // invalid.
    if (end - p < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i < len; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += len;
  }
  return true;
}

line_fields split_line(std::string_view line) {
  if (!valid_utf8(line)) throw bad_line("line is not valid UTF-8");
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") line.remove_suffix(2);
  line_fields fields;
  // Gives at least one field: an empty line yields one empty field, and "a", TAB, CR LF yields "a"
  // and an empty one.
  for (;;) {
    auto tab = line.find('\t');
    fields.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

std::optional<std::string> line_buffer::take_line() {
  std::string line;
  switch (next_line(line)) {
    case status::line:
      return line;
    case status::too_long:
      throw bad_line("line longer than " + std::to_string(bound_) + " bytes");
    case status::none:
      break;
  }
  return std::nullopt;
}

line_buffer::status line_buffer::next_line(std::string& line) {
  if (skipping_) {
    auto end = data_.find('\n', start_);
    if (end == std::string::npos) {
      clear();
      // clear() has just reset the flag, but the refused line's LF is still to come.
      skipping_ = true;
      return status::none;
    }
    start_ = scanned_ = end + 1;
    skipping_ = false;
  }
  auto lf = data_.find('\n', scanned_);
  if (lf == std::string::npos) {
    // Refuses without waiting for the LF: with a bound of 4, "abcd" waits for more and "abcde" is
    // refused.
    if (data_.size() - start_ > bound_) {
      clear();
      skipping_ = true;
      return status::too_long;
    }
    scanned_ = data_.size();
    // Keep the buffer from growing with consumed bytes.
    if (start_ > 0) {
      data_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    return status::none;
  }
  // The LF is already here, so the whole line is passed over at once and skipping_ stays false.
  if (lf - start_ > bound_) {
    start_ = scanned_ = lf + 1;
    return status::too_long;
  }
  line.assign(data_, start_, lf - start_ + 1);
  start_ = scanned_ = lf + 1;
  if (start_ == data_.size()) clear();
  return status::line;
}

std::string printable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  char esc[8];
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    unsigned char next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F in UTF-8
      std::snprintf(esc, sizeof esc, "\\u%04x", next);
      out += esc;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace oq::transport
