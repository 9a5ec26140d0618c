// SPDX-License-Identifier: MIT
// orbiquill-client: talks to the relay server's pipes as a native client does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/channels.h"
#include "client/status.h"
#include "orbiquill.h"
#include "transport/client.h"
#include "transport/framing.h"

namespace {

using oq::transport::clock;
using oq::transport::console_stream;
using oq::transport::write_console;
using namespace std::chrono_literals;

constexpr const char* usage_text =
    "usage: orbiquill-client COMMAND [ARGS] [--timeout SECONDS]\n"
    "\n"
    "Commands:\n"
    "  register NAME             announce NAME; the server opens its relay channel.\n"
    "                            Exit 1 with the reason when the server refused it (a\n"
    "                            limit of the server, a name it cannot serve); a note on\n"
    "                            stderr, exit 0, when NAME ran already\n"
    "  host NAME [LINE ...]      send each LINE (or each line of standard input) as\n"
    "                            trading data to NAME's host pipe; a TAB separates fields\n"
    "  get NAME                  print NAME's latest data line (empty when none yet)\n"
    "  watch NAME... | --all [--names] [--interval MS]\n"
    "                            print each change of the channels the moment it happens,\n"
    "                            until interrupted. One NAME: each data line as it is, and\n"
    "                            an empty line while the channel runs without data.\n"
    "                            Several, --all or --names: NAME<TAB>LINE for data, and\n"
    "                            'start NAME' (runs, no data yet) or 'end NAME' (does not\n"
    "                            run) as lines without a TAB. Changes that a newer one\n"
    "                            replaced before they were shown are counted on stderr\n"
    "                            ('NAME: N changes missed'). Watches again by itself when\n"
    "                            the server restarts, saying so on stderr. A server\n"
    "                            without the watch pipe is asked every MS milliseconds\n"
    "                            (default 100) instead, and only differing answers shown\n"
    "  connect PIPE [--raw] [--wait SECONDS]\n"
    "                            send standard input to any pipe by its name (each LF\n"
    "                            becomes CR LF unless --raw), print every byte the server\n"
    "                            writes, and leave once the input has ended and SECONDS\n"
    "                            (default 0.2) have passed with nothing more\n"
    "  list [--json]             the channels whose pipes exist now, with their ends\n"
    "                            (host, receiver); --json for scripts\n"
    "  status [NAME...] [--bridge-status NAME]... [--once] [--json] [--sample SECONDS]\n"
    "                            a live view of the channels: latest line, age, changes\n"
    "                            per second, missed changes, bridge and server state;\n"
    "                            keys n/a/r sort, q quits ('status --help' says more)\n"
    "\n"
    "Options:\n"
    "  --timeout SECONDS         how long to wait for the server (default 5)\n"
    "  --help                    show this text\n"
    "  --version                 show the version\n"
    "\n"
    "Exit status: 0 done, 1 no server runs, the server did not take the connection or\n"
    "answer in time, the server runs but NAME (PIPE) is not registered, or it refused to\n"
    "start the channel or to take the watch, 2 wrong usage.\n";

struct usage_error {
  std::string message;
};

struct options {
  std::string command;
  std::vector<std::string> args;
  std::chrono::milliseconds timeout = 5000ms;
  std::chrono::milliseconds interval = 100ms;
  std::chrono::milliseconds wait = 200ms;
  bool raw = false;
  bool json = false;
  bool all = false;
  bool names = false;
};

std::chrono::milliseconds parse_seconds(const std::string& opt, const char* text, double scale) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (!*text || *end || !(v >= 0) || v > 1e9) throw usage_error{opt + " takes a non-negative number"};
  return std::chrono::milliseconds(static_cast<long long>(v * scale + 0.5));
}

