// SPDX-License-Identifier: MIT
// Fuzz target: one relay channel (oq_td_pipe) over stepped_transport, driven by host
// lines, receiver requests and client departures decoded from the input. After every
// step it checks the replies and the console against a model of the channel: each
// answer is the empty line or exactly the latest line the host sent, and "signal sent"
// is printed exactly when that answer differs from the one sent last.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "input.h"
#include "line_model.h"
#include "relay/console.h"
#include "relay/oq_td_pipe.h"
#include "stepped_transport.h"
#include "transport/framing.h"

namespace {

using oq::fuzz::line_model;
using oq::fuzz::model_event;
using oq::fuzz::stepped_transport;
using oq::transport::console_stream;
using oq::transport::max_line_bytes;
using fields_t = std::vector<std::string>;

struct name_case {
  const char* name;
  const char* data_tag;   // as data messages show it: the prefix removed, escaped
  const char* close_tag;  // as the closing messages show it: escaped
};
const name_case names[] = {
    {"ACC1", "[ACC1]", "[ACC1]"},
    {"oq_td_pipe-ACC1", "[ACC1]", "[oq_td_pipe-ACC1]"},
    {"", "[]", "[]"},
    {"e\x1b[2J\r", "[e\\x1b[2J\\r]", "[e\\x1b[2J\\r]"},
};

const char* const host_tokens[] = {"EURUSD", "buy", "1.0850", "\t",           "\r\n", "\n",  "\r",   "",
                                   "\xc3\xa9", "\xe2\x82\xac", "\xff", "\xed\xa0\x80", "get",  "x",   "\xc3"};
const char* const receiver_tokens[] = {"get", "get\r\n", "\t", "\r\n", "\n",         "GET", "get it",
                                       "x",   "\xff",    "\r", "\xc3\xa9", "get\tx\r\n", "getdata"};

using oq::fuzz::input;

using oq::fuzz::decode_chunk;

// Console lines since the last look, as messages without their time stamps.
class console {
 public:
  console() {
    oq::relay::set_console_sink([this](console_stream s, std::string_view line) {
      std::lock_guard lock(m_);
      (s == console_stream::out ? out_ : err_).emplace_back(line);
    });
  }
  ~console() { oq::relay::set_console_sink(nullptr); }
  std::vector<std::string> take_messages() {
    std::lock_guard lock(m_);
    std::vector<std::string> messages;
    for (const auto& line : out_) {
      // "YYYY-MM-DD HH:MM:SS[.ffffff] message\n"
      auto date_end = line.find(' ');
      auto time_end = date_end == std::string::npos ? date_end : line.find(' ', date_end + 1);
      OQ_CHECK(time_end != std::string::npos && line.back() == '\n', "malformed console line");
      messages.push_back(line.substr(time_end + 1, line.size() - time_end - 2));
    }
    out_.clear();
    return messages;
  }
  std::size_t take_errors() {
    std::lock_guard lock(m_);
    return std::exchange(err_, {}).size();
  }

 private:
  std::mutex m_;
  std::vector<std::string> out_, err_;
};

// What the channel should hold and do, kept by the driver.
struct channel_model {
  std::optional<fields_t> data;       // nothing: the empty value
  std::string data_line;              // the host's line as sent, for the answer
  std::optional<fields_t> last_sent;  // of answers to requests; nothing: the empty value
  int receiver_clients = 0;

  std::string answer() const {
    if (!data) return "\r\n";
    // Byte for byte what the host sent, with a CR LF ending.
    const bool crlf = data_line.size() >= 2 && data_line.compare(data_line.size() - 2, 2, "\r\n") == 0;
    return crlf ? data_line : data_line + "\r\n";
  }
};

struct end_state {
  stepped_transport::endpoint* pipe;
  line_model reader{max_line_bytes};
  bool connected = false;
};

// The driver: each call checks what the last step did, then takes the next one. It
// runs on whichever channel thread has the turn, with both ends waiting.
class driver {
 public:
  driver(input& in, const name_case& nc) : in_(in), nc_(nc), data_tag_(nc.data_tag) {}
  void attach(stepped_transport& t) { t_ = &t; }

  bool step() {
    if (!host_.pipe) {
      start();
    } else {
      check();
    }
    if (steps_++ == 64 || in_.done()) return false;
    switch (in_.byte() % 8) {
      case 0:
      case 1:
        send(host_, decode_chunk(in_, host_tokens));
        break;
      case 2:
      case 3:
        send(receiver_, decode_chunk(in_, receiver_tokens));
        break;
      case 4:
        host_.connected ? leave(host_) : connect(host_);
        break;
      case 5:
        receiver_.connected ? leave(receiver_) : connect(receiver_);
        break;
      case 6: {
        // The same name again while the channel runs: the newcomer starts nothing,
        // says nothing in a release build, and removes no pipe.
        oq::relay::oq_td_pipe again(nc_.name, *t_);
        auto now = t_->created();
        OQ_CHECK(now.size() == 4, "a second registration made %zu pipes", now.size() - 2);
        OQ_CHECK(!now[2]->closed && !now[3]->closed, "a second registration closed a pipe");
        t_->forget_created_after(2);
        break;
      }
      default:
        send(receiver_, "get\r\n");
        break;
    }
    return true;
  }

