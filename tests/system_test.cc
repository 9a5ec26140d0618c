// SPDX-License-Identifier: MIT
// The server and the client tool as processes, talking through real pipes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"
#include "system_helpers.h"

namespace oq::test {
namespace {

namespace fs = std::filesystem;

// A channel name that no other test uses, so cases never meet.
std::string fresh_name(const std::string& hint) {
  static int n = 0;
  return hint + std::to_string(++n);
}

class System : public testing::Test {
 protected:
  sandbox box;

  std::unique_ptr<relay_server> start(bool debug = false) {
    auto s = std::make_unique<relay_server>(box, debug);
    EXPECT_TRUE(s->wait_started()) << s->out() << s->err();
    return s;
  }
  result run(const std::vector<std::string>& args, const std::string& input = "") {
    return client(box, args, input);
  }
  // The client ran and ended well; when it did not, what it said is the failure's text.
  testing::AssertionResult runs(const std::vector<std::string>& args, const std::string& input = "") {
    auto r = run(args, input);
    if (r.status == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the client ended with " << r.status << ": " << r.err;
  }
  // Registers and waits until the channel's receiver end answers, so that its pipes exist.
  void open_channel(relay_server& s, const std::string& name) {
    ASSERT_TRUE(runs({"register", "--", name}));
    ASSERT_TRUE(s.wait_for("Start relay for " + name));
  }
  std::string get(const std::string& name) {
    auto r = run({"get", "--", name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Sends raw bytes on a pipe and gives what the server wrote back.
  std::string raw(const std::string& pipe, const std::string& bytes, const std::string& wait = "0.3") {
    auto r = run({"connect", pipe, "--raw", "--wait", wait}, bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(System, RoadOfOneSignal) {
  auto s = start();
  open_channel(*s, "ACC1");
  ASSERT_TRUE(runs({"host", "ACC1", "EURUSD\tbuy\t1.0850"}));
  ASSERT_TRUE(s->wait_for("[ACC1] signal received"));
  EXPECT_EQ(get("ACC1"), "EURUSD\tbuy\t1.0850\n");
  EXPECT_TRUE(s->wait_for("[ACC1] signal sent"));

  bool stamps_ok = false;
  auto messages = console_messages(s->out(), &stamps_ok);
  EXPECT_TRUE(stamps_ok) << s->out();
  const std::vector<std::string> expected{"OrbiquillRelayServer started.", "Start relay for ACC1",
                                          "[ACC1] signal received", "[ACC1] signal sent"};
  EXPECT_EQ(messages, expected);
}

TEST_F(System, RegistrationLines) {
  struct reg_case {
    std::string bytes;    // what the client writes on the registration pipe
    std::string printed;  // the console message
    std::string channel;  // the channel's name, as the pipes use it
  };
  const reg_case cases[] = {
      {"REGA\r\n", "Start relay for REGA", "REGA"},
      {"REGB\textra\r\n", "Start relay for REGB", "REGB"},
      {"\r\n", "Start relay for ", ""},
      {"REGC\n", "Start relay for REGC\\n", "REGC\n"},
      {"A\x1b[31mB\r\n", "Start relay for A\\x1b[31mB", "A\x1b[31mB"},
      {"R\rS\tT\r\n", "Start relay for R\\rS", "R\rS"},
      {"\xc3\xa9t\xc3\xa9\r\n", "Start relay for \xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  auto s = start();
  int i = 0;
  for (const auto& c : cases) {
    raw("oq_init_pipe", c.bytes);
    ASSERT_TRUE(s->wait_for(c.printed)) << c.printed << "\n" << s->out();
    // The channel runs under exactly that name.
    const std::string data = "data" + std::to_string(++i);
    ASSERT_TRUE(runs({"host", "--", c.channel, data}));
    EXPECT_EQ(get(c.channel), data + "\n") << c.printed;
  }
}

TEST_F(System, ClientThatWritesTwoLinesRegistersOnlyTheFirst) {
  auto s = start();
  raw("oq_init_pipe", "FIRST\r\nSECOND\r\n");
  ASSERT_TRUE(s->wait_for("Start relay for FIRST"));
  open_channel(*s, "THIRD");
  EXPECT_EQ(s->count("Start relay for SECOND"), 0) << s->out();
}

TEST_F(System, ReceiverExchanges) {
  auto s = start();
  const std::string name = fresh_name("RX");
  const std::string r_pipe = "oq_td_pipe-" + name + "-R";
  open_channel(*s, name);
  // The pipe's first client is sent the (empty) data at once; a request before any
  // host data is answered with an empty line and prints nothing.
  EXPECT_EQ(raw(r_pipe, ""), "\r\n");
  EXPECT_EQ(raw(r_pipe, "get\r\n"), "\r\n");
  // A reconnecting client gets nothing until it asks.
  EXPECT_EQ(raw(r_pipe, ""), "");

  ASSERT_TRUE(runs({"host", name, "EURUSD\tbuy\t1.0850"}));
  ASSERT_TRUE(s->wait_for("[" + name + "] signal received"));
  struct request_case {
    std::string request;
    std::string answer;
  };
  const request_case requests[] = {
      {"get\r\n", "EURUSD\tbuy\t1.0850\r\n"},
      {"GET\r\n", ""},
      {"get it\r\n", ""},
      {"getdata\r\n", ""},
      {"x\tget\r\n", "EURUSD\tbuy\t1.0850\r\n"},
      {"get\tx\r\n", "EURUSD\tbuy\t1.0850\r\n"},
      {"get\n", ""},  // the field is "get\n"
      {"get\r\nget\r\n", "EURUSD\tbuy\t1.0850\r\nEURUSD\tbuy\t1.0850\r\n"},
  };
  for (const auto& c : requests) EXPECT_EQ(raw(r_pipe, c.request), c.answer) << c.request;
  // Printed for the first answer only, and again once the data has changed.
  EXPECT_EQ(s->count("[" + name + "] signal sent"), 1) << s->out();
  ASSERT_TRUE(runs({"host", name, "EURUSD\tsell\t1.0900"}));
  EXPECT_EQ(get(name), "EURUSD\tsell\t1.0900\n");
  EXPECT_TRUE(s->wait_for("[" + name + "] signal sent", 2));
  // An empty host line is data too.
  ASSERT_TRUE(runs({"host", name, ""}));
  EXPECT_EQ(raw(r_pipe, "get\r\n"), "\r\n");
  EXPECT_TRUE(s->wait_for("[" + name + "] signal sent", 3));
  EXPECT_EQ(get(name), "\n");
  EXPECT_EQ(s->count("[" + name + "] signal sent"), 3) << s->out();
}

TEST_F(System, FirstReceiverGetsTheLatestLineAtConnection) {
  auto s = start();
  open_channel(*s, "EARLY");
  ASSERT_TRUE(runs({"host", "EARLY", "a\tb"}));
  ASSERT_TRUE(s->wait_for("[EARLY] signal received"));
  EXPECT_EQ(raw("oq_td_pipe-EARLY-R", "get\r\n"), "a\tb\r\na\tb\r\n");
  // The answer prints "signal sent" although the client had the data already.
  EXPECT_TRUE(s->wait_for("[EARLY] signal sent"));
}

TEST_F(System, HostLinesPassByteForByte) {
  auto s = start();
  open_channel(*s, "BYTES");
  EXPECT_EQ(get("BYTES"), "\n");  // takes the first client's line at connection
  const std::string lines[] = {"a\t\tb", "\xc3\xa9\t\xe2\x82\xac\t\xf0\x9f\x93\x88", "\t", "x\ry"};
  for (const auto& l : lines) {
    raw("oq_td_pipe-BYTES-H", l + "\r\n");
    EXPECT_EQ(raw("oq_td_pipe-BYTES-R", "get\r\n"), l + "\r\n");
  }
}

TEST_F(System, ServerNeverReadsItsOwnReplies) {
  auto s = start();
  open_channel(*s, "ECHO");
  // Data that is itself a request: read back, each reply would ask for another.
  ASSERT_TRUE(runs({"host", "ECHO", "get"}));
  EXPECT_EQ(raw("oq_td_pipe-ECHO-R", "get\r\n", "1"), "get\r\nget\r\n");
  EXPECT_EQ(s->count("[ECHO] signal sent"), 1);
}

TEST_F(System, LaterClientNeverReadsAnEarlierClientsReply) {
  auto s = start();
  open_channel(*s, "STALE");
  ASSERT_TRUE(runs({"host", "STALE", "old"}));
  // So many requests that the server still answers them when this client has gone.
  std::string gets;
  for (int i = 0; i < 100000; ++i) gets += "get\r\n";
  const auto args = std::vector<std::string>{"connect", "oq_td_pipe-STALE-R", "--raw", "--wait", "0"};
  process early(client_command(args), box.env(), gets);
  ASSERT_EQ(early.wait(), 0);
  ASSERT_TRUE(runs({"host", "STALE", "new"}));
  EXPECT_EQ(raw("oq_td_pipe-STALE-R", "get\r\n"), "new\r\n");
}

TEST_F(System, ClientThatLeavesMidLineSendsNothing) {
  auto s = start();
  open_channel(*s, "HALF");
  ASSERT_TRUE(runs({"host", "HALF", "whole"}));
  raw("oq_td_pipe-HALF-H", "abc");
  EXPECT_EQ(get("HALF"), "whole\n");
  ASSERT_TRUE(runs({"host", "HALF", "next"}));  // and the end serves the next client
  EXPECT_EQ(get("HALF"), "next\n");
}

TEST_F(System, BadLinesDoNotEndAChannel) {
  auto s = start();
  open_channel(*s, "BAD");
  ASSERT_TRUE(runs({"host", "BAD", "good"}));
  std::vector<std::string> bad_lines{"\xff\xfe\r\n", "ok\xc0\xaf\r\n"};
  // Under Wine the client that sent a refused 1 MiB line is now and then ended with
  // SIGKILL as it exits (one run in six); the transport's own suite and the soak test
  // send such lines there, and what the channel does with them is the same code.
  if (!on_windows()) bad_lines.push_back(std::string((1 << 20) + 10, 'x') + "\r\n");
  for (const auto& bad : bad_lines) {
    raw("oq_td_pipe-BAD-H", bad);
    raw("oq_td_pipe-BAD-R", bad);
  }
  EXPECT_EQ(get("BAD"), "good\n");
  ASSERT_TRUE(runs({"host", "BAD", "after"}));
  EXPECT_EQ(get("BAD"), "after\n");
  EXPECT_TRUE(s->wait_for_err("not valid UTF-8")) << s->err();
  if (!on_windows()) {
    EXPECT_TRUE(s->wait_for_err("longer than")) << s->err();
  }
  EXPECT_EQ(s->count("[BAD] host closed"), 0);
}

TEST_F(System, ManyClientsRegisteringAtOnceAreAllServed) {
  auto s = start();
  const int clients = on_windows() ? 20 : 50;
  std::vector<std::unique_ptr<process>> procs;
  for (int i = 0; i < clients; ++i) {
    auto argv = client_command({"register", "--timeout", "120", "MANY" + std::to_string(i)});
    procs.push_back(std::make_unique<process>(argv, box.env()));
  }
  for (auto& p : procs) EXPECT_EQ(p->wait(), 0) << p->err();
  std::set<std::string> started;
  for (int i = 0; i < clients; ++i) {
    EXPECT_TRUE(s->wait_for("Start relay for MANY" + std::to_string(i)));
  }
  for (const auto& m : s->messages()) {
    if (m.rfind("Start relay for MANY", 0) == 0) {
      EXPECT_TRUE(started.insert(m).second) << m;
    }
  }
  EXPECT_EQ(started.size(), static_cast<std::size_t>(clients));
  // Every one of them has a working channel.
  for (int i = 0; i < clients; i += 7) {
    const std::string name = "MANY" + std::to_string(i);
    ASSERT_TRUE(runs({"host", name, "d" + name}));
    EXPECT_EQ(get(name), "d" + name + "\n");
  }
}

TEST_F(System, SecondRegistrationLeavesTheRunningChannelAlone) {
  auto s = start();
  open_channel(*s, "TWICE");
  ASSERT_TRUE(runs({"host", "TWICE", "kept"}));
  ASSERT_TRUE(runs({"register", "TWICE"}));
  ASSERT_TRUE(s->wait_for("Start relay for TWICE", 2));
  EXPECT_EQ(get("TWICE"), "kept\n");
  ASSERT_TRUE(runs({"host", "TWICE", "still"}));
  EXPECT_EQ(get("TWICE"), "still\n");
  EXPECT_EQ(s->count("[TWICE] host closed"), 0);
  EXPECT_EQ(s->count("[TWICE] receiver closed"), 0);
}

TEST_F(System, DebugBuildAnnouncesItselfAndReportsRefusedEnds) {
  auto s = start(true);
  ASSERT_FALSE(s->messages().empty());
  EXPECT_EQ(s->messages().front(), "DEBUG MODE");
  EXPECT_EQ(s->out().rfind("DEBUG MODE\n", 0), 0u);  // a bare line, no time stamp
  open_channel(*s, "DBG");
  ASSERT_TRUE(runs({"host", "DBG", "kept"}));
  ASSERT_TRUE(runs({"register", "DBG"}));
  ASSERT_TRUE(s->wait_for("[DBG] Receiver already exists or failed to establish"));
  std::vector<std::string> refused;
  for (const auto& m : s->messages())
    if (m.find("already exists") != std::string::npos) refused.push_back(m);
  std::vector<std::string> expected;
  if (on_windows())
    expected = {"Creating pipe[oq_td_pipe-DBG-H] but it already exists",
                "Creating pipe[oq_td_pipe-DBG-R] but it already exists"};
  expected.push_back("[DBG] Host already exists or failed to establish");
  expected.push_back("[DBG] Receiver already exists or failed to establish");
  EXPECT_EQ(refused, expected);
  EXPECT_EQ(get("DBG"), "kept\n");
}

// A console that takes nothing (here a FIFO that is open but never read, as a paused
// terminal or a selection in a Windows console is) holds up no channel: the lines pass
// and the latest is served. Once the console takes lines again it gets those kept, in
// order, and is told how many of the oldest did not fit.
TEST_F(System, AConsoleThatTakesNothingHoldsUpNoChannel) {
  const std::string console = box.home() + "/console";
  ASSERT_EQ(::mkfifo(console.c_str(), 0600), 0);
  const int reader = ::open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  relay_server s(box, false, {"sh", "-c", "f=$1; shift; exec \"$@\" >\"$f\"", "sh", console});
  // Its console cannot be watched: the server is there once it takes a registration.
  bool registered = false;
  for (auto deadline = clock::now() + 60s; !registered && clock::now() < deadline; std::this_thread::sleep_for(50ms))
    registered = run({"register", "STALL"}).status == 0;
  ASSERT_TRUE(registered) << s.err();
  // Far more console text than the FIFO holds, and more than the server keeps for it.
  constexpr int lines = 40000;
  std::string input;
  for (int i = 1; i <= lines; ++i) input += "line-" + std::to_string(i) + "\n";
  // A server held up by its console would leave the host blocked in a write.
  process host(client_command({"host", "STALL"}), box.env(), input);
  ASSERT_EQ(host.wait(120s), 0) << host.err();
  EXPECT_EQ(get("STALL"), "line-" + std::to_string(lines) + "\n");
  ASSERT_TRUE(runs({"register", "STALL2"}));

  // The console takes lines again: all that were kept come, the last one last.
  std::string out;
  const std::string last = "Start relay for STALL2\n";
  char buf[65536];
  for (auto deadline = clock::now() + 120s; clock::now() < deadline;) {
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    if (out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0) break;
    if (n <= 0) std::this_thread::sleep_for(10ms);
  }
  ::close(reader);
  ASSERT_TRUE(out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0)
      << out.substr(out.size() > 500 ? out.size() - 500 : 0);
  bool stamps_ok = false;
  const auto messages = console_messages(out, &stamps_ok);
  EXPECT_TRUE(stamps_ok);
  const auto received = std::count(messages.begin(), messages.end(), "[STALL] signal received");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[STALL] signal sent"), 1);
  EXPECT_LT(received, lines);
  // Every line printed is on the console or counted as dropped: the start, the
  // channel's start, each line received, the one sent, the second channel's start.
  ASSERT_TRUE(s.wait_for_err("lines before this one were dropped")) << s.err();
  const std::string err = s.err();
  const std::regex note(R"(; (\d+) lines before this one were dropped)");
  long dropped = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), note); it != std::sregex_iterator(); ++it)
    dropped += std::stol((*it)[1].str());
  EXPECT_EQ(static_cast<long>(messages.size()) + dropped, lines + 4) << err;
  EXPECT_TRUE(s.alive());
}

TEST_F(System, SecondServerIsTurnedAwayWithoutSpinning) {
  auto first = start();
  relay_server second(box);
  ASSERT_TRUE(second.wait_for("Failed to initialize. Had the server already started?", 3));
  // A rate is counted over a span of time, not waited for.
  const auto t0 = clock::now();
  std::this_thread::sleep_for(3s);
  const int attempts = second.count("Failed to initialize. Had the server already started?");
  const double seconds = std::chrono::duration<double>(clock::now() - t0).count() + 3;  // + the first three
  // At most one attempt a second, never a start; the first server goes on.
  EXPECT_LE(attempts, seconds + 2) << second.out();
  EXPECT_EQ(second.count("OrbiquillRelayServer started."), 0);
  open_channel(*first, "FIRSTSERVER");
  EXPECT_TRUE(first->alive());
}

// A registration line that is not UTF-8 ends the listener while its client stays
// attached. The restarted listener goes on with that pipe (on Windows its own creation
// fails with 231, the name being held), lets the stale client go and serves the next.
TEST_F(System, RestartedListenerServesTheNextRegistration) {
  auto s = start();
  process stale(client_command({"connect", "oq_init_pipe", "--raw"}), box.env(), "\xff\r\n", true);
  ASSERT_TRUE(s->wait_for("Server stopped. Restarting...")) << s->out() << s->err();
  ASSERT_TRUE(s->wait_for("OrbiquillRelayServer started.", 2)) << s->out() << s->err();
  EXPECT_TRUE(s->wait_for_err("not valid UTF-8")) << s->err();
  open_channel(*s, "AFTERRESTART");
  ASSERT_TRUE(runs({"host", "AFTERRESTART", "served"}));
  EXPECT_EQ(get("AFTERRESTART"), "served\n");
  EXPECT_EQ(stale.wait(), 0);  // its connection was ended, though its input is still open
  EXPECT_EQ(s->count("Server stopped. Restarting..."), 1) << s->out();
}

TEST_F(System, NamesWithSlashesStayInsideThePipeDirectory) {
  if (!on_windows()) fs::create_directories(box.pipe_dir() + "/oq_td_pipe-");
  auto s = start();
  const std::string names[] = {"/../../escape", "a/b", on_windows() ? "a\\b" : "c/d"};
  for (const auto& n : names) {
    // The client tool refuses such names itself; a client of its own may send them.
    auto refused = run({"register", "--", n});
    EXPECT_EQ(refused.status, 2) << refused.err;
    raw("oq_init_pipe", n + "\r\n");
    ASSERT_TRUE(s->wait_for("Start relay for " + n));
  }
  // A NUL would cut the name short where the system takes it.
  raw("oq_init_pipe", std::string("cut\0short\r\n", 12));
  ASSERT_TRUE(s->wait_for("Start relay for cut\\x00short"));
  open_channel(*s, "AFTER");  // the listener goes on
  if (!on_windows()) {
    for (const auto& entry : fs::recursive_directory_iterator(box.home())) {
      EXPECT_EQ(entry.path().string().find("escape"), std::string::npos) << entry.path();
      EXPECT_EQ(entry.path().filename().string().rfind("oq_td_pipe-cut", 0), std::string::npos) << entry.path();
    }
  }
  EXPECT_NE(run({"get", "--timeout", "1", "a/b"}).status, 0);
}

// With no server, every command that connects says so at once, and how to start one:
// before any server ran, and over the nodes that a killed one left behind.
TEST_F(System, ClientWithoutAServerFailsAtOnceSayingHowToStartOne) {
  const std::vector<std::vector<std::string>> commands = {
      {"get", "NOBODY"}, {"host", "NOBODY", "x"}, {"watch", "NOBODY"}, {"watch", "--all"}, {"register", "NOBODY"}};
  auto check_all = [&](const char* when) {
    for (const auto& args : commands) {
      std::vector<std::string> with_timeout = args;
      with_timeout.insert(with_timeout.begin() + 1, {"--timeout", "60"});
      const auto t0 = clock::now();
      auto r = run(with_timeout);
      EXPECT_LT(clock::now() - t0, 10s) << when << ": " << testing::PrintToString(args);
      EXPECT_EQ(r.status, 1) << when << ": " << testing::PrintToString(args) << r.err;
      EXPECT_NE(r.err.find("no server is running"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("scripts/run"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("systemctl --user start orbiquill-relay"), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.out, "") << when << ": " << testing::PrintToString(args);
    }
  };
  check_all("no server yet");
  auto get_err = run({"get", "NOBODY"}).err;
  EXPECT_NE(get_err.find("oq_td_pipe-NOBODY-R"), std::string::npos) << get_err;
  {
    auto s = start();
    open_channel(*s, "NOBODY");
  }
  check_all("after the server's end");
}

// A server that runs but does not serve (here: stopped) is waited for up to the
// time-out, and the message names the pipe. Windows takes the connection for the
// server, which then does not answer.
TEST_F(System, ClientTimesOutNamingThePipe) {
  auto s = start();
  open_channel(*s, "STOPPED");
  ASSERT_EQ(::kill(s->pid(), SIGSTOP), 0);
  auto r = run({"get", "--timeout", "0.5", "STOPPED"});
  ASSERT_EQ(::kill(s->pid(), SIGCONT), 0);
  EXPECT_EQ(r.status, 1);
  const std::string said = on_windows() ? "no answer on pipe oq_td_pipe-STOPPED-R in time"
                                        : "no server took the connection on pipe oq_td_pipe-STOPPED-R";
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// With the server running, a channel that nobody registered is named as such, long
// before the time-out; one that a receiver holds is busy; one registered a moment ago
// is waited for.
TEST_F(System, ClientTellsAnUnregisteredChannelFromABusyOne) {
  auto s = start();
  const auto one_line = [](const result& r) { return std::count(r.err.begin(), r.err.end(), '\n') == 1; };
  for (const char* command : {"get", "host"}) {
    const auto t0 = clock::now();
    auto r = run({command, "--timeout", "60", "NOPE"});
    EXPECT_LT(clock::now() - t0, 30s) << command;
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("channel NOPE is not registered"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'orbiquill-client register NOPE'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'orbiquill-client list'"), std::string::npos) << r.err;
    EXPECT_TRUE(one_line(r)) << r.err;
  }
  // Also when the time-out ends before the grace period for new pipes.
  auto quick = run({"get", "--timeout", "0.1", "NOPE"});
  EXPECT_EQ(quick.status, 1);
  EXPECT_NE(quick.err.find("channel NOPE is not registered"), std::string::npos) << quick.err;
  auto raw_pipe = run({"connect", "--timeout", "60", "oq_no_such_pipe"});
  EXPECT_EQ(raw_pipe.status, 1);
  EXPECT_NE(raw_pipe.err.find("no pipe oq_no_such_pipe: the server runs"), std::string::npos) << raw_pipe.err;
  EXPECT_TRUE(one_line(raw_pipe)) << raw_pipe.err;

  // Each used as soon as `register` has returned.
  for (int i = 0; i < 5; ++i) {
    const std::string name = fresh_name("JUSTNOW");
    ASSERT_TRUE(runs({"register", name}));
    EXPECT_TRUE(runs({"host", name, "fresh"})) << name;
    EXPECT_EQ(get(name), "fresh\n");
  }

  // A receiver that stays connected holds the channel's receiver pipe.
  open_channel(*s, "HELD");
  process holder(client_command({"connect", "oq_td_pipe-HELD-R", "--raw"}), box.env(), "get\r\n", true);
  ASSERT_TRUE(holder.wait_for_out([](const std::string& out) { return out.find('\n') != std::string::npos; }));
  auto busy = run({"get", "--timeout", "0.5", "HELD"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("pipe oq_td_pipe-HELD-R is busy"), std::string::npos) << busy.err;
  EXPECT_TRUE(one_line(busy)) << busy.err;
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(System, ClientUsageErrors) {
  const std::vector<std::string> bad[] = {{}, {"frobnicate"}, {"get"}, {"get", "a", "b"},
                                          {"get", "a", "--timeout"}, {"get", "a", "--timeout", "x"},
                                          {"watch", "a", "--interval", "0"}, {"get", "a", "--bogus"}};
  // One line saying what is wrong, then where to look.
  const std::regex one_line("orbiquill-client: [^\n]+\nTry 'orbiquill-client --help'\\.\n");
  for (const auto& args : bad) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(std::regex_match(r.err, one_line)) << testing::PrintToString(args) << "\n" << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Arguments that the library refuses are wrong usage too, and nothing is sent.
  std::vector<std::vector<std::string>> refused = {{"register", "a\tb"}, {"register", "a/b"},
                                                   {"host", "H", "two\nlines"}, {"get", std::string(300, 'n')}};
  // Windows hands a program its arguments as UTF-16, so they are UTF-8 by then.
  if (!on_windows()) refused.push_back({"host", "H", "\xff"});
  for (const auto& args : refused) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, one_line)) << testing::PrintToString(args) << "\n" << r.err;
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("register NAME"), std::string::npos);
  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "orbiquill-client " OQ_PROJECT_VERSION "\n");
}

TEST_F(System, WatchPrintsEachChange) {
  auto s = start();
  open_channel(*s, "WATCH");
  process watcher(client_command({"watch", "WATCH", "--interval", "20"}), box.env());
  ASSERT_TRUE(watcher.wait_for_out([](const std::string& o) { return o == "\n"; }));
  std::string expected = "\n";
  for (const char* d : {"one", "two", "one"}) {
    ASSERT_TRUE(runs({"host", "WATCH", d}));
    expected += std::string(d) + "\n";
    ASSERT_TRUE(watcher.wait_for_out([&](const std::string& o) { return o == expected; })) << watcher.out();
  }
  // Unchanged answers are not printed again. A line that does not come has no event to
  // wait for: the watcher asks 15 times in this while.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(watcher.out(), expected);
}

TEST_F(System, WatchersShareTheChannelWithOtherReceivers) {
  auto s = start();
  open_channel(*s, "SHARE");
  ASSERT_TRUE(runs({"host", "SHARE", "first"}));
  process one(client_command({"watch", "SHARE", "--interval", "20"}), box.env());
  process two(client_command({"watch", "SHARE", "--interval", "20"}), box.env());
  auto saw = [](const std::string& line) {
    return [line](const std::string& o) { return o.find(line + "\n") != std::string::npos; };
  };
  ASSERT_TRUE(one.wait_for_out(saw("first"))) << one.out() << one.err();
  ASSERT_TRUE(two.wait_for_out(saw("first"))) << two.out() << two.err();
  // While both watch, a get is served within its own time-out, and both see the change.
  for (const char* d : {"second", "third"}) {
    ASSERT_TRUE(runs({"host", "SHARE", d}));
    auto r = run({"get", "--timeout", "30", "SHARE"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(d) + "\n");
    EXPECT_TRUE(one.wait_for_out(saw(d))) << one.out() << one.err();
    EXPECT_TRUE(two.wait_for_out(saw(d))) << two.out() << two.err();
  }
  EXPECT_EQ(one.out(), "first\nsecond\nthird\n");
  EXPECT_EQ(two.out(), "first\nsecond\nthird\n");
}

// Several watchers at once, each told of a change the moment it happens, without
// asking: one channel shows its lines as they are, several or all are tagged with the
// channel's name, and a channel's state shows as a line without a TAB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// The server's resident memory in KiB, from the kernel's view of the process.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}

// A watcher that stops reading (here: a stopped process) while a host streams large
// lines holds up nobody, makes the server hold no more than a line per channel, and is
// given the latest line when it reads again.
TEST_F(System, AWatcherThatStopsReadingHoldsUpNobodyAndGetsTheLatestLineLater) {
  auto s = start();
  const std::string name = fresh_name("WSLOW");
  open_channel(*s, name);
  process slow(client_command({"watch", name}), box.env());
  ASSERT_TRUE(slow.wait_for_out([](const std::string& o) { return o == "\n"; })) << slow.err();
  ASSERT_EQ(::kill(slow.pid(), SIGSTOP), 0);
  process other(client_command({"watch", name}), box.env());
  ASSERT_TRUE(other.wait_for_out([](const std::string& o) { return o == "\n"; })) << other.err();
  const long before = resident_kib(s->pid());

  constexpr int lines = 200;
  const std::string filler(256 * 1024, 'x');
  std::string input;
  for (int i = 1; i <= lines; ++i) input += std::to_string(i) + "\t" + filler + "\n";
  ASSERT_TRUE(runs({"host", "--timeout", "60", name}, input));
  const std::string last = std::to_string(lines) + "\t" + filler + "\n";
  auto ends_with_last = [&](const std::string& o) {
    return o.size() >= last.size() && o.compare(o.size() - last.size(), last.size(), last) == 0;
  };
  // The reading watcher and a receiver are served while the other one does not read.
  EXPECT_TRUE(other.wait_for_out(ends_with_last));
  EXPECT_EQ(run({"get", name}).out, last);
  // 50 MiB went through; the server holds what one waiting line and the one being
  // written take, not a queue.
  const long after = resident_kib(s->pid());
  // Under a sanitizer the allocator holds what was freed (ASan's quarantine), so the
  // server's resident size says nothing there.
  if (before > 0 && after > 0 && !sanitized) {
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " after";
  }

  ASSERT_EQ(::kill(slow.pid(), SIGCONT), 0);
  ASSERT_TRUE(slow.wait_for_out(ends_with_last)) << slow.err();
  // It was told that it missed changes, and every line it got is one the host sent.
  EXPECT_TRUE(slow.wait_for_err([](const std::string& e) { return e.find("missed") != std::string::npos; }))
      << slow.err();
  std::istringstream got(slow.out());
  int previous = 0;
  for (std::string l; std::getline(got, l);) {
    if (l.empty()) continue;
    const int n = std::stoi(l.substr(0, l.find('\t')));
    EXPECT_GT(n, previous);
    EXPECT_EQ(l.substr(l.find('\t') + 1), filler);
    previous = n;
  }
}

// A watcher stopped while its channel takes 2,000 lines of 215 bytes acts on the
// latest line when it resumes: at most one older line comes before it, and every
// change is either shown or counted as missed.
TEST_F(System, AWatcherResumingAfterAStallGetsTheLatestLineFirst) {
  auto s = start();
  const std::string name = fresh_name("WSTALL");
  open_channel(*s, name);
  process w(client_command({"watch", name}), box.env());
  ASSERT_TRUE(w.wait_for_out([](const std::string& o) { return o == "\n"; })) << w.err();
  ASSERT_EQ(::kill(w.pid(), SIGSTOP), 0);
  constexpr int lines = 2000;
  auto numbered = [](int i) {
    char head[16];
    std::snprintf(head, sizeof head, "%06d\t", i);
    return head + std::string(215 - 7, 'p');
  };
  std::string input;
  for (int i = 1; i <= lines; ++i) input += numbered(i) + "\n";
  ASSERT_TRUE(runs({"host", "--timeout", "60", name}, input));
  const std::string last = numbered(lines) + "\n";
  ASSERT_EQ(get(name), last);
  ASSERT_EQ(::kill(w.pid(), SIGCONT), 0);
  ASSERT_TRUE(w.wait_for_out([&](const std::string& o) {
    return o.size() >= last.size() && o.compare(o.size() - last.size(), last.size(), last) == 0;
  })) << w.err();
  std::vector<std::string> shown;
  std::istringstream out(w.out().substr(1));
  for (std::string l; std::getline(out, l);) shown.push_back(l);
  EXPECT_LE(shown.size(), 2u) << w.out().substr(0, 2000);
  int previous = 0;
  for (const auto& l : shown) {
    const int n = std::stoi(l.substr(0, 6));
    EXPECT_GT(n, previous);
    previous = n;
  }
  // Each line shown, and each change counted on standard error as missed (written
  // before its line, but read apart from standard output: it may come later here).
  const std::string missed_note = name + ": ";
  auto counted = [&](const std::string& e) {
    long n = static_cast<long>(shown.size());
    std::istringstream err(e);
    for (std::string l; std::getline(err, l);)
      if (auto at = l.find(missed_note); at != std::string::npos) n += std::stol(l.substr(at + missed_note.size()));
    return n;
  };
  EXPECT_TRUE(w.wait_for_err([&](const std::string& e) { return counted(e) >= lines; })) << w.err();
  EXPECT_EQ(counted(w.err()), lines) << w.err();
}

// `watch` goes on across a restart of the server, saying so on standard error.
TEST_F(System, WatchWatchesAgainAfterTheServerRestarts) {
  const std::string name = fresh_name("WRESTART");
  auto s = start();
  open_channel(*s, name);
  ASSERT_TRUE(runs({"host", name, "before"}));
  process w(client_command({"watch", name}), box.env());
  ASSERT_TRUE(w.wait_for_out([](const std::string& o) { return o == "before\n"; })) << w.err();
  s.reset();
  ASSERT_TRUE(w.wait_for_err("the server ended the watch")) << w.err();
  s = start();
  ASSERT_TRUE(w.wait_for_err("watching again")) << w.err();
  open_channel(*s, name);
  ASSERT_TRUE(runs({"host", name, "after"}));
  EXPECT_TRUE(w.wait_for_out([](const std::string& o) { return o.size() >= 6 && o.substr(o.size() - 6) == "after\n"; }))
      << w.out() << w.err();
  EXPECT_EQ(w.out().find("before\n"), 0u) << w.out();
  EXPECT_TRUE(s->alive());
}

// Watchers that never read, on a channel that holds a 1,000,000-byte line: they share
// the channel's one copy of it, so the server's memory does not grow with them.
TEST_F(System, StuckWatchersShareOneCopyOfALargeLine) {
  if (on_windows()) GTEST_SKIP() << "the server's memory is read from /proc";
  auto s = start();
  const std::string name = fresh_name("WBIG");
  open_channel(*s, name);
  constexpr int stuck = 100;
  std::vector<std::unique_ptr<process>> watchers;
  for (int i = 0; i < stuck; ++i) {
    watchers.push_back(std::make_unique<process>(client_command({"watch", name}), box.env()));
    ASSERT_TRUE(watchers.back()->wait_for_out([](const std::string& o) { return o == "\n"; }))
        << watchers.back()->err();
    ASSERT_EQ(::kill(watchers.back()->pid(), SIGSTOP), 0);
  }
  const long before = resident_kib(s->pid());
  const std::string line(1000000, 'b');
  ASSERT_TRUE(runs({"host", "--timeout", "60", name}, line + "\n"));
  ASSERT_TRUE(s->wait_for("[" + name + "] signal received"));
  // Served while they are stuck.
  EXPECT_EQ(run({"get", name}).out, line + "\n");
  const long after = resident_kib(s->pid());
  std::cout << "server RSS with " << stuck << " stuck watchers: " << before << " KiB before the line, " << after
            << " KiB after\n";
  // One copy each of the line's fields, the host's read buffer and the answer being
  // framed; not one per watcher (that would be some 200 MB here).
  if (before > 0 && after > 0 && !sanitized) {
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " after";
  }
  for (auto& w : watchers) ASSERT_EQ(::kill(w->pid(), SIGCONT), 0);
  for (auto& w : watchers)
    EXPECT_TRUE(w->wait_for_out([&](const std::string& o) { return o == "\n" + line + "\n"; })) << w->err();
}

TEST_F(System, WatchersAreToldOfEachChangeAtOnce) {
  auto s = start();
  const std::string idle = fresh_name("WIDLE"), a = fresh_name("WA"), b = fresh_name("WB");
  open_channel(*s, idle);
  process one(client_command({"watch", a}), box.env());
  process several(client_command({"watch", a, b}), box.env());
  process all(client_command({"watch", "--all"}), box.env());
  auto is = [](const std::string& want) { return [want](const std::string& o) { return o == want; }; };
  std::string several_out = "end " + a + "\nend " + b + "\n", all_out = "start " + idle + "\n";
  ASSERT_TRUE(several.wait_for_out(is(several_out))) << several.out() << several.err();
  ASSERT_TRUE(all.wait_for_out(is(all_out))) << all.out() << all.err();

  open_channel(*s, a);
  several_out += "start " + a + "\n";
  all_out += "start " + a + "\n";
  EXPECT_TRUE(one.wait_for_out(is("\n"))) << one.out() << one.err();
  EXPECT_TRUE(several.wait_for_out(is(several_out))) << several.out() << several.err();
  EXPECT_TRUE(all.wait_for_out(is(all_out))) << all.out() << all.err();
  std::string one_out = "\n";
  for (const char* line : {"EURUSD\tbuy\t1.0850", "EURUSD\tsell\t1.0851", "EURUSD\tsell\t1.0851"}) {
    ASSERT_TRUE(runs({"host", a, line}));
    one_out += std::string(line) + "\n";
    several_out += a + "\t" + line + "\n";
    all_out += a + "\t" + line + "\n";
    EXPECT_TRUE(one.wait_for_out(is(one_out))) << one.out() << one.err();
    EXPECT_TRUE(several.wait_for_out(is(several_out))) << several.out() << several.err();
    EXPECT_TRUE(all.wait_for_out(is(all_out))) << all.out() << all.err();
  }
  EXPECT_NE(one.err().find("channel " + a + " runs, no data yet"), std::string::npos) << one.err();
  auto both = run({"watch", a, "--all"});
  EXPECT_EQ(both.status, 2) << both.err;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// What python3's json module makes of `json`: "server" on the first line, then per
// channel the name's bytes in hex and its two ends.
std::string parsed_json(const std::string& json) {
  process py({"python3", "-c",
              "import json, sys\n"
              "d = json.load(sys.stdin)\n"
              "print(d['server'])\n"
              "for c in d['channels']: print(c['name'].encode().hex(), c['host'], c['receiver'])\n"},
             {}, json);
  EXPECT_EQ(py.wait(), 0) << py.err() << json;
  return py.out();
}

TEST_F(System, ListShowsTheRunningChannels) {
  auto none = run({"list", "--json"});
  if (none.status == 1 && none.err.find("does not enumerate") != std::string::npos)
    GTEST_SKIP() << "this platform does not list its pipes: " << none.err;
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "{\"server\":false,\"channels\":[]}\n");
  auto none_text = run({"list"});
  EXPECT_EQ(none_text.status, 0);
  EXPECT_EQ(none_text.out, "");
  EXPECT_NE(none_text.err.find("no server is running"), std::string::npos) << none_text.err;

  auto s = start();
  // Sorted byte by byte; Windows refuses backslashes in pipe names.
  std::vector<std::pair<std::string, std::string>> names{  // name, as the text shows it
      {"LIST A", "LIST A"}, {"\xc3\xa9 \"q\"", "\xc3\xa9 \"q\""}};
  if (!on_windows()) names.insert(names.begin(), {"C\x01\\", "C\\x01\\"});
  for (const auto& [name, shown] : names) {
    ASSERT_TRUE(runs({"register", "--", name}));
    ASSERT_TRUE(s->wait_for("Start relay for " + shown)) << s->out();
  }
  std::string text, json = "True\n";
  for (const auto& [name, shown] : names) {
    text += shown + "\thost receiver\n";
    json += hex(name) + " True True\n";
  }
  // A channel creates its pipes just after it is announced.
  result listed;
  for (auto deadline = clock::now() + patience; clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    listed = run({"list"});
    if (listed.out == text) break;
  }
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, text);
  EXPECT_EQ(listed.err, "");
  auto as_json = run({"list", "--json"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(parsed_json(as_json.out), json) << as_json.out;
  EXPECT_EQ(run({"list", "extra"}).status, 2);
}

// ---- FIFO transport only ------------------------------------------------------------

class Fifo : public System {
 protected:
  void SetUp() override {
    if (on_windows()) GTEST_SKIP() << "FIFO transport only";
  }
  std::string node(const std::string& pipe) { return box.pipe_dir() + "/" + pipe; }
  void plain_write(const std::string& pipe, const std::string& bytes) {
    std::ofstream(node(pipe), std::ios::binary) << bytes;
  }
};

// A channel ends whole when one of its ends stops: here the host end's next connection
// finds a plain file in place of its FIFO.
TEST_F(Fifo, WatchAllSeesAChannelStartAndEnd) {
  auto s = start();
  process all(client_command({"watch", "--all"}), box.env());
  const std::string name = fresh_name("WEND");
  open_channel(*s, name);
  ASSERT_TRUE(all.wait_for_out([&](const std::string& o) { return o == "start " + name + "\n"; }))
      << all.out() << all.err();
  for (const char* end : {"-H"}) {
    const std::string pipe = node("oq_td_pipe-" + name + end);
    int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);  // the server takes it, and renews the node
    ASSERT_GE(fd, 0) << pipe;
    struct stat before, now;
    ASSERT_EQ(::fstat(fd, &before), 0);
    while (::stat(pipe.c_str(), &now) == 0 && now.st_ino == before.st_ino) std::this_thread::sleep_for(1ms);
    std::ofstream(pipe + ".plain") << "";
    fs::rename(pipe + ".plain", pipe);
    ::close(fd);
  }
  ASSERT_TRUE(s->wait_for("[" + name + "] receiver closed")) << s->out() << s->err();
  EXPECT_TRUE(all.wait_for_out([&](const std::string& o) { return o == "start " + name + "\nend " + name + "\n"; }))
      << all.out() << all.err();
  // The name may run again, and starts without data.
  open_channel(*s, name);
  EXPECT_TRUE(all.wait_for_out([&](const std::string& o) {
    return o == "start " + name + "\nend " + name + "\nstart " + name + "\n";
  })) << all.out() << all.err();
}

// Against a server without the watch pipe the tool asks as it did before there was one.
TEST_F(Fifo, WatchFallsBackToAskingWhereTheServerHasNoWatchPipe) {
  auto s = start();
  open_channel(*s, "WOLD");
  ASSERT_TRUE(runs({"host", "WOLD", "old"}));
  for (int i = 0; i < 3000 && !fs::exists(node("oq_watch_pipe.lock")); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::remove(node("oq_watch_pipe.lock")));
  process watcher(client_command({"watch", "WOLD", "--interval", "20"}), box.env());
  ASSERT_TRUE(watcher.wait_for_out([](const std::string& o) { return o == "old\n"; })) << watcher.err();
  ASSERT_TRUE(runs({"host", "WOLD", "new"}));
  ASSERT_TRUE(watcher.wait_for_out([](const std::string& o) { return o == "old\nnew\n"; })) << watcher.err();
  const std::string err = watcher.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("no watch pipe"), std::string::npos) << err;
  auto all = run({"watch", "--all"});
  EXPECT_EQ(all.status, 1);
  EXPECT_NE(all.err.find("no watch pipe"), std::string::npos) << all.err;
}

// A host that ends its line with a bare LF, as `echo` does: get and watch show the
// same line, without that LF.
TEST_F(Fifo, BareLineFeedHostGivesGetAndWatchTheSameLine) {
  auto s = start();
  const std::string name = fresh_name("ECHO");
  open_channel(*s, name);
  process w(client_command({"watch", name}), box.env());
  ASSERT_TRUE(w.wait_for_out([](const std::string& o) { return o == "\n"; })) << w.err();
  plain_write("oq_td_pipe-" + name + "-H", "EURUSD\tbuy\n");
  ASSERT_TRUE(s->wait_for("[" + name + "] signal received"));
  const std::string got = get(name);
  EXPECT_EQ(got, "EURUSD\tbuy\n");
  EXPECT_TRUE(w.wait_for_out([&](const std::string& o) { return o == "\n" + got; })) << w.out();
  // And the next line, sent as the protocol says, comes through as it is.
  ASSERT_TRUE(runs({"host", name, "next"}));
  EXPECT_EQ(get(name), "next\n");
  EXPECT_TRUE(w.wait_for_out([&](const std::string& o) { return o == "\n" + got + "next\n"; })) << w.out();
}

// Asking channel by channel (a server without the watch pipe), a failure names the
// channel that failed, not the first one.
TEST_F(Fifo, WatchOfSeveralChannelsNamesTheOneThatFailed) {
  auto s = start();
  open_channel(*s, "WFIRST");
  for (int i = 0; i < 3000 && !fs::exists(node("oq_watch_pipe.lock")); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::remove(node("oq_watch_pipe.lock")));
  auto r = run({"watch", "WFIRST", "WSECOND", "--interval", "20"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("channel WSECOND is not registered"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("channel WFIRST"), std::string::npos) << r.err;
}

TEST_F(Fifo, PlainOneWayWriterRegistersAndSetsData) {
  auto s = start();
  plain_write("oq_init_pipe", "PLAIN\r\n");
  ASSERT_TRUE(s->wait_for("Start relay for PLAIN"));
  ASSERT_TRUE(s->wait_for("Start relay for PLAIN"));
  // A plain writer has no client library to wait for the channel's nodes: the test does.
  for (auto deadline = clock::now() + patience; !fs::exists(node("oq_td_pipe-PLAIN-H")) && clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  plain_write("oq_td_pipe-PLAIN-H", "EURUSD\tbuy\r\n");
  ASSERT_TRUE(s->wait_for("[PLAIN] signal received"));
  EXPECT_EQ(get("PLAIN"), "EURUSD\tbuy\n");
}

TEST_F(Fifo, NodesAreOwnerOnly) {
  auto s = start();
  open_channel(*s, "MODE");
  EXPECT_EQ(get("MODE"), "\n");
  for (const char* pipe : {"oq_init_pipe", "oq_td_pipe-MODE-H", "oq_td_pipe-MODE-R"}) {
    for (const char* suffix : {"", ".reply"}) {
      struct stat st;
      ASSERT_EQ(::stat(node(std::string(pipe) + suffix).c_str(), &st), 0) << pipe << suffix;
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u) << pipe << suffix;
    }
  }
}

TEST_F(Fifo, PlainFileInPlaceOfAPipeIsNeverEmptiedOrUsed) {
  std::ofstream(node("oq_init_pipe")) << "keep me\n";
  relay_server s(box);
  ASSERT_TRUE(s.wait_for("Server stopped. Restarting...")) << s.out() << s.err();
  EXPECT_TRUE(s.wait_for_err("not a FIFO")) << s.err();
  std::ifstream in(node("oq_init_pipe"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me\n");
}

// Every server thread sleeps in the kernel waiting for a client, a line or a thread;
// none waits on a clock.
TEST_F(Fifo, IdleServerWaitsWithoutPolling) {
  auto s = start();
  for (const char* n : {"IDLE1", "IDLE2"}) open_channel(*s, n);
  EXPECT_EQ(get("IDLE1"), "\n");
  const std::string proc = "/proc/" + std::to_string(s->pid());
  // Blocking calls only: openat, read, futex (joins and locks). No poll, select,
  // nanosleep or clock_nanosleep.
  const std::set<long> blocking{0 /*read*/, 202 /*futex*/, 257 /*openat*/, 2 /*open*/};
  const int all_threads = 1 + 1 + 1 + 2 * 2;  // supervisor, listener, watch listener, two per channel
  // The system call that each thread is in, by its id.
  auto calls = [&] {
    std::map<std::string, long> in_call;
    for (const auto& task : fs::directory_iterator(proc + "/task")) {
      std::ifstream in(task.path() / "syscall");
      long nr = -1;
      in >> nr;
      in_call[task.path().filename().string()] = nr;
    }
    return in_call;
  };
  auto idle = [&] {
    auto in_call = calls();
    return in_call.size() == all_threads &&
           std::all_of(in_call.begin(), in_call.end(), [&](const auto& c) { return blocking.count(c.second) != 0; });
  };
  // The receiver end goes back to its wait for the next client once the get has left.
  for (auto deadline = clock::now() + patience; !idle() && clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  auto cpu_ticks = [&] {
    std::ifstream in(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) {
        stime = std::stol(f);
        break;
      }
    }
    return utime + stime;
  };
  // CPU time is counted over a span of time, not waited for.
  const long before = cpu_ticks();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(cpu_ticks() - before, 1);
  const auto in_call = calls();
  for (const auto& [task, nr] : in_call) EXPECT_TRUE(blocking.count(nr)) << "thread " << task << " in syscall " << nr;
  EXPECT_EQ(in_call.size(), all_threads);
}

// ---- bounds, refusals and restarts ------------------------------------------------

TEST_F(System, RelayAnswersItsArgumentsAndRefusesOthers) {
  struct arg_case {
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has;
  };
  const arg_case cases[] = {
      {{"--help"}, 0, "Usage: orbiquill-relay", ""},
      {{"-h"}, 0, "Usage: orbiquill-relay", ""},
      {{"--version"}, 0, std::string("orbiquill-relay ") + OQ_PROJECT_VERSION + "\n", ""},
      {{"--bogus"}, 2, "", "unexpected argument '--bogus'"},
      {{"run"}, 2, "", "unexpected argument 'run'"},
      {{"--help", "extra"}, 2, "", "unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    process p(server_command(c.args), box.env());
    EXPECT_EQ(p.wait(), c.status) << c.args[0];
    EXPECT_NE(p.out().find(c.out_has), std::string::npos) << c.args[0] << ": " << p.out();
    EXPECT_NE(p.err().find(c.err_has), std::string::npos) << c.args[0] << ": " << p.err();
    if (c.status == 2) {
      EXPECT_NE(p.err().find("Try 'orbiquill-relay --help'."), std::string::npos) << p.err();
    }
    // Nothing was started: no registration pipe came to be.
    EXPECT_EQ(p.out().find("started"), std::string::npos) << p.out();
  }
}

TEST_F(System, RegisterSaysWhetherTheChannelStarted) {
  auto s = start();
  const std::string name = fresh_name("TOLD");
  auto first = run({"register", name});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  auto again = run({"register", name});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("channel " + name + " runs already; nothing was started"), std::string::npos) << again.err;
  // A raw client reads the same answers.
  EXPECT_EQ(raw("oq_init_pipe", name + "\r\n"), "running\r\n");
  EXPECT_EQ(raw("oq_init_pipe", name + "x\r\n"), "started\r\n");
}

// Names that make file names too long for the pipe directory are refused when they
// are registered, with the reason, and leave nothing behind.
TEST_F(Fifo, NamesTooLongForThePipeDirectoryAreRefusedAtRegistration) {
  auto s = start();
  for (std::size_t n : {233u, 240u, 244u, 300u}) {
    const std::string name(n, 'L');
    const std::string answer = raw("oq_init_pipe", name + "\r\n");
    EXPECT_EQ(answer.rfind("refused\t", 0), 0u) << n << ": " << answer;
    EXPECT_NE(answer.find("a channel name at most 232"), std::string::npos) << answer;
    EXPECT_TRUE(s->wait_for_err("relay not started: createpipe: the pipe name is " + std::to_string(n + 13) + " bytes"))
        << s->err();
    EXPECT_FALSE(fs::exists(node("oq_td_pipe-" + name.substr(0, 200)))) << n;
  }
  const std::string longest(232, 'L');
  EXPECT_EQ(raw("oq_init_pipe", longest + "\r\n"), "started\r\n");
  ASSERT_TRUE(runs({"host", longest, "fits"}));
  EXPECT_EQ(get(longest), "fits\n");
  auto listed = run({"list"});
  EXPECT_EQ(listed.out, longest + "\thost receiver\n") << listed.err;
}

// The server raises its soft descriptor limit to the hard one, refuses channels beyond
// what that allows, and goes on serving every channel that runs.
TEST_F(Fifo, ChannelsBeyondTheDescriptorLimitAreRefusedAndTheRestServed) {
  // 256 descriptors: 32 kept for the process, 4 for each channel, so 56 channels.
  relay_server s(box, false, {"sh", "-c", "ulimit -S -n 64 && ulimit -H -n 256 && exec \"$@\"", "sh"});
  ASSERT_TRUE(s.wait_started()) << s.err();
  const auto [started, refused, late] = register_until_refused(box, "LIM", 70, [](auto& name, auto& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the server did not start channel " + name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("limit of 256 open descriptors"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ulimit -n"), std::string::npos) << r.err;
  });
  EXPECT_FALSE(late) << "a channel started after one was refused";
  EXPECT_EQ(started.size(), 56u);
  EXPECT_EQ(refused, 14);
  EXPECT_TRUE(s.wait_for_err("[LIM69] relay refused")) << s.err();
  // A refused name left nothing: it is not listed and not served.
  auto gone = run({"get", "LIM69"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("is not registered"), std::string::npos) << gone.err;
  // Every channel that runs is served, hosts and receivers, while all are connected.
  for (const auto& name : started) {
    ASSERT_TRUE(runs({"host", name, "v-" + name})) << name;
    EXPECT_EQ(get(name), "v-" + name + "\n");
  }
  EXPECT_EQ(s.err().find("Too many open files"), std::string::npos) << s.err();
  // A watcher beyond the budget is refused with the reason; the server goes on.
  EXPECT_NE(raw("oq_watch_pipe", "watch-all\r\n").find("refused\t"), std::string::npos);
  // The tool's watch and status say the server's reason and give up.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"watch", started.front()}, {"watch", "--all"}, {"status"}, {"status", "--json", started.front()}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args.front() << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("the server refused the watch"), std::string::npos) << args.front() << ": " << r.err;
    EXPECT_NE(r.err.find("limit of 256 open descriptors"), std::string::npos) << args.front() << ": " << r.err;
  }
  EXPECT_EQ(get(started.front()), "v-" + started.front() + "\n");
}

// A server that takes the pipe directory clears what a killed one left there: nothing
// stale is listed, and a client learns at once that the channel is not registered.
TEST_F(Fifo, RestartOverADeadServersNodesClearsThem) {
  auto s = start();
  open_channel(*s, "GHOST");
  ASSERT_TRUE(runs({"host", "GHOST", "old"}));
  s->kill();
  ASSERT_TRUE(fs::exists(node("oq_td_pipe-GHOST-H")));
  // What is not a node of a server pipe stays.
  std::ofstream(node("oq_td_pipe-keep.txt")) << "mine";
  std::ofstream(node("other.lock"));
  ASSERT_EQ(::mkfifo(node("other").c_str(), 0600), 0);
  auto again = start();
  for (const char* n : {"oq_td_pipe-GHOST-H", "oq_td_pipe-GHOST-H.lock", "oq_td_pipe-GHOST-R.reply",
                        "oq_td_pipe-GHOST-R.lock"})
    EXPECT_FALSE(fs::exists(node(n))) << n;
  for (const char* n : {"oq_td_pipe-keep.txt", "other", "other.lock"}) EXPECT_TRUE(fs::exists(node(n))) << n;
  EXPECT_EQ(run({"list"}).out, "");
  auto r = run({"get", "--timeout", "60", "GHOST"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("channel GHOST is not registered"), std::string::npos) << r.err;
  open_channel(*again, "GHOST");
  EXPECT_EQ(get("GHOST"), "\n");
}

TEST_F(Fifo, MissingPipeDirectoryIsSaidOnceAndTheServerStartsWhenItComes) {
  fs::remove_all(box.pipe_dir());
  relay_server s(box);
  ASSERT_TRUE(s.wait_for_err("the pipe directory " + box.pipe_dir() + " does not exist")) << s.err();
  EXPECT_NE(s.err().find("mkdir -p"), std::string::npos) << s.err();
  // Counted over a span of time, not waited for: the listener retries quietly.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(s.out(), "");
  std::size_t said = 0;
  for (auto at = s.err().find("does not exist"); at != std::string::npos; at = s.err().find("does not exist", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << s.err();
  EXPECT_FALSE(fs::exists(box.pipe_dir()));  // no directory is made
  fs::create_directories(box.pipe_dir());
  ASSERT_TRUE(s.wait_started()) << s.err();
  open_channel(s, "LATE");
  EXPECT_EQ(get("LATE"), "\n");
}

// A watch request ended by a bare LF names a channel with an LF in its name: no event
// line can carry it, so the request is refused; no broken line is sent.
TEST_F(System, WatchRequestEndedByABareLineFeedIsRefused) {
  auto s = start();
  const std::string name = fresh_name("WLF");
  open_channel(*s, name);
  for (const std::string& request : {"watch\t" + name + "\n", "watch\t" + name + "\tother\n"}) {
    const std::string answer = raw("oq_watch_pipe", request);
    EXPECT_EQ(answer, "") << answer;
  }
  EXPECT_TRUE(s->wait_for_err("cannot be watched (end each request with CR LF)")) << s->err();
  // The same request with CR LF is served.
  EXPECT_EQ(raw("oq_watch_pipe", "watch\t" + name + "\r\n"), "start\t" + name + "\t0\r\nready\r\n");
}

// Nodes stay behind when a server is killed; nobody serves them, so none is listed.
TEST_F(Fifo, ListIgnoresPipesLeftByAKilledServer) {
  auto s = start();
  open_channel(*s, "LEFT");
  for (auto deadline = clock::now() + patience; clock::now() < deadline; std::this_thread::sleep_for(50ms))
    if (run({"list"}).out == "LEFT\thost receiver\n") break;
  ASSERT_EQ(run({"list"}).out, "LEFT\thost receiver\n");
  s.reset();
  ASSERT_TRUE(fs::exists(node("oq_td_pipe-LEFT-H")));
  auto r = run({"list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"server\":false,\"channels\":[]}\n");
}

}  // namespace
}  // namespace oq::test