options parse(const std::vector<std::string>& argv) {
  options o;
  bool only_args = false;
  const std::size_t argc = argv.size();
  for (std::size_t i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw usage_error{a + " needs a value"};
      return argv[++i].c_str();
    };
    if (!only_args && a == "--") {
      only_args = true;
    } else if (!only_args && (a == "--help" || a == "-h")) {
      write_console(console_stream::out, usage_text);
      std::exit(0);
    } else if (!only_args && a == "--version") {
      write_console(console_stream::out, std::string("orbiquill-client ") + OQ_VERSION_TEXT + "\n");
      std::exit(0);
    } else if (!only_args && a == "--timeout") {
      o.timeout = parse_seconds(a, value(), 1000);
    } else if (!only_args && a == "--interval") {
      o.interval = parse_seconds(a, value(), 1);
      if (o.interval < 1ms) throw usage_error{"--interval must be at least 1"};
    } else if (!only_args && a == "--wait") {
      o.wait = parse_seconds(a, value(), 1000);
    } else if (!only_args && a == "--raw") {
      o.raw = true;
    } else if (!only_args && a == "--json") {
      o.json = true;
    } else if (!only_args && a == "--all") {
      o.all = true;
    } else if (!only_args && a == "--names") {
      o.names = true;
    } else if (!only_args && a.size() > 1 && a[0] == '-' && a[1] == '-') {
      throw usage_error{"unknown option " + a};
    } else if (o.command.empty()) {
      o.command = a;
    } else {
      o.args.push_back(a);
    }
  }
  return o;
}

void need_args(const options& o, std::size_t least, std::size_t most) {
  if (o.args.size() < least || o.args.size() > most)
    throw usage_error{o.command + ": wrong number of arguments"};
}

// A failed library call: its message, and exit status 2 for an argument that the
// library refuses (wrong usage), 1 for everything else.
[[noreturn]] void fail(const std::string& message, int status = 1) {
  write_console(console_stream::err, "orbiquill-client: " + message + "\n" +
                                         (status == 2 ? "Try 'orbiquill-client --help'.\n" : ""));
  std::_Exit(status);
}

[[noreturn]] void fail(const oq_error& e) { fail(e.message, e.code == OQ_ERR_INVALID ? 2 : 1); }

// A failed call on channel `name`: one that the server does not run is named as such,
// with the commands that start it and show those that run.
[[noreturn]] void fail_on_channel(const std::string& name, const oq_error& e) {
  if (e.code != OQ_ERR_NOTFOUND) fail(e);
  const std::string shown = oq::transport::printable(name);
  fail("channel " + shown + " is not registered: the server runs, but has no such channel; 'orbiquill-client "
       "register " + shown + "' starts it, 'orbiquill-client list' shows the channels that run");
}

int timeout_ms(const options& o) {
  return static_cast<int>(std::min<long long>(o.timeout.count(), std::numeric_limits<int>::max()));
}

// A connection that is closed however the command ends.
struct conn_ptr {
  oq_conn* c = nullptr;
  ~conn_ptr() { oq_close(c); }
};

int cmd_register(const options& o) {
  need_args(o, 1, 1);
  oq_error e{};
  if (oq_register(o.args[0].c_str(), timeout_ms(o), &e) != OQ_OK) fail(e);
  // Nothing was started (the name ran already), or the server did not say.
  if (e.message[0]) write_console(console_stream::err, "orbiquill-client: " + std::string(e.message) + "\n");
  return 0;
}

int cmd_host(const options& o) {
  need_args(o, 1, static_cast<std::size_t>(-1));
  const std::string pipe = oq::transport::names::host_pipe(o.args[0]);
  std::vector<std::string> lines(o.args.begin() + 1, o.args.end());
  // Lines given as arguments are checked before anything is sent.
  for (const auto& l : lines) {
    if (l.find_first_of("\r\n") != std::string::npos) fail("a LINE may not contain CR or LF", 2);
    if (!oq::transport::valid_utf8(l)) fail("a LINE must be valid UTF-8", 2);
  }
  oq_error e{};
  conn_ptr c;
  if (oq_host_open(o.args[0].c_str(), timeout_ms(o), &c.c, &e) != OQ_OK) fail_on_channel(o.args[0], e);
  if (lines.empty()) {
    // Each line of standard input is sent as it comes.
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (oq_send(c.c, line.c_str()) != OQ_OK) fail(oq_conn_error(c.c));
    }
  } else {
    for (const auto& l : lines) {
      int rc = oq_send(c.c, l.c_str());
      if (rc == OQ_ERR_INVALID) fail(oq_conn_error(c.c), 2);
      if (rc != OQ_OK) fail("the server closed pipe " + pipe + " before taking the data");
    }
  }
  if (oq_finish(c.c) != OQ_OK) fail(oq_conn_error(c.c));
  return 0;
}