  console con;
  end_state host_{nullptr}, receiver_{nullptr};

 private:
  void start() {
    auto pipes = t_->created();
    OQ_CHECK(pipes.size() == 2, "the channel made %zu pipes", pipes.size());
    OQ_CHECK(pipes[0]->name == std::string("oq_td_pipe-") + nc_.name + "-H", "host pipe name");
    OQ_CHECK(pipes[1]->name == std::string("oq_td_pipe-") + nc_.name + "-R", "receiver pipe name");
    host_.pipe = pipes[0].get();
    receiver_.pipe = pipes[1].get();
    OQ_CHECK(oq::relay::oq_td_pipe::is_running(std::string(nc_.name) + "-H"), "host key not registered");
    OQ_CHECK(oq::relay::oq_td_pipe::is_running(std::string(nc_.name) + "-R"), "receiver key not registered");
    OQ_CHECK(con.take_messages().empty(), "a start message in a release build");
  }
  // Between steps nothing is in flight: everything the channel did shows now.
  void check() {
    OQ_CHECK(t_->take_replies(*receiver_.pipe) == want_replies_, "receiver replies differ from the model's");
    OQ_CHECK(t_->take_replies(*host_.pipe).empty(), "something was written to the host pipe");
    OQ_CHECK(con.take_messages() == want_messages_, "console messages differ from the model's");
    OQ_CHECK(con.take_errors() == want_errors_, "error reports differ from the model's");
    OQ_CHECK(t_->connected(*host_.pipe) == host_.connected, "host connection state");
    OQ_CHECK(t_->connected(*receiver_.pipe) == receiver_.connected, "receiver connection state");
    want_replies_.clear();
    want_messages_.clear();
    want_errors_ = 0;
  }
  void connect(end_state& end) {
    t_->arrive(*end.pipe);
    end.connected = true;
    // Only the receiver pipe's first client is sent the data unasked, and silently.
    if (&end == &receiver_ && ++model_.receiver_clients == 1) want_replies_.push_back(model_.answer());
  }
  void leave(end_state& end) {
    t_->leave(*end.pipe);
    end.connected = false;
    end.reader.reset();
  }
  void send(end_state& end, const std::string& chunk) {
    if (!end.connected) connect(end);
    for (char c : chunk) end.reader.feed(c);
    auto& events = end.reader.events();
    while (!events.empty()) {
      model_event ev = std::move(events.front());
      events.pop_front();
      auto fields = ev.kind == model_event::line ? ev.fields() : std::nullopt;
      if (!fields) {  // refused: the line goes, and the client with what it sent after
        ++want_errors_;
        end.reader.reset();
        end.connected = false;
        break;
      }
      if (&end == &host_) {
        model_.data = std::move(fields);
        model_.data_line = ev.bytes;
        want_messages_.push_back(data_tag_ + " signal received");
      } else if (std::find(fields->begin(), fields->end(), "get") != fields->end()) {
        want_replies_.push_back(model_.answer());
        // The empty value equals only itself, never a line of one empty field.
        if (model_.last_sent != model_.data) want_messages_.push_back(data_tag_ + " signal sent");
        model_.last_sent = model_.data;
      }
    }
    t_->send(*end.pipe, chunk);
  }

  input& in_;
  const name_case& nc_;
  const std::string data_tag_;
  stepped_transport* t_ = nullptr;
  int steps_ = 0;
  channel_model model_;
  std::vector<std::string> want_replies_, want_messages_;
  std::size_t want_errors_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  input in(bytes, size);
  const name_case& nc = names[in.byte() % std::size(names)];
  const std::string close_tag = nc.close_tag;

  driver d(in, nc);
  stepped_transport t(2, [&] { return d.step(); });
  d.attach(t);
  // This thread serves the host end, as a channel's own task does; the channel makes
  // the receiver's thread and joins it before it returns.
  { oq::relay::oq_td_pipe c(nc.name, t); }
  OQ_CHECK(d.host_.pipe, "the channel ended before its first step");
  OQ_CHECK(t.closed(*d.host_.pipe) && t.closed(*d.receiver_.pipe), "a pipe was not closed at the end");
  OQ_CHECK(!oq::relay::oq_td_pipe::is_running(std::string(nc.name) + "-H"), "host key left registered");
  OQ_CHECK(!oq::relay::oq_td_pipe::is_running(std::string(nc.name) + "-R"), "receiver key left registered");
  auto last = d.con.take_messages();
  OQ_CHECK(last.size() == 2 && last[0] == close_tag + " host closed" && last[1] == close_tag + " receiver closed",
           "closing messages");
  // The end that stops first on the shut-down transport says so; the other, stopped
  // with it, ends quietly unless it had failed on its own already.
  const auto errors = d.con.take_errors();
  OQ_CHECK(errors >= 1 && errors <= 2, "error reports at the end");
  return 0;
}
