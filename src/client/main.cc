// orbiquill-client: talks to the relay server's pipes as a native client does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/channels.h"
#include "client/reply_lines.h"
#include "transport/client.h"
#include "transport/framing.h"

namespace {

using oq::client::line_reader;
using oq::transport::clock;
using oq::transport::client_stream;
using oq::transport::console_stream;
using oq::transport::write_console;
using namespace std::chrono_literals;

constexpr const char* usage_text =
    "usage: orbiquill-client COMMAND [ARGS] [--timeout SECONDS]\n"
    "\n"
    "Commands:\n"
    "  register NAME             announce NAME; the server opens its relay channel\n"
    "  host NAME [LINE ...]      send each LINE (or each line of standard input) as\n"
    "                            trading data to NAME's host pipe; a TAB separates fields\n"
    "  get NAME                  print NAME's latest data line (empty when none yet)\n"
    "  watch NAME [--interval MS]\n"
    "                            ask every MS milliseconds (default 100) and print each\n"
    "                            answer that differs from the one before, until interrupted\n"
    "  connect PIPE [--raw] [--wait SECONDS]\n"
    "                            send standard input to any pipe by its name (each LF\n"
    "                            becomes CR LF unless --raw), print every byte the server\n"
    "                            writes, and leave once the input has ended and SECONDS\n"
    "                            (default 0.2) have passed with nothing more\n"
    "  list [--json]             the channels whose pipes exist now, with their ends\n"
    "                            (host, receiver); --json for scripts\n"
    "\n"
    "Options:\n"
    "  --timeout SECONDS         how long to wait for the server (default 5)\n"
    "  --help                    show this text\n"
    "\n"
    "Exit status: 0 done, 1 the server did not take the connection or answer in time,\n"
    "2 wrong usage.\n";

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

std::string host_pipe(const std::string& name) { return "oq_td_pipe-" + name + "-H"; }
std::string receiver_pipe(const std::string& name) { return "oq_td_pipe-" + name + "-R"; }

[[noreturn]] void fail(const std::string& message) {
  write_console(console_stream::err, "orbiquill-client: " + message + "\n");
  std::_Exit(1);
}

void send_lines(client_stream& s, const std::string& pipe, const std::vector<std::string>& lines,
                std::chrono::milliseconds timeout) {
  std::string bytes;
  for (const auto& l : lines) bytes += l + "\r\n";
  if (!s.write_all(bytes)) fail("the server closed pipe " + pipe + " before taking the data");
  if (!s.finish(clock::now() + timeout)) fail("the server did not take the data on pipe " + pipe + " in time");
}

int cmd_register(const options& o) {
  need_args(o, 1, 1);
  auto s = oq::transport::connect_client("oq_init_pipe", o.timeout);
  send_lines(*s, "oq_init_pipe", {o.args[0]}, o.timeout);
  return 0;
}

int cmd_host(const options& o) {
  need_args(o, 1, static_cast<std::size_t>(-1));
  const std::string pipe = host_pipe(o.args[0]);
  std::vector<std::string> lines(o.args.begin() + 1, o.args.end());
  auto s = oq::transport::connect_client(pipe, o.timeout);
  if (lines.empty()) {
    // Each line of standard input is sent as it comes.
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!s->write_all(line + "\r\n")) fail("the server closed pipe " + pipe);
    }
  }
  send_lines(*s, pipe, lines, o.timeout);
  return 0;
}

int cmd_get(const options& o) {
  need_args(o, 1, 1);
  const std::string pipe = receiver_pipe(o.args[0]);
  auto s = oq::transport::connect_client(pipe, o.timeout);
  line_reader in(*s);
  // The pipe's first client is also sent a line at connection, so the first line read
  // may not answer our request; the line that follows a second request always does.
  std::optional<std::string> answer;
  for (int i = 0; i < 2; ++i) {
    if (!s->write_all("get\r\n")) fail("the server closed pipe " + pipe);
    answer = in.next(clock::now() + o.timeout);
    if (!answer) fail("no answer on pipe " + pipe + " in time");
  }
  write_console(console_stream::out, *answer + "\n");
  return 0;
}

int cmd_watch(const options& o) {
  need_args(o, 1, 1);
  const std::string pipe = receiver_pipe(o.args[0]);
  auto s = oq::transport::connect_client(pipe, o.timeout);
  line_reader in(*s);
  std::optional<std::string> last;
  auto next_ask = clock::now();
  for (;;) {
    if (clock::now() >= next_ask) {
      if (!s->write_all("get\r\n")) fail("the server closed pipe " + pipe);
      next_ask += o.interval;
      if (next_ask < clock::now()) next_ask = clock::now() + o.interval;
    }
    bool hung_up = false;
    while (auto line = in.next(next_ask, &hung_up)) {
      if (line != last) write_console(console_stream::out, *line + "\n");
      last = std::move(line);
    }
    if (hung_up) fail("the server closed pipe " + pipe);
  }
}

int cmd_connect(const options& o) {
  need_args(o, 1, 1);
  const std::string pipe = o.args[0];
  oq::transport::set_binary_stdio();
  auto s = oq::transport::connect_client(pipe, o.timeout);
  std::atomic<bool> input_done{false};
  std::thread([&s, &input_done, raw = o.raw] {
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
      if (!s->write_all(chunk)) break;
    }
    input_done = true;
  }).detach();
  char buf[4096];
  auto quiet_since = clock::now();
  for (;;) {
    // While input still comes, wake now and then to see whether it has ended.
    const auto nap = input_done ? o.wait : std::max<std::chrono::milliseconds>(o.wait, 50ms);
    long n = s->read_some(buf, sizeof buf, clock::now() + nap);
    if (n > 0) {
      write_console(console_stream::out, std::string_view(buf, static_cast<std::size_t>(n)));
      quiet_since = clock::now();
    } else if (n == 0) {
      break;  // the server ended the connection
    } else if (input_done && clock::now() - quiet_since >= o.wait) {
      break;
    }
  }
  return 0;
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
    options o = parse(oq::transport::utf8_arguments(argc, argv));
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
    write_console(console_stream::err, "orbiquill-client: " + e.message + "\n\n" + usage_text);
    return 2;
  } catch (const oq::transport::connect_error& e) {
    fail(e.what());
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
