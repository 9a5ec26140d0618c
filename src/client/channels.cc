// SPDX-License-Identifier: MIT
#include "client/channels.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "transport/framing.h"
#include "transport/pipe_names.h"

namespace oq::client {
namespace {

using transport::names::channel_prefix;
using transport::names::host_end;
using transport::names::receiver_end;
constexpr std::string_view init_pipe = transport::names::registration;

// Bytes in the UTF-8 sequence that `lead` starts, or 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  // The gaps are deliberate: 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could start only
  // overlong forms, and leads above 0xF4 would pass U+10FFFF.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

listing read_listing(const std::vector<std::string>& pipes) {
  listing l;
  // Joins the two pipes of a channel under one name, in whatever order they are listed, and yields
  // the names in the byte order that the listing promises.
  std::map<std::string, channel> by_name;
  for (const std::string& p : pipes) {
    if (p == init_pipe) {
      l.server = true;
      continue;
    }
    // The name sits between the prefix and the last two characters, whatever it holds
    // itself ("A-H" has the host pipe "oq_td_pipe-A-H-H").
    if (p.size() < channel_prefix.size() + 2 || p.compare(0, channel_prefix.size(), channel_prefix) != 0)
      continue;
    // The size check above guarantees these two characters. It also lets through a pipe with
    // nothing between prefix and end, which gives a channel with an empty name.
    const std::string_view end = std::string_view(p).substr(p.size() - 2);
    if (end != host_end && end != receiver_end) continue;
    std::string name = p.substr(channel_prefix.size(), p.size() - channel_prefix.size() - 2);
    // The lookup copies the name as its key, so it has to come before the move on the next line.
    channel& c = by_name[name];
    c.name = std::move(name);
    (end == host_end ? c.host : c.receiver) = true;
  }
  for (auto& [name, c] : by_name) l.channels.push_back(std::move(c));
  return l;
}

std::string escape_controls(std::string_view text) { return transport::printable(text); }

std::string listing_text(const listing& l) {
  std::string out;
  for (const channel& c : l.channels) {
    out += escape_controls(c.name);
    out += '\t';
    // read_listing makes a channel only when it has seen one of its ends, so what is left here is
    // a receiver alone.
    out += c.host && c.receiver ? "host receiver" : c.host ? "host" : "receiver";
    out += '\n';
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  char esc[8];
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else {
      std::size_t n = sequence_length(c);
      // The bounds are tested before the cut because substr would quietly shorten a sequence that
      // runs past the end.
      if (n && i + n <= text.size() && transport::valid_utf8(text.substr(i, n))) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        // Moves on by one byte, so that a valid character right after a broken one is kept: E2 82
        // 41 gives two replacements and then A.
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

std::string listing_json(const listing& l) {
  std::string out = std::string("{\"server\":") + (l.server ? "true" : "false") + ",\"channels\":[";
  for (std::size_t i = 0; i < l.channels.size(); ++i) {
    const channel& c = l.channels[i];
    if (i) out += ',';
    out += "{\"name\":" + json_string(c.name) + ",\"host\":" + (c.host ? "true" : "false") +
           ",\"receiver\":" + (c.receiver ? "true" : "false") + "}";
  }
  return out + "]}\n";
}

}  // namespace oq::client