// The latest line of a channel, through a connection of its own.
std::string get_line(const options& o, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    oq_error e{};
    std::size_t needed = 0;
    int rc = oq_get(name.c_str(), timeout_ms(o), buf.data(), buf.size(), &needed, &e);
    if (rc == OQ_OK) {
      buf.resize(needed - 1);
      return buf;
    }
    if (rc != OQ_ERR_BUFFER) fail_on_channel(name, e);
    buf.assign(needed, '\0');  // and ask again: the line may have changed meanwhile
  }
}

int cmd_get(const options& o) {
  need_args(o, 1, 1);
  write_console(console_stream::out, get_line(o, o.args[0]) + "\n");
  return 0;
}

// How watch shows events: one channel's data lines as they are, or every channel's
// tagged with its name. Each line is one write, so a reader of a pipe has it at once.
struct watch_output {
  bool tagged;

  void data(const std::string& name, const std::string& line) const {
    write_console(console_stream::out, tagged ? shown(name) + "\t" + line + "\n" : line + "\n");
  }
  void state(int kind, const std::string& name) const {
    const bool runs = kind == OQ_EVENT_START;
    if (tagged) {
      // No TAB in it, unlike every data line, and names hold no TAB.
      write_console(console_stream::out, (runs ? "start " : "end ") + shown(name) + "\n");
      return;
    }
    // What get answers for a channel without data; the rest is for a person.
    if (runs) write_console(console_stream::out, "\n");
    note("channel " + shown(name) + (runs ? " runs, no data yet" : " does not run"));
  }
  void missed(const std::string& name, unsigned long long n) const {
    note(shown(name) + ": " + std::to_string(n) + (n == 1 ? " change" : " changes") + " missed");
  }
  static void note(const std::string& text) { write_console(console_stream::err, "orbiquill-client: " + text + "\n"); }
  static std::string shown(const std::string& name) { return oq::client::escape_controls(name); }
};

// Where the server has no watch pipe: each ask is a connection of its own, so that
// other receivers of a channel are served between asks (a receiver that stays
// connected holds the pipe for itself).
[[noreturn]] void poll_channels(const options& o, const watch_output& out) {
  std::vector<std::optional<std::string>> last(o.args.size());
  for (auto next_ask = clock::now();; std::this_thread::sleep_until(next_ask)) {
    next_ask += o.interval;
    for (std::size_t i = 0; i < o.args.size(); ++i) {
      std::string line = get_line(o, o.args[i]);
      if (line != last[i]) out.data(o.args[i], line);
      last[i] = std::move(line);
    }
    if (next_ask < clock::now()) next_ask = clock::now();
  }
}

// Follows an open watch until the server ends it; fails on anything else.
void follow_watch(oq_conn* c, const watch_output& out) {
  std::string name(256, '\0'), line(4096, '\0');
  for (;;) {
    oq_event ev{};
    int rc = oq_watch_next(c, 3600 * 1000, &ev, name.data(), name.size(), line.data(), line.size());
    if (rc == OQ_ERR_TIMEOUT) continue;
    if (rc == OQ_ERR_BUFFER) {
      name.resize(std::max(name.size(), ev.name_needed));
      line.resize(std::max(line.size(), ev.line_needed));
      continue;
    }
    if (rc == OQ_ERR_CLOSED) return;
    if (rc != OQ_OK) fail(oq_conn_error(c));
    const std::string n(name.data(), ev.name_needed - 1);
    if (ev.missed) out.missed(n, ev.missed);
    if (ev.kind == OQ_EVENT_DATA)
      out.data(n, std::string(line.data(), ev.line_needed - 1));
    else
      out.state(ev.kind, n);
  }
}

int cmd_watch(const options& o) {
  if (o.all ? !o.args.empty() : o.args.empty()) throw usage_error{"watch: give channel names or --all"};
  const watch_output out{o.all || o.names || o.args.size() > 1};
  std::vector<const char*> names;
  for (const auto& a : o.args) names.push_back(a.c_str());
  oq_error e{};
  conn_ptr c;
  int rc = oq_watch_open(o.all ? nullptr : names.data(), names.size(), timeout_ms(o), &c.c, &e);
  if (rc == OQ_ERR_NOTFOUND) {
    if (o.all) fail("the server has no watch pipe, which --all needs: " + std::string(e.message));
    watch_output::note("the server has no watch pipe; asking every " + std::to_string(o.interval.count()) +
                       " ms instead");
    poll_channels(o, out);
  }
  if (rc != OQ_OK) fail(e);
  // A server that restarts (a unit with Restart=always, an update) ends the watch: the
  // channels' states come again from the next server, whose channels start anew.
  for (;;) {
    follow_watch(c.c, out);
    oq_close(std::exchange(c.c, nullptr));
    watch_output::note("the server ended the watch; watching again once a server runs");
    auto pause = 100ms;
    for (;;) {
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, 1000ms);
      rc = oq_watch_open(o.all ? nullptr : names.data(), names.size(), timeout_ms(o), &c.c, &e);
      if (rc == OQ_OK) break;
      // The next server may not have made its watch pipe yet, or be busy starting.
      if (rc != OQ_ERR_NOSERVER && rc != OQ_ERR_NOTFOUND && rc != OQ_ERR_TIMEOUT) fail(e);
    }
    watch_output::note("watching again");
  }
}

