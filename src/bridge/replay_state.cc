// SPDX-License-Identifier: MIT
#include "bridge/replay_state.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "transport/console.h"
#include "transport/system.h"

namespace oq::bridge {

namespace {

// Keeps the replay state as a small text file and hands out sequence numbers from it. encode_state
// and decode_state convert between the struct and the text, and decode_state refuses the whole
// text at the first line it does not know. state_store loads once, before any thread; from then on
// next_seq and took change the state in memory under m_ and have save rewrite the whole file.
// Without a path nothing is read or written, but next_seq still counts.
constexpr std::string_view header = "orbiquill-bridge-state 1";

// A decimal number as the bridge writes it: no sign, no leading zero.
bool number(std::string_view s, std::uint64_t& v) {
  // The largest 64-bit number has 20 digits. A larger one of the same length passes here and is
  // caught by errno below.
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string_view::npos ||
      (s.size() > 1 && s[0] == '0'))
    return false;
  const std::string t(s);
  // strtoull sets errno when the value overflows but does not reset it on success, so an older
  // error would be taken for this one.
  errno = 0;
  v = std::strtoull(t.c_str(), nullptr, 10);
  return errno == 0;
}

// Splits at TABs into at most `most` fields, the last taking the rest with its TABs: with 2,
// "published", TAB, "5", TAB, "x" gives a second field that number() refuses. The views point into
// `line`, which must outlive them.
std::vector<std::string_view> fields(std::string_view line, std::size_t most) {
  std::vector<std::string_view> f;
  for (std::size_t at = 0;;) {
    // The last field (a topic) may hold anything but the line end.
    if (f.size() + 1 == most) {
      f.push_back(line.substr(at));
      break;
    }
    const auto tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  return f;
}

}  // namespace

std::string encode_state(const bridge_state& s) {
  std::string out(header);
  out += '\n';
  if (s.published) out += "published\t" + std::to_string(s.published) + "\n";
  for (const auto& [topic, st] : s.taken)
    out += "taken\t" + std::to_string(st.seq) + "\t" + std::to_string(st.time_us) + "\t" + topic + "\n";
  return out;
}

std::optional<bridge_state> decode_state(std::string_view text, std::string& why) {
  if (text.size() > max_state_bytes) {
    why = "it is longer than " + std::to_string(max_state_bytes) + " bytes";
    return std::nullopt;
  }
  bridge_state s;
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) {
    const auto end = text.find('\n', at);
    // encode_state ends each line with LF, so a missing one means lost bytes. A "published" line
    // cut from 5000 to 50 would otherwise pass as a valid, lower number.
    if (end == std::string_view::npos) {
      why = "its last line is cut short";
      return std::nullopt;
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (n == 0) {
      if (line != header) {
        why = "it is no state file of this bridge";
        return std::nullopt;
      }
      continue;
    }
    const auto f = fields(line, line.rfind("taken\t", 0) == 0 ? 4 : 2);
    std::uint64_t a = 0, b = 0;
    // The time is kept signed, hence its bound at INT64_MAX; the sequence number may use all 64
    // bits.
    if (f[0] == "published" && f.size() == 2 && number(f[1], a)) {
      s.published = a;
    } else if (f[0] == "taken" && f.size() == 4 && number(f[1], a) && number(f[2], b) && b <= INT64_MAX &&
               !f[3].empty()) {
      s.taken[std::string(f[3])] = stamp{a, static_cast<std::int64_t>(b)};
    } else {
      why = "line " + std::to_string(n + 1) + " is not one of it";
      return std::nullopt;
    }
  }
  // Only a text with no line at all gets here with 0; the header alone is a valid state with
  // nothing in it.
  if (n == 0) {
    why = "it is empty";
    return std::nullopt;
  }
  return s;
}

std::string default_state_path(const options& o) {
  const std::string dir = transport::state_directory();
  if (dir.empty()) return {};
  // FNV-1a of what makes this bridge's numbers its own.
  std::string what = o.broker_url + '\0' + o.topic_prefix + '\0' + o.client_id + '\0' +
                     (o.publish_all ? "publish-all" : "") + '\0' + (o.subscribe_all ? "subscribe-all" : "");
  for (const auto* names : {&o.publish, &o.subscribe})
    for (const auto& n : *names) {
      // The NUL and the letter keep lists apart: publishing "a" and subscribing to "a" give
      // different bytes, and so does "ab" against "a" and "b".
      what += '\0';
      what += names == &o.publish ? 'p' : 's';
      what += n;
    }
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : what) h = (h ^ c) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, "bridge-%016llx.state", static_cast<unsigned long long>(h));
  return dir + "/orbiquill/" + name;
}

void state_store::load(std::size_t most_topics, bool follower) {
  most_topics_ = most_topics;
  if (!enabled()) return;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT && !follower)
      transport::print_event("No replay state in " + path_ + " yet: sequence numbers start from the clock");
    else if (errno == ENOENT)
      transport::print_event("No replay state in " + path_ +
                             " yet (a first start, or the file was lost): each channel takes what the broker holds "
                             "now, and the replay of an older line is refused from then on");
    else
      transport::report_error("cannot read the replay state " + path_ + ": " + std::strerror(errno) +
                              ": each channel takes what the broker holds now");
    return;
  }
  // Room for one byte more than allowed, so that decode_state can tell a file that is too long
  // from one that just fits.
  std::string text(max_state_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string why;
  auto s = decode_state(text, why);
  if (!s) {
    transport::report_error("the replay state " + path_ + " is damaged (" + why +
                            "): it is replaced, and each channel takes what the broker holds now");
    return;
  }
  while (s->taken.size() > most_topics_) s->taken.erase(std::prev(s->taken.end()));
  state_ = std::move(*s);
  // The file holds the end of the reserved block, not the last number used. Starting there skips
  // the unused rest but repeats none.
  last_seq_ = state_.published;
  transport::print_event("Replay state from " + path_ + ": " + std::to_string(state_.taken.size()) +
                         " topics taken" +
                         (state_.published ? ", sequence numbers above " + std::to_string(state_.published) : ""));
}

std::uint64_t state_store::next_seq(std::uint64_t floor) {
  std::lock_guard lock(m_);
  // With no earlier state and a floor of 5000, this returns 5000 and stores 6024. The numbers 5001
  // to 6023 need no write; 6024 reaches the reserve and stores 7048. After a restart from 6024 the
  // next number is at least 6025.
  last_seq_ = std::max(last_seq_ + 1, floor);
  if (enabled() && last_seq_ >= state_.published) {
    state_.published = last_seq_ + block;
    save();
  }
  return last_seq_;
}

void state_store::took(const std::string& topic, const stamp& s) {
  if (!enabled()) return;
  std::lock_guard lock(m_);
  auto it = state_.taken.find(topic);
  // A line with the stamp already held changes nothing, so the file is not written again.
  if (it != state_.taken.end() && it->second == s) return;
  // Bounded as the channels are: a topic beyond them was never taken.
  if (it == state_.taken.end() && state_.taken.size() >= most_topics_) return;
  state_.taken[topic] = s;
  save();
}

// A failure is reported and not thrown, so the bridge goes on with the state in memory. The next
// save writes all of it again.
void state_store::save() {
  if (auto why = transport::make_private_dirs(path_)) {
    trouble_.report("cannot keep the replay state: " + *why);
    return;
  }
  if (auto why = transport::write_private_file(path_, encode_state(state_), false)) {
    trouble_.report("cannot keep the replay state: " + *why);
    return;
  }
  trouble_.clear();
}

}  // namespace oq::bridge
