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
#include <thread>
#include <utility>
#include <vector>

#include "check.h"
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

class input {
 public:
  input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

template <std::size_t N>
std::string decode_chunk(input& in, const char* const (&tokens)[N]) {
  std::string chunk;
  for (int n = in.byte() % 8 + 1; n > 0 && !in.done(); --n) {
    std::uint8_t t = in.byte();
    if (t % (N + 1) == N)
      chunk += static_cast<char>(in.byte());  // any byte at all
    else
      chunk += tokens[t % (N + 1)];
  }
  return chunk;
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  input in(bytes, size);
  const name_case& nc = names[in.byte() % std::size(names)];
  const std::string data_tag = nc.data_tag, close_tag = nc.close_tag;

  console con;
  stepped_transport t;
  std::thread channel([&] { oq::relay::oq_td_pipe c(nc.name, t); });
  t.wait_started(2, 2);
  auto pipes = t.created();
  OQ_CHECK(pipes[0]->name == std::string("oq_td_pipe-") + nc.name + "-H", "host pipe name");
  OQ_CHECK(pipes[1]->name == std::string("oq_td_pipe-") + nc.name + "-R", "receiver pipe name");
  end_state host{pipes[0].get()}, receiver{pipes[1].get()};
  OQ_CHECK(oq::relay::oq_td_pipe::is_running(std::string(nc.name) + "-H"), "host key not registered");
  OQ_CHECK(oq::relay::oq_td_pipe::is_running(std::string(nc.name) + "-R"), "receiver key not registered");
  OQ_CHECK(con.take_messages().empty(), "a start message in a release build");

  channel_model model;
  std::vector<std::string> want_replies, want_messages;
  std::size_t want_errors = 0;

  auto connect = [&](end_state& end) {
    t.arrive(*end.pipe);
    end.connected = true;
    // Only the receiver pipe's first client is sent the data unasked, and silently.
    if (&end == &receiver && ++model.receiver_clients == 1) want_replies.push_back(model.answer());
  };
  auto leave = [&](end_state& end) {
    t.leave(*end.pipe);
    end.connected = false;
    end.reader.reset();
  };
  auto send = [&](end_state& end, const std::string& chunk) {
    if (!end.connected) connect(end);
    for (char c : chunk) end.reader.feed(c);
    auto& events = end.reader.events();
    while (!events.empty()) {
      model_event ev = std::move(events.front());
      events.pop_front();
      auto fields = ev.kind == model_event::line ? ev.fields() : std::nullopt;
      if (!fields) {  // refused: the line goes, and the client with what it sent after
        ++want_errors;
        end.reader.reset();
        end.connected = false;
        break;
      }
      if (&end == &host) {
        model.data = std::move(fields);
        model.data_line = ev.bytes;
        want_messages.push_back(data_tag + " signal received");
      } else if (std::find(fields->begin(), fields->end(), "get") != fields->end()) {
        want_replies.push_back(model.answer());
        // The empty value equals only itself, never a line of one empty field.
        if (model.last_sent != model.data) want_messages.push_back(data_tag + " signal sent");
        model.last_sent = model.data;
      }
    }
    t.send(*end.pipe, chunk);
  };

  for (int steps = 0; steps < 64 && !in.done(); ++steps) {
    switch (in.byte() % 8) {
      case 0:
      case 1:
        send(host, decode_chunk(in, host_tokens));
        break;
      case 2:
      case 3:
        send(receiver, decode_chunk(in, receiver_tokens));
        break;
      case 4:
        host.connected ? leave(host) : connect(host);
        break;
      case 5:
        receiver.connected ? leave(receiver) : connect(receiver);
        break;
      case 6: {
        // The same name again while the channel runs: the newcomer starts nothing,
        // says nothing in a release build, and removes no pipe.
        oq::relay::oq_td_pipe again(nc.name, t);
        auto now = t.created();
        OQ_CHECK(now.size() == 4, "a second registration made %zu pipes", now.size() - 2);
        OQ_CHECK(!now[2]->closed && !now[3]->closed, "a second registration closed a pipe");
        t.forget_created_after(2);
        break;
      }
      default:
        send(receiver, "get\r\n");
        break;
    }
    // Between steps nothing is in flight: everything the channel did shows now.
    OQ_CHECK(t.take_replies(*receiver.pipe) == want_replies, "receiver replies differ from the model's");
    OQ_CHECK(t.take_replies(*host.pipe).empty(), "something was written to the host pipe");
    OQ_CHECK(con.take_messages() == want_messages, "console messages differ from the model's");
    OQ_CHECK(con.take_errors() == want_errors, "error reports differ from the model's");
    OQ_CHECK(t.connected(*host.pipe) == host.connected, "host connection state");
    OQ_CHECK(t.connected(*receiver.pipe) == receiver.connected, "receiver connection state");
    want_replies.clear();
    want_messages.clear();
    want_errors = 0;
  }

  t.shut_down();
  channel.join();
  OQ_CHECK(t.closed(*host.pipe) && t.closed(*receiver.pipe), "a pipe was not closed at the end");
  OQ_CHECK(!oq::relay::oq_td_pipe::is_running(std::string(nc.name) + "-H"), "host key left registered");
  OQ_CHECK(!oq::relay::oq_td_pipe::is_running(std::string(nc.name) + "-R"), "receiver key left registered");
  auto last = con.take_messages();
  OQ_CHECK(last.size() == 2 && last[0] == close_tag + " host closed" && last[1] == close_tag + " receiver closed",
           "closing messages");
  return 0;
}
