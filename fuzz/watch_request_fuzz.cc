// SPDX-License-Identifier: MIT
// Fuzz target: the server's side of the watch pipe. Request lines decoded from the
// input are read as the watch pipe reads them (the line bound, UTF-8, the request's
// fields) and taken by a watch_hub, between channel starts, lines and ends and reads by
// the watcher. Against a model it checks what a watcher must be able to rely on: no
// older line after a newer one, every change either sent or counted as missed, at most
// one waiting line per channel, and in the end the latest state of every watched channel.
// The watcher's pipe, as the channels' threads meet it, takes a change at once or
// refuses it as the input says, and another channel may change while a line is sent.
// Requests ended by a bare LF are refused, and no event line holds a line feed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "input.h"
#include "relay/watchers.h"
#include "transport/framing.h"

namespace {

using oq::relay::watch_hub;
using oq::relay::watch_request;
using oq::relay::watched_data;
using oq::transport::data_to_write;
using oq::transport::line_fields;

const char* const channel_names[] = {"A", "B", "\xc3\xa9", ""};
constexpr int channel_count = 4;
const char* const request_tokens[] = {"watch", "watch-all", "\t", "\r\n", "\n", "A", "B", "\xc3\xa9",
                                      "",      "\xff",      "\r", "x",    "watch\tA\r\n", "watch-all\r\n",
                                      // Requests ended by a bare LF, as `echo` ends them.
                                      "watch\tA\n", "watch\tB\tA\n", "watch-all\n"};

using oq::fuzz::input;

std::string decode_chunk(input& in) { return oq::fuzz::decode_chunk(in, request_tokens); }

int index_of(const std::string& name) {
  for (int i = 0; i < channel_count; ++i)
    if (name == channel_names[i]) return i;
  return -1;
}

struct channel_model {
  std::optional<std::uint64_t> id;  // running
  int value = 0;                    // of its latest line; 0: none yet
  int last = 0;                     // of the last line ever sent, also by an earlier run
  int changes = 0;                  // offered to the watcher since it watches the channel
};

struct view {
  bool heard = false;  // a line of this channel has been sent
  bool running = false;
  int value = 0;
  int last = 0;  // the newest line it was sent
  std::uint64_t delivered = 0;  // events sent plus the changes they say were missed
};

class driver {
 public:
  explicit driver(input& in) : in_(in), reader_(64 + in.byte() % 192) {
    w_ = hub_.add_watcher([this](std::string_view framed) { return direct(framed); });
  }

  void run() {
    while (!in_.done() && steps_++ < 256) {
      switch (in_.byte() % 6) {
        case 0: request(); break;
        case 1: start(in_.byte() % channel_count); break;
        case 2: line(in_.byte() % channel_count); break;
        case 3: end(in_.byte() % channel_count); break;
        case 4: read(); break;
        default: direct_on_ = !direct_on_; break;
      }
    }
    read();
    for (int i = 0; i < channel_count; ++i) {
      if (!watched(i)) continue;
      const auto& c = model_[i];
      const auto& v = views_[i];
      if (c.id) {
        OQ_CHECK(v.heard && v.running && v.value == c.value, "channel %d: not its latest state", i);
      } else {
        OQ_CHECK(!v.running, "channel %d: shown running after its end", i);
      }
      // Every change of a channel named from the start is sent or counted.
      if (named_.count(i) && !all_before_name_.count(i))
        OQ_CHECK(v.delivered == static_cast<std::uint64_t>(c.changes), "channel %d: %llu sent or missed of %d", i,
                 static_cast<unsigned long long>(v.delivered), c.changes);
    }
    hub_.end(*w_);
    hub_.remove_watcher(w_);
  }

 private:
  bool watched(int i) const { return all_ || named_.count(i); }

  // A change sent at once: refused (then it waits for the writer), taken, or taken
  // while another channel changes, as another channel's thread would meanwhile (the
  // changing channel's own thread is the one that sends).
  bool direct(std::string_view framed) {
    OQ_CHECK(!sending_, "two lines sent at once to one watcher");
    if (!direct_on_) return false;
    OQ_CHECK(framed.size() >= 2 && framed.substr(framed.size() - 2) == "\r\n", "a line sent at once without its CR LF");
    const auto fields = oq::transport::split_line(framed);
    OQ_CHECK(fields.size() >= 3 && fields[2] == "0", "a line sent at once counts missed changes");
    const std::uint8_t b = in_.byte();
    if (b % 4 == 0) return false;
    sending_ = true;
    if (b % 4 == 1) {
      const int i = in_.byte() % channel_count;
      const std::uint8_t op = in_.byte();
      if (fields[1] != channel_names[i]) {
        switch (op % 3) {
          case 0: start(i); break;
          case 1: line(i); break;
          default: end(i); break;
        }
      }
    }
    sending_ = false;
    watched_data state;
    if (fields[0] == "data")
      state = std::make_shared<const data_to_write>(line_fields(fields.begin() + 3, fields.end()));
    else if (fields[0] == "start")
      state = std::make_shared<const data_to_write>(std::string());
    else
      OQ_CHECK(fields[0] == "end", "an event line of no kind");
    take(fields[1], state, 0);
    return true;
  }