int cmd_connect(const options& o) {
  need_args(o, 1, 1);
  oq::transport::set_binary_stdio();
  oq_error e{};
  conn_ptr c;
  if (oq_pipe_open(o.args[0].c_str(), timeout_ms(o), &c.c, &e) != OQ_OK) {
    if (e.code == OQ_ERR_NOTFOUND)
      fail("no pipe " + oq::transport::printable(o.args[0]) +
           ": the server runs, but serves no pipe of that name; 'orbiquill-client list' shows the channels that run");
    fail(e);
  }
  std::atomic<bool> input_done{false};
  std::thread input([conn = c.c, &input_done, raw = o.raw] {
    // Input goes out as it comes, not once a buffer is full, so that a client typed by
    // hand or fed slowly is heard at once.
    char buf[4096];
    long n;
    while ((n = oq::transport::read_input(buf, sizeof buf)) > 0) {
      std::string chunk;
      for (long i = 0; i < n; ++i) {
        if (buf[i] == '\n' && !raw) chunk += '\r';
        chunk += buf[i];
      }
      if (oq_write(conn, chunk.data(), chunk.size()) != OQ_OK) break;
    }
    input_done = true;
  });
  char buf[4096];
  auto quiet_since = clock::now();
  for (;;) {
    // While input still comes, wake now and then to see whether it has ended.
    const auto nap = input_done ? o.wait : std::max<std::chrono::milliseconds>(o.wait, 50ms);
    std::size_t got = 0;
    int rc = oq_read(c.c, buf, sizeof buf, &got, static_cast<int>(nap.count()));
    if (rc == OQ_OK) {
      write_console(console_stream::out, std::string_view(buf, got));
      quiet_since = clock::now();
    } else if (rc != OQ_ERR_TIMEOUT) {
      break;  // the server ended the connection
    } else if (input_done && clock::now() - quiet_since >= o.wait) {
      break;
    }
  }
  if (input_done) {
    // The usual end: no thread is left in a read, and the connection (with the read
    // that timed out, still pending) is closed before the program ends.
    input.join();
    return 0;
  }
  // The server ended the connection while the input goes on: the input thread is
  // blocked in a read that nothing can end portably, with the connection in its hands.
  input.detach();
  std::_Exit(0);
}

int cmd_list(const options& o) {
  need_args(o, 0, 0);
  const oq::client::listing l = oq::client::read_listing(oq::transport::list_pipes());
  if (o.json) {
    write_console(console_stream::out, oq::client::listing_json(l));
  } else {
    write_console(console_stream::out, oq::client::listing_text(l));
    if (!l.server) write_console(console_stream::err, "orbiquill-client: no server is running\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto args = oq::transport::utf8_arguments(argc, argv);
    if (oq::client::is_status_command(args)) oq::client::status_main(args);
    options o = parse(args);
    int rc;
    if (o.command == "register")
      rc = cmd_register(o);
    else if (o.command == "host")
      rc = cmd_host(o);
    else if (o.command == "get")
      rc = cmd_get(o);
    else if (o.command == "watch")
      rc = cmd_watch(o);
    else if (o.command == "connect")
      rc = cmd_connect(o);
    else if (o.command == "list")
      rc = cmd_list(o);
    else
      throw usage_error{o.command.empty() ? "no command given" : "unknown command " + o.command};
    std::_Exit(rc);  // the input thread of connect may still be blocked in a read
  } catch (const usage_error& e) {
    write_console(console_stream::err,
                  "orbiquill-client: " + e.message + "\nTry 'orbiquill-client --help'.\n");
    return 2;
  } catch (const oq::transport::connect_error& e) {
    fail(e.what());
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
