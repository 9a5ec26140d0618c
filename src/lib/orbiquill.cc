// SPDX-License-Identifier: MIT
// liborbiquill: the C interface over the transport's client side, so that the client
// tool, the tests and every other program share one implementation of the client rules.
#include "orbiquill.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cwchar>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/reply_lines.h"
#include "lib/watch_events.h"
#include "transport/client.h"
#include "transport/framing.h"


#ifndef OQ_VERSION_TEXT
#error "OQ_VERSION_TEXT must be defined by the build"
#endif

namespace {

using oq::transport::clock;
using oq::transport::client_stream;

// The library's own failures travel as this inside a call; they never leave it.
struct failure {
  int code;
  std::string message;
};

// Copies a message into a fixed buffer, cut at a UTF-8 character boundary.
void copy_message(char* to, std::size_t size, std::string_view text) {
  std::size_t n = std::min(text.size(), size - 1);
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  if (n) std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

void set(oq_error* err, int code, std::string_view message) {
  if (!err) return;
  err->code = code;
  copy_message(err->message, sizeof err->message, message);
}

// Runs `body` and turns whatever it throws into a result code and a message.
template <typename Body, typename Report>
int guarded(Body&& body, Report&& report) noexcept {
  try {
    body();
    report(OQ_OK, std::string_view());
    return OQ_OK;
  } catch (const failure& f) {
    report(f.code, f.message);
    return f.code;
  } catch (const oq::transport::connect_error& e) {
    const int code = e.server_missing() ? OQ_ERR_NOSERVER
                     : e.not_found()    ? OQ_ERR_NOTFOUND
                     : e.timed_out()    ? OQ_ERR_TIMEOUT
                                        : OQ_ERR_SYSTEM;
    report(code, e.what());
    return code;
  } catch (const std::bad_alloc&) {
    report(OQ_ERR_NOMEM, "out of memory");
    return OQ_ERR_NOMEM;
  } catch (const std::exception& e) {
    report(OQ_ERR_INTERNAL, e.what());
    return OQ_ERR_INTERNAL;
  } catch (...) {
    report(OQ_ERR_INTERNAL, "unknown failure");
    return OQ_ERR_INTERNAL;
  }
}

[[noreturn]] void invalid(const std::string& message) { throw failure{OQ_ERR_INVALID, message}; }

std::chrono::milliseconds checked_timeout(int timeout_ms) {
  if (timeout_ms < 0) invalid("the time-out may not be negative");
  return std::chrono::milliseconds(timeout_ms);
}

// The whole name of a pipe node must fit in a file name with the server's helper
// suffixes (".reply.new" is the longest); Windows allows a little more.
constexpr std::size_t max_pipe_name = 245;

// Names are pieces of file names: no '/' or NUL, nor '\' on Windows, where path
// normalisation could lead them elsewhere.
void check_pipe_name(const char* pipe, const char* what) {
  if (!pipe) invalid(std::string(what) + " is NULL");
  const std::string_view p(pipe);
  const std::string_view forbidden = oq::transport::forbidden_name_characters();
  if (p.find_first_of(forbidden) != std::string_view::npos)
    invalid(std::string(what) + " may not contain '/'" +
            (forbidden.find('\\') != std::string_view::npos ? std::string(" or '\\'") : std::string()) + ": " +
            oq::transport::printable(p));
  if (!oq::transport::valid_utf8(p)) invalid(std::string(what) + " is not valid UTF-8");
}

void check_raw_pipe(const char* pipe) {
  check_pipe_name(pipe, "the pipe name");
  const std::string_view p(pipe);
  if (p.empty() || p == "." || p == "..") invalid("not a pipe name: \"" + std::string(p) + "\"");
  if (p.size() > max_pipe_name) invalid("the pipe name is longer than " + std::to_string(max_pipe_name) + " bytes");
}

void check_channel(const char* name) {
  check_pipe_name(name, "the channel name");
  if (std::strlen(name) > OQ_MAX_NAME)
    invalid("the channel name is longer than " + std::to_string(OQ_MAX_NAME) + " bytes");
}

// A line must stay one line on the wire.
void check_line(const char* line, std::size_t n, const char* what) {
  if (!line) invalid(std::string(what) + " is NULL");
  const std::string_view l(line, n);
  if (l.find_first_of("\r\n") != std::string_view::npos) invalid(std::string(what) + " may not contain CR or LF");
  if (!oq::transport::valid_utf8(l)) invalid(std::string(what) + " is not valid UTF-8");
  if (l.size() > OQ_MAX_LINE) invalid(std::string(what) + " is longer than " + std::to_string(OQ_MAX_LINE) + " bytes");
}

void check_register_name(const char* name) {
  check_channel(name);
  const std::string_view n(name);
  // The name is sent as a line whose first field it is.
  if (n.find_first_of("\r\n\t") != std::string_view::npos)
    invalid("a channel name to register may not contain CR, LF or TAB: " + oq::transport::printable(n));
}

// A name to watch travels as a field of a request line.
void check_watch_name(const char* name) {
  check_channel(name);
  if (std::string_view(name).find_first_of("\r\n\t") != std::string_view::npos)
    invalid("a channel name to watch may not contain CR, LF or TAB: " + oq::transport::printable(name));
}

// The request that adds `names` to a watch.
std::string watch_request(const char* const* names, std::size_t count) {
  if (!names) invalid("names is NULL");
  if (count == 0) invalid("no channel to watch");
  std::string request = "watch";
  for (std::size_t i = 0; i < count; ++i) {
    check_watch_name(names[i]);
    request += '\t';
    request += names[i];
  }
  if (request.size() > OQ_MAX_LINE) invalid("too many names for one request (the line would exceed OQ_MAX_LINE)");
  return request + "\r\n";
}

constexpr const char* watch_pipe = oq::transport::names::watch;
// An event line is the host's line with a kind, a name and a count in front.
constexpr std::size_t max_event_bytes = oq::transport::max_line_bytes + 4096;

using oq::transport::names::host_pipe;
using oq::transport::names::receiver_pipe;

// The next line from the server without its line ending.
std::string next_line(client_stream& s, oq::lib::reply_buffer& buffer, const std::string& pipe,
                      clock::time_point deadline) {
  bool hung_up = false;
  if (auto line = oq::lib::next_reply_line(s, buffer, deadline, &hung_up)) return std::move(*line);
  if (hung_up) throw failure{OQ_ERR_CLOSED, "the server closed pipe " + pipe};
  throw failure{OQ_ERR_TIMEOUT, "no answer on pipe " + pipe + " in time"};
}

// A host that writes its lines with `echo` ends them with a bare LF, which the server
// keeps as the line's last byte (a receiver's answer is the line and CR LF): that LF
// ends the host's line and is no part of it, so get and watch both give the line
// without it. A bare LF anywhere else is data.
std::string without_echo_end(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Asks twice and takes the answer that the second request surely has: the pipe's
// first client is also sent a line unasked at connection, which would otherwise be
// taken for the answer, and every later answer with it would be one behind. Each call
// reads as many lines as it asks for, so the one extra line (if any) is always the
// first read, and the line returned always answers a request of this call.
std::string exchange(client_stream& s, oq::lib::reply_buffer& buffer, const std::string& pipe,
                     std::chrono::milliseconds timeout) {
  if (!s.write_all("get\r\nget\r\n")) throw failure{OQ_ERR_CLOSED, "the server closed pipe " + pipe};
  std::string answer = next_line(s, buffer, pipe, clock::now() + timeout);
  answer = next_line(s, buffer, pipe, clock::now() + timeout);
  return without_echo_end(std::move(answer));
}

void deliver(const std::string& line, char* buf, std::size_t size, std::size_t* needed) {
  if (needed) *needed = line.size() + 1;
  if (!buf || size < line.size() + 1)
    throw failure{OQ_ERR_BUFFER, "the buffer is too small: the line needs " + std::to_string(line.size() + 1) +
                                     " bytes with its NUL"};
  std::memcpy(buf, line.data(), line.size());
  buf[line.size()] = '\0';
}

}  // namespace

struct oq_conn {
  enum class kind { host, receiver, raw, watch };
  kind k;
  std::string pipe;
  std::chrono::milliseconds timeout;
  std::unique_ptr<client_stream> stream;
  oq::lib::reply_buffer buffer;  // receiver answers, or watch lines, not yet taken
  // Watch lines read but not yet returned (oldest first), each with the changes that
  // the library itself dropped for it.
  struct pending_event {
    std::string text;
    unsigned long long dropped = 0;
  };
  std::deque<pending_event> events;
  std::vector<char> chunk;  // a watch's reads: a whole backlog in few of them
  bool times = false;                 // a watch that asked for times
  long long event_us = -1, server_us = -1;
  mutable std::mutex error_lock;      // oq_read and oq_write may fail at once
  int error_code = OQ_OK;
  char error[512] = "";

  void report(int code, std::string_view message) {
    std::lock_guard lock(error_lock);
    error_code = code;
    copy_message(error, sizeof error, message);
  }
};

namespace {

int open_conn(oq_conn::kind k, const std::string& pipe, int timeout_ms, oq_conn** conn, oq_error* err) {
  auto t = checked_timeout(timeout_ms);
  auto c = std::make_unique<oq_conn>();
  c->k = k;
  c->pipe = pipe;
  c->timeout = t;
  c->stream = oq::transport::connect_client(pipe, t);
  *conn = c.release();
  (void)err;
  return OQ_OK;
}

template <typename Body>
int on_conn(oq_conn* conn, Body&& body) noexcept {
  if (!conn) return OQ_ERR_INVALID;
  return guarded(std::forward<Body>(body), [conn](int code, std::string_view m) {
    if (code != OQ_OK) conn->report(code, m);
  });
}

auto reporter(oq_error* err) {
  return [err](int code, std::string_view m) { set(err, code, m); };
}

// Connects to the watch pipe, sends the first request and waits for its `ready`; the
// states that came before it are kept for oq_watch_next.
std::unique_ptr<oq_conn> open_watch(const std::string& request, std::chrono::milliseconds t, bool times = false) {
  auto c = std::make_unique<oq_conn>();
  c->k = oq_conn::kind::watch;
  c->times = times;
  c->pipe = watch_pipe;
  c->timeout = t;
  c->buffer = oq::lib::reply_buffer(max_event_bytes);
  c->chunk.resize(64 * 1024);
  oq::transport::connect_options shared;
  shared.shared = true;  // other watchers connect while this one stays
  c->stream = oq::transport::connect_client(watch_pipe, t, shared);
  // `times` first, so that the states this watch begins with carry theirs; it is
  // answered by a `ready` of its own.
  // A server at its limit says so in one line and ends the connection, maybe before
  // the request is written: a failed write still reads that line.
  const bool written = c->stream->write_all(times ? "times\r\n" + request : request);
  const auto deadline = clock::now() + t;
  for (int readies = times ? 2 : 1;;) {
    std::string line;
    try {
      line = next_line(*c->stream, c->buffer, c->pipe, deadline);
    } catch (const failure& f) {
      if (!written) throw failure{OQ_ERR_CLOSED, "the server closed pipe " + c->pipe};
      if (f.code == OQ_ERR_CLOSED && times && readies == 2)
        throw failure{OQ_ERR_CLOSED, "the server on pipe " + c->pipe +
                                         " does not tell the times of changes (it is older than this library)"};
      throw;
    }
    if (readies == (times ? 2 : 1) && c->events.empty()) {
      if (const auto fields = oq::transport::split_line(line); fields[0] == "refused")
        throw failure{OQ_ERR_REFUSED, "the server refused the watch on pipe " + c->pipe + ": " +
                                          (fields.size() > 1 ? fields[1] : std::string("no reason given"))};
    }
    if (!written) throw failure{OQ_ERR_CLOSED, "the server closed pipe " + c->pipe};
    if (line == "ready") {
      if (--readies == 0) return c;
      continue;
    }
    if (times && c->server_us < 0) {
      if (auto w = oq::lib::parse_watch_line(line, nullptr, true); w && w->server) {
        c->server_us = w->at;
        continue;
      }
    }
    c->events.push_back({without_echo_end(std::move(line))});
  }
}

unsigned long long saturating_add(unsigned long long a, unsigned long long b) {
  return a > ~0ULL - b ? ~0ULL : a + b;
}

// Keeps only the newest event of each channel, where it stands, and counts the older
// ones (and what each of them had replaced) as missed by it: a watcher that fell
// behind acts on the latest state, not on a backlog. `ready`s go; a line that is no
// event stays, to be reported in its turn.
void keep_newest(std::deque<oq_conn::pending_event>& events, bool times) {
  if (events.size() < 2) return;
  std::vector<std::optional<oq::lib::watch_line>> parsed;
  parsed.reserve(events.size());
  std::unordered_map<std::string_view, std::size_t> newest;
  for (std::size_t i = 0; i < events.size(); ++i) {
    parsed.push_back(oq::lib::parse_watch_line(events[i].text, nullptr, times));
    if (parsed.back() && !parsed.back()->ready && !parsed.back()->server) newest[parsed.back()->name] = i;
  }
  if (newest.size() + 1 > events.size()) return;  // nothing to drop
  // Decided before anything moves: the views point into the texts.
  std::unordered_map<std::string_view, unsigned long long> dropped;
  std::vector<char> keep(events.size(), 0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& w = parsed[i];
    if (!w) {
      keep[i] = 1;
    } else if (w->ready) {
      continue;
    } else if (w->server) {
      keep[i] = 1;
    } else if (newest[w->name] != i) {
      auto& d = dropped[w->name];
      d = saturating_add(d, saturating_add(saturating_add(w->missed, events[i].dropped), 1));
    } else {
      keep[i] = 1;
      events[i].dropped = saturating_add(events[i].dropped, dropped[w->name]);
    }
  }
  std::deque<oq_conn::pending_event> kept;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (keep[i]) kept.push_back(std::move(events[i]));
  events.swap(kept);
}

// Waits until the deadline for at least one watch line, then takes all that the pipe
// holds by now (up to a bound, so that a host that never pauses cannot keep a call
// here), and keeps the newest event of each channel.
void read_events(oq_conn* conn, clock::time_point deadline, int timeout_ms) {
  constexpr std::size_t backlog_bytes = 4 * oq::transport::max_line_bytes;
  for (;;) {
    if (auto line = conn->buffer.take_line()) {
      conn->events.push_back({without_echo_end(std::move(*line))});
      break;
    }
    const long n = conn->stream->read_some(conn->chunk.data(), conn->chunk.size(), deadline);
    if (n == 0) throw failure{OQ_ERR_CLOSED, "the server ended the watch on pipe " + conn->pipe};
    if (n < 0)
      throw failure{OQ_ERR_TIMEOUT, "no change of a watched channel within " + std::to_string(timeout_ms) + " ms"};
    conn->buffer.append(conn->chunk.data(), static_cast<std::size_t>(n));
  }
  for (std::size_t taken = 0;;) {
    while (auto line = conn->buffer.take_line()) conn->events.push_back({without_echo_end(std::move(*line))});
    if (taken >= backlog_bytes) break;
    const long n = conn->stream->read_now(conn->chunk.data(), conn->chunk.size());
    if (n <= 0) break;  // an end is seen by the next read, once the events before it are out
    conn->buffer.append(conn->chunk.data(), static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
  }
  keep_newest(conn->events, conn->times);
}

// Takes the next event, `ready`s skipped, and hands it to `deliver`, which fills the
// sizes in `ev`, copies, or throws OQ_ERR_BUFFER; then the event stays for the next call.
template <typename Deliver>
void next_event(oq_conn* conn, int timeout_ms, oq_event* ev, Deliver&& deliver) {
  if (conn->k != oq_conn::kind::watch) invalid("oq_watch_next needs a watch connection");
  if (!ev) invalid("ev is NULL");
  const auto t = checked_timeout(timeout_ms);
  const auto deadline = clock::now() + t;
  for (;;) {
    // What was read may all go (the `ready`s of oq_watch_add requests alone): read on.
    while (conn->events.empty()) read_events(conn, deadline, timeout_ms);
    std::string why;
    const auto w = oq::lib::parse_watch_line(conn->events.front().text, &why, conn->times);
    if (!w) {
      std::string shown = oq::transport::printable(conn->events.front().text);
      if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
      conn->events.pop_front();
      throw failure{OQ_ERR_INTERNAL, "the server sent a line that is not a watch event on pipe " + conn->pipe + " (" +
                                         why + "): " + shown};
    }
    if (w->ready || w->server) {
      if (w->server) conn->server_us = w->at;
      conn->events.pop_front();
      continue;
    }
    *ev = oq_event{};
    ev->kind = w->kind;
    ev->missed = saturating_add(w->missed, conn->events.front().dropped);
    deliver(*w, *ev);
    conn->event_us = w->at;
    conn->events.pop_front();
    return;
  }
}

// Copies a name and a line of `unit`s with their NULs, once `ev` holds their sizes.
template <typename Unit>
void copy_event(std::basic_string_view<Unit> name, std::basic_string_view<Unit> line, int kind, oq_event& ev,
                Unit* name_buf, std::size_t name_size, Unit* line_buf, std::size_t line_size, const char* units) {
  ev.name_needed = name.size() + 1;
  ev.line_needed = line.size() + 1;
  const bool line_fits = kind == OQ_EVENT_DATA ? line_buf && line_size >= ev.line_needed : true;
  if (!name_buf || name_size < ev.name_needed || !line_fits)
    throw failure{OQ_ERR_BUFFER, "a buffer is too small: the name needs " + std::to_string(ev.name_needed) +
                                     " and the line " + std::to_string(ev.line_needed) + " " + units +
                                     " with their NULs"};
  std::copy(name.begin(), name.end(), name_buf);
  name_buf[name.size()] = Unit{};
  if (line_buf && line_size >= ev.line_needed) {
    std::copy(line.begin(), line.end(), line_buf);
    line_buf[line.size()] = Unit{};
  }
}

}  // namespace

extern "C" {

OQ_API const char* OQ_CALL oq_version(void) { return OQ_VERSION_TEXT; }

OQ_API const char* OQ_CALL oq_strerror(int code) {
  switch (code) {
    case OQ_OK: return "success";
    case OQ_ERR_INVALID: return "invalid argument";
    case OQ_ERR_TIMEOUT: return "timed out";
    case OQ_ERR_CLOSED: return "the server ended the connection";
    case OQ_ERR_BUFFER: return "buffer too small";
    case OQ_ERR_SYSTEM: return "system error";
    case OQ_ERR_NOMEM: return "out of memory";
    case OQ_ERR_INTERNAL: return "internal error";
    case OQ_ERR_NOTFOUND: return "no such pipe: the server runs, but the pipe does not exist";
    case OQ_ERR_NOSERVER: return "no server is running";
    case OQ_ERR_REFUSED: return "the server refused the request";
    default: return "unknown result code";
  }
}

OQ_API int OQ_CALL oq_register(const char* name, int timeout_ms, oq_error* err) {
  std::string said;  // on OQ_OK: what happened other than a start
  return guarded(
      [&] {
        check_register_name(name);
        const auto t = checked_timeout(timeout_ms);
        const auto deadline = clock::now() + t;
        const std::string pipe = oq::transport::names::registration;
        const std::string shown = oq::transport::printable(name);
        auto s = oq::transport::connect_client(pipe, t);
        if (!s->write_all(std::string(name) + "\r\n"))
          throw failure{OQ_ERR_CLOSED, "the server closed pipe " + pipe + " before taking the data"};
        // The server answers once the channel has started or could not; a server that
        // does not answer ends the connection without a line.
        oq::transport::line_buffer buffer(4096);
        std::optional<std::string> answer;
        char chunk[512];
        while (!(answer = buffer.take_line())) {
          const long n = s->read_some(chunk, sizeof chunk, deadline);
          if (n < 0) throw failure{OQ_ERR_TIMEOUT, "the server did not answer on pipe " + pipe + " in time"};
          if (n == 0) break;
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (!s->finish(deadline))
          throw failure{OQ_ERR_TIMEOUT, "the server did not take the data on pipe " + pipe + " in time"};
        if (!answer) {
          said = "the server took channel " + shown + " but does not say whether it started";
          return;
        }
        const auto fields = oq::transport::split_line(*answer);
        if (fields[0] == "started") return;
        if (fields[0] == "running") {
          said = "channel " + shown + " runs already; nothing was started";
        } else if (fields[0] == "refused") {
          throw failure{OQ_ERR_REFUSED, "the server did not start channel " + shown + ": " +
                                            (fields.size() > 1 ? fields[1] : std::string("no reason given"))};
        } else {
          said = "the server took channel " + shown + " and answered \"" + oq::transport::printable(fields[0]) + "\"";
        }
      },
      [&](int code, std::string_view m) { set(err, code, code == OQ_OK ? std::string_view(said) : m); });
}

OQ_API int OQ_CALL oq_get(const char* name, int timeout_ms, char* buf, size_t size, size_t* needed,
                          oq_error* err) {
  return guarded(
      [&] {
        check_channel(name);
        const auto t = checked_timeout(timeout_ms);
        const std::string pipe = receiver_pipe(name);
        auto s = oq::transport::connect_client(pipe, t);
        oq::lib::reply_buffer buffer;
        deliver(exchange(*s, buffer, pipe, t), buf, size, needed);
      },
      reporter(err));
}

OQ_API int OQ_CALL oq_host_open(const char* name, int timeout_ms, oq_conn** conn, oq_error* err) {
  return guarded(
      [&] {
        if (!conn) invalid("conn is NULL");
        *conn = nullptr;
        check_channel(name);
        open_conn(oq_conn::kind::host, host_pipe(name), timeout_ms, conn, err);
      },
      reporter(err));
}

OQ_API int OQ_CALL oq_receiver_open(const char* name, int timeout_ms, oq_conn** conn, oq_error* err) {
  return guarded(
      [&] {
        if (!conn) invalid("conn is NULL");
        *conn = nullptr;
        check_channel(name);
        open_conn(oq_conn::kind::receiver, receiver_pipe(name), timeout_ms, conn, err);
      },
      reporter(err));
}

OQ_API int OQ_CALL oq_pipe_open(const char* pipe, int timeout_ms, oq_conn** conn, oq_error* err) {
  return guarded(
      [&] {
        if (!conn) invalid("conn is NULL");
        *conn = nullptr;
        check_raw_pipe(pipe);
        open_conn(oq_conn::kind::raw, pipe, timeout_ms, conn, err);
      },
      reporter(err));
}

OQ_API int OQ_CALL oq_send(oq_conn* conn, const char* line) {
  return on_conn(conn, [&] {
    check_line(line, line ? std::strlen(line) : 0, "the line");
    std::string bytes(line);
    bytes += "\r\n";
    if (!conn->stream->write_all(bytes)) throw failure{OQ_ERR_CLOSED, "the server closed pipe " + conn->pipe};
  });
}

OQ_API int OQ_CALL oq_request(oq_conn* conn, char* buf, size_t size, size_t* needed) {
  return on_conn(conn, [&] {
    if (conn->k != oq_conn::kind::receiver) invalid("oq_request needs a receiver connection");
    deliver(exchange(*conn->stream, conn->buffer, conn->pipe, conn->timeout), buf, size, needed);
  });
}

OQ_API int OQ_CALL oq_write(oq_conn* conn, const void* bytes, size_t n) {
  return on_conn(conn, [&] {
    if (!bytes && n) invalid("bytes is NULL");
    if (n && !conn->stream->write_all(std::string_view(static_cast<const char*>(bytes), n)))
      throw failure{OQ_ERR_CLOSED, "the server closed pipe " + conn->pipe};
  });
}

OQ_API int OQ_CALL oq_read(oq_conn* conn, void* buf, size_t size, size_t* got, int timeout_ms) {
  return on_conn(conn, [&] {
    if (got) *got = 0;
    if (!buf || !size) invalid("the buffer is NULL or empty");
    if (!got) invalid("got is NULL");
    const auto t = checked_timeout(timeout_ms);
    long n = conn->stream->read_some(static_cast<char*>(buf), size, clock::now() + t);
    if (n < 0) throw failure{OQ_ERR_TIMEOUT, "no answer on pipe " + conn->pipe + " in time"};
    if (n == 0) throw failure{OQ_ERR_CLOSED, "the server closed pipe " + conn->pipe};
    *got = static_cast<std::size_t>(n);
  });
}

OQ_API int OQ_CALL oq_finish(oq_conn* conn) {
  return on_conn(conn, [&] {
    if (!conn->stream->finish(clock::now() + conn->timeout))
      throw failure{OQ_ERR_TIMEOUT, "the server did not take the data on pipe " + conn->pipe + " in time"};
  });
}

OQ_API void OQ_CALL oq_close(oq_conn* conn) {
  try {
    delete conn;
  } catch (...) {
  }
}

OQ_API int OQ_CALL oq_watch_open(const char* const* names, size_t count, int timeout_ms, oq_conn** conn,
                                 oq_error* err) {
  return oq_watch_open_ex(names, count, 0, timeout_ms, conn, err);
}

OQ_API int OQ_CALL oq_watch_open_ex(const char* const* names, size_t count, unsigned flags, int timeout_ms,
                                    oq_conn** conn, oq_error* err) {
  return guarded(
      [&] {
        if (!conn) invalid("conn is NULL");
        *conn = nullptr;
        if (flags & ~OQ_WATCH_TIMES) invalid("unknown flags " + std::to_string(flags & ~OQ_WATCH_TIMES));
        const std::string request = !names && count == 0 ? std::string("watch-all\r\n") : watch_request(names, count);
        *conn = open_watch(request, checked_timeout(timeout_ms), (flags & OQ_WATCH_TIMES) != 0).release();
      },
      reporter(err));
}

OQ_API int OQ_CALL oq_watch_times(const oq_conn* conn, long long* event_us, long long* server_us) {
  if (!conn || conn->k != oq_conn::kind::watch || !conn->times) return OQ_ERR_INVALID;
  if (event_us) *event_us = conn->event_us;
  if (server_us) *server_us = conn->server_us;
  return OQ_OK;
}

OQ_API int OQ_CALL oq_watch_add(oq_conn* conn, const char* const* names, size_t count) {
  return on_conn(conn, [&] {
    if (conn->k != oq_conn::kind::watch) invalid("oq_watch_add needs a watch connection");
    if (!conn->stream->write_all(watch_request(names, count)))
      throw failure{OQ_ERR_CLOSED, "the server ended the watch on pipe " + conn->pipe};
  });
}

OQ_API int OQ_CALL oq_watch_next(oq_conn* conn, int timeout_ms, oq_event* ev, char* name, size_t name_size,
                                 char* line, size_t line_size) {
  return on_conn(conn, [&] {
    next_event(conn, timeout_ms, ev, [&](const oq::lib::watch_line& w, oq_event& e) {
      copy_event<char>(w.name, w.line, w.kind, e, name, name_size, line, line_size, "bytes");
    });
  });
}

OQ_API int OQ_CALL oq_conn_errcode(const oq_conn* conn) {
  if (!conn) return OQ_ERR_INVALID;
  std::lock_guard lock(conn->error_lock);
  return conn->error_code;
}

OQ_API const char* OQ_CALL oq_conn_error(const oq_conn* conn) {
  if (!conn) return "conn is NULL";
  std::lock_guard lock(conn->error_lock);
  return conn->error;
}

#ifdef _WIN32

}  // extern "C"

namespace {

// UTF-16 from the caller, UTF-8 inside; a lone surrogate is refused, not replaced.
std::string utf8_of(const wchar_t* text, const char* what) {
  if (!text) invalid(std::string(what) + " is NULL");
  // An embedded NUL cannot come through wcslen; the UTF-8 checks see the rest.
  auto narrow = oq::transport::utf8_from_utf16(std::wstring_view(text, std::wcslen(text)));
  if (!narrow) invalid(std::string(what) + " is not valid UTF-16");
  return std::move(*narrow);
}

std::wstring utf16_of(std::string_view line) {
  auto wide = oq::transport::utf16_from_utf8(line);
  if (!wide) throw failure{OQ_ERR_INTERNAL, "the answer is not valid UTF-8"};
  return std::move(*wide);
}

void deliver_wide(const std::string& line, wchar_t* buf, std::size_t size, std::size_t* needed) {
  const std::wstring wide = utf16_of(line);
  if (needed) *needed = wide.size() + 1;
  if (!buf || size < wide.size() + 1)
    throw failure{OQ_ERR_BUFFER, "the buffer is too small: the line needs " + std::to_string(wide.size() + 1) +
                                     " UTF-16 units with its NUL"};
  std::copy(wide.begin(), wide.end(), buf);
  buf[wide.size()] = L'\0';
}

// Runs a narrow call with converted arguments, reporting a conversion failure as it would.
template <typename Call>
int widened(oq_error* err, Call&& call) noexcept {
  int rc = OQ_OK;
  int outer = guarded([&] { rc = call(); }, [&](int code, std::string_view m) {
    if (code != OQ_OK) set(err, code, m);
  });
  return outer != OQ_OK ? outer : rc;
}

}  // namespace

extern "C" {

OQ_API int OQ_CALL oq_registerW(const wchar_t* name, int timeout_ms, oq_error* err) {
  return widened(err, [&] { return oq_register(utf8_of(name, "the channel name").c_str(), timeout_ms, err); });
}

OQ_API int OQ_CALL oq_getW(const wchar_t* name, int timeout_ms, wchar_t* buf, size_t size, size_t* needed,
                           oq_error* err) {
  return guarded(
      [&] {
        const std::string n = utf8_of(name, "the channel name");
        check_channel(n.c_str());
        const auto t = checked_timeout(timeout_ms);
        const std::string pipe = receiver_pipe(n.c_str());
        auto s = oq::transport::connect_client(pipe, t);
        oq::lib::reply_buffer buffer;
        deliver_wide(exchange(*s, buffer, pipe, t), buf, size, needed);
      },
      reporter(err));
}

OQ_API int OQ_CALL oq_host_openW(const wchar_t* name, int timeout_ms, oq_conn** conn, oq_error* err) {
  return widened(err, [&] { return oq_host_open(utf8_of(name, "the channel name").c_str(), timeout_ms, conn, err); });
}

OQ_API int OQ_CALL oq_receiver_openW(const wchar_t* name, int timeout_ms, oq_conn** conn, oq_error* err) {
  return widened(err,
                 [&] { return oq_receiver_open(utf8_of(name, "the channel name").c_str(), timeout_ms, conn, err); });
}

OQ_API int OQ_CALL oq_pipe_openW(const wchar_t* pipe, int timeout_ms, oq_conn** conn, oq_error* err) {
  return widened(err, [&] { return oq_pipe_open(utf8_of(pipe, "the pipe name").c_str(), timeout_ms, conn, err); });
}

OQ_API int OQ_CALL oq_sendW(oq_conn* conn, const wchar_t* line) {
  return on_conn(conn, [&] {
    int rc = oq_send(conn, utf8_of(line, "the line").c_str());
    if (rc != OQ_OK) throw failure{rc, conn->error};
  });
}

OQ_API int OQ_CALL oq_requestW(oq_conn* conn, wchar_t* buf, size_t size, size_t* needed) {
  return on_conn(conn, [&] {
    if (conn->k != oq_conn::kind::receiver) invalid("oq_request needs a receiver connection");
    deliver_wide(exchange(*conn->stream, conn->buffer, conn->pipe, conn->timeout), buf, size, needed);
  });
}

// The names as UTF-8 strings, and pointers to them for the narrow calls.
struct narrow_names {
  std::vector<std::string> text;
  std::vector<const char*> pointers;
  narrow_names(const wchar_t* const* names, std::size_t count) {
    if (!names) return;
    for (std::size_t i = 0; i < count; ++i) text.push_back(utf8_of(names[i], "a channel name"));
    for (const auto& t : text) pointers.push_back(t.c_str());
  }
  const char* const* get(const wchar_t* const* names) const { return names ? pointers.data() : nullptr; }
};

OQ_API int OQ_CALL oq_watch_openW(const wchar_t* const* names, size_t count, int timeout_ms, oq_conn** conn,
                                  oq_error* err) {
  return oq_watch_open_exW(names, count, 0, timeout_ms, conn, err);
}

OQ_API int OQ_CALL oq_watch_open_exW(const wchar_t* const* names, size_t count, unsigned flags, int timeout_ms,
                                     oq_conn** conn, oq_error* err) {
  return widened(err, [&] {
    const narrow_names n(names, count);
    return oq_watch_open_ex(n.get(names), count, flags, timeout_ms, conn, err);
  });
}

OQ_API int OQ_CALL oq_watch_addW(oq_conn* conn, const wchar_t* const* names, size_t count) {
  return on_conn(conn, [&] {
    const narrow_names n(names, count);
    int rc = oq_watch_add(conn, n.get(names), count);
    if (rc != OQ_OK) throw failure{rc, conn->error};
  });
}

OQ_API int OQ_CALL oq_watch_nextW(oq_conn* conn, int timeout_ms, oq_event* ev, wchar_t* name, size_t name_size,
                                  wchar_t* line, size_t line_size) {
  return on_conn(conn, [&] {
    next_event(conn, timeout_ms, ev, [&](const oq::lib::watch_line& w, oq_event& e) {
      const std::wstring n = utf16_of(w.name), l = utf16_of(w.line);
      copy_event<wchar_t>(n, l, w.kind, e, name, name_size, line, line_size, "UTF-16 units");
    });
  });
}

#endif  // _WIN32

}  // extern "C"