  void request() {
    if (ended_) return;
    const std::string chunk = decode_chunk(in_);
    reader_.append(chunk.data(), chunk.size());
    for (;;) {
      std::optional<std::string> l;
      line_fields fields;
      try {
        l = reader_.take_line();
        if (!l) return;
        fields = oq::transport::split_line(*l);
      } catch (const oq::transport::bad_line&) {
        ended_ = true;  // the server ends such a watcher
        return;
      }
      OQ_CHECK(!fields.empty(), "a line without a field");
      watch_request r = oq::relay::parse_watch_request(fields);
      bool lf_in_name = false;
      for (std::size_t f = 1; f < fields.size(); ++f) lf_in_name |= fields[f].find('\n') != std::string::npos;
      // No event line can carry such a name: the request is refused, never half served.
      OQ_CHECK(!lf_in_name || fields[0] != "watch" || r.k == watch_request::kind::bad,
               "a watch of a name with a line feed was taken");
      if (r.k == watch_request::kind::bad) {
        OQ_CHECK(!r.error.empty() && r.error.find_first_of("\r\n") == std::string::npos, "bad report");
        ended_ = true;
        return;
      }
      OQ_CHECK(r.k != watch_request::kind::names || !r.names.empty(), "a watch of no name");
      OQ_CHECK(hub_.request(*w_, r), "the name bound cannot be reached here");
      ++readies_expected_;
      if (r.k == watch_request::kind::all) {
        if (!all_)
          for (int i = 0; i < channel_count; ++i)
            if (!named_.count(i)) {
              all_before_name_.insert(i);
              if (model_[i].id) ++model_[i].changes;
            }
        all_ = true;
      } else {
        for (const auto& n : r.names) {
          int i = index_of(n);
          if (i < 0) {
            other_names_.insert(n);  // never runs: its state is an end
            continue;
          }
          if (watched(i)) continue;
          named_.insert(i);
          ++model_[i].changes;  // its state comes as a change
        }
      }
    }
  }

  void start(int i) {
    auto& c = model_[i];
    if (c.id) return;
    c.id = hub_.started(channel_names[i], std::make_shared<const data_to_write>(std::string()));
    c.value = 0;
    if (watched(i)) ++c.changes;
  }
  void line(int i) {
    auto& c = model_[i];
    if (!c.id) return;
    c.value = ++c.last;
    hub_.data(channel_names[i], *c.id, std::make_shared<const data_to_write>(line_fields{std::to_string(c.value)}));
    if (watched(i)) ++c.changes;
  }
  void end(int i) {
    auto& c = model_[i];
    if (!c.id) return;
    // Ended before the hub hears of it: nothing of it can come while the end is sent.
    const std::uint64_t id = *c.id;
    c.id.reset();
    if (watched(i)) ++c.changes;
    hub_.ended(channel_names[i], id);
    // A stale end of the same channel is ignored.
    hub_.ended(channel_names[i], id);
  }

  // A change as the watcher reads it, from its writer or sent at once.
  void take(const std::string& name, const watched_data& state, std::uint64_t missed) {
    int i = index_of(name);
    if (i < 0) {
      OQ_CHECK(other_names_.count(name) && !state, "a line of a channel that is not watched");
      return;
    }
    OQ_CHECK(watched(i), "a line of a channel that is not watched");
    auto& v = views_[i];
    const auto line = oq::relay::watch_event_line(name, state.get(), missed);
    OQ_CHECK(line.find('\n') == std::string::npos, "an event line broken by a line feed");
    const auto fields = oq::transport::split_line(line + "\r\n");
    OQ_CHECK(fields.size() >= 3 && fields[1] == name, "malformed event line");
    v.delivered += 1 + missed;
    if (!state) {
      OQ_CHECK(fields[0] == "end", "end");
      v.running = false;
    } else if (const auto* f = std::get_if<line_fields>(state.get())) {
      const int value = std::stoi(f->front());
      // Never an older line after a newer one of the same channel.
      OQ_CHECK(value > v.last, "line %d after %d", value, v.last);
      OQ_CHECK(fields[0] == "data" && fields.size() == 4 && fields[3] == f->front(), "data");
      v.running = true;
      v.value = v.last = value;
    } else {
      OQ_CHECK(fields[0] == "start", "start");
      v.running = true;
      v.value = 0;
    }
    v.heard = true;
  }

  void read() {
    watch_hub::batch b;
    OQ_CHECK(hub_.waiting(*w_) <= channel_count + other_names_.size(), "more waiting lines than channels");
    // Batches until all that waited is taken, as the writer takes them.
    do {
      OQ_CHECK(hub_.next(*w_, b, false), "the watcher ended by itself");
      std::set<std::string> seen;
      for (auto& [name, ev] : b.events) {
        OQ_CHECK(seen.insert(name).second, "two lines of one channel in one batch");
        take(name, ev.state, ev.missed);
      }
      readies_seen_ += b.readies;
    } while (!b.events.empty() && !b.readies);
    OQ_CHECK(readies_seen_ == readies_expected_, "ready lines: %u of %u", readies_seen_, readies_expected_);
  }

  input& in_;
  oq::transport::line_buffer reader_;
  watch_hub hub_;
  watch_hub::watcher_ref w_;
  channel_model model_[channel_count];
  view views_[channel_count];
  std::set<int> named_, all_before_name_;
  std::set<std::string> other_names_;
  bool all_ = false, ended_ = false;
  bool direct_on_ = false, sending_ = false;
  unsigned readies_expected_ = 0, readies_seen_ = 0;
  int steps_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input in(data, size);
  driver(in).run();
  return 0;
}
