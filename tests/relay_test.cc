// SPDX-License-Identifier: MIT
// The listener, the supervisor and the relay channel over the in-memory transport.
// Built twice: as the shipped build and as the debug build.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "memory_transport.h"
#include "console_capture.h"
#include "relay/console.h"
#include "relay/entry.h"
#include "relay/oq_td_pipe.h"
#include "relay/supervisor.h"

namespace oq::test {
namespace {

using relay::RELEASE;

// Names must differ between tests: channels of earlier tests may still be registered.
std::string unique(const std::string& hint) {
  static int n = 0;
  return hint + "_" + std::to_string(++n);
}

class Relay : public testing::Test {
 protected:
  memory_transport& t = new_memory_transport();
  console con;

  ~Relay() override { t.park(); }

  // Starts a channel task as the listener does.
  void start_channel(const std::string& name) {
    std::thread(relay::create_td_pipe, name, std::ref(t)).detach();
    ASSERT_TRUE(t.wait_listening("oq_td_pipe-" + name + "-H"));
    ASSERT_TRUE(t.wait_listening("oq_td_pipe-" + name + "-R"));
  }
  void host_line(const std::string& name, const std::string& bytes) {
    auto c = t.connect("oq_td_pipe-" + name + "-H");
    ASSERT_TRUE(c);
    c->send(bytes);
    c->close();
    ASSERT_TRUE(t.wait_listening("oq_td_pipe-" + name + "-H"));
  }
  // One request on a new receiver connection that is not the pipe's first.
  std::optional<std::string> ask(const std::string& name, const std::string& request = "get\r\n") {
    auto c = t.connect("oq_td_pipe-" + name + "-R");
    if (!c) return std::nullopt;
    c->send(request);
    auto answer = c->read_line();
    c->close();
    EXPECT_TRUE(t.wait_listening("oq_td_pipe-" + name + "-R"));
    return answer;
  }
  // Takes the line that the receiver pipe's first client is sent at connection.
  void take_first_line(const std::string& name) {
    auto c = t.connect("oq_td_pipe-" + name + "-R");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->read_line());
    c->close();
    ASSERT_TRUE(t.wait_listening("oq_td_pipe-" + name + "-R"));
  }
};

// ---- supervisor and listener ----------------------------------------------------

class Supervisor : public Relay {
 protected:
  Supervisor() {
    (void)relay::init_pipe.release();  // an earlier test's listener may still use it
  }
  void run_supervisor() {
    std::thread([this] { relay::main(t); }).detach();
  }
  void reg(const std::string& bytes) {
    auto c = t.connect("oq_init_pipe");
    ASSERT_TRUE(c);
    c->send(bytes);
    c->close();
  }
};

TEST_F(Supervisor, RegistrationStartsAChannel) {
  run_supervisor();
  ASSERT_TRUE(con.wait_for("OrbiquillRelayServer started."));
  const std::string name = unique("ACC");
  reg(name + "\r\n");
  ASSERT_TRUE(con.wait_for("Start relay for " + name));
  ASSERT_TRUE(t.wait_listening("oq_td_pipe-" + name + "-H"));
  ASSERT_TRUE(t.wait_listening("oq_td_pipe-" + name + "-R"));
  EXPECT_TRUE(relay::oq_td_pipe::is_running(name + "-H"));
  EXPECT_TRUE(relay::oq_td_pipe::is_running(name + "-R"));
}

TEST_F(Supervisor, ClientThatLeavesWithoutALineStartsNothing) {
  run_supervisor();
  ASSERT_TRUE(con.wait_for("OrbiquillRelayServer started."));
  reg("half");
  const std::string name = unique("NEXT");
  reg(name + "\r\n");
  ASSERT_TRUE(con.wait_for("Start relay for " + name));
  EXPECT_EQ(con.out().size(), 2u) << testing::PrintToString(con.out());
  EXPECT_FALSE(t.exists("oq_td_pipe-half-H"));
}

TEST_F(Supervisor, FailsToInitializeWhenNoRegistrationPipeCanBeMade) {
  t.fail_create("oq_init_pipe", 231);
  EXPECT_EQ(relay::main(t), 1);
  const std::vector<std::string> expected{"Failed to initialize. Had the server already started?"};
  EXPECT_EQ(con.out(), expected);
  EXPECT_FALSE(relay::init_pipe);
}

TEST_F(Supervisor, RestartsAFailedListenerWhichGoesOnWithTheEarlierPipe) {
  t.fail_connect("oq_init_pipe");
  run_supervisor();
  ASSERT_TRUE(con.wait_for("OrbiquillRelayServer started.", 2));
  const std::string name = unique("AFTER");
  reg(name + "\r\n");
  ASSERT_TRUE(con.wait_for("Start relay for " + name));
  const std::vector<std::string> expected{"OrbiquillRelayServer started.", "Server stopped. Restarting...",
                                          "OrbiquillRelayServer started.", "Start relay for " + name};
  EXPECT_EQ(con.out(), expected);
  // The second creation failed (the name is held), so the pipe is the first one.
  EXPECT_NE(con.err().find("injected failure"), std::string::npos) << con.err();
}

TEST_F(Supervisor, RestartedListenerServesTheNextClientAfterOneWasLeftAttached) {
  run_supervisor();
  ASSERT_TRUE(con.wait_for("OrbiquillRelayServer started."));
  // A line that is not UTF-8 ends the listener while its client stays connected.
  auto stuck = t.connect("oq_init_pipe");
  ASSERT_TRUE(stuck);
  stuck->send("\xff\r\n");
  ASSERT_TRUE(con.wait_for("Server stopped. Restarting..."));
  ASSERT_TRUE(con.wait_for("OrbiquillRelayServer started.", 2));
  const std::string name = unique("SERVED");
  reg(name + "\r\n");
  ASSERT_TRUE(con.wait_for("Start relay for " + name));
  EXPECT_TRUE(stuck->ended_by_server());
  EXPECT_NE(con.err().find("not valid UTF-8"), std::string::npos) << con.err();
}

// ---- relay channel --------------------------------------------------------------

TEST_F(Relay, ChannelRelaysTheLatestLine) {
  const std::string name = unique("CH");
  start_channel(name);
  // The first client gets the data at once, without asking: none yet, an empty line.
  auto first = t.connect("oq_td_pipe-" + name + "-R");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->read_line(), "\r\n");
  first->send("get\r\n");
  EXPECT_EQ(first->read_line(), "\r\n");
  first->close();
  host_line(name, "EURUSD\tbuy\t1.0850\r\nEURUSD\tsell\t1.0851\r\n");
  ASSERT_TRUE(con.wait_for("[" + name + "] signal received", 2));
  EXPECT_EQ(ask(name), "EURUSD\tsell\t1.0851\r\n");
  EXPECT_EQ(ask(name), "EURUSD\tsell\t1.0851\r\n");
  // "signal sent" only when the answer differs from the last one sent, to any client.
  EXPECT_EQ(con.count("[" + name + "] signal sent"), 1);
}

TEST_F(Relay, EmptyValueNeverEqualsAnEmptyHostLine) {
  const std::string name = unique("EMPTY");
  start_channel(name);
  take_first_line(name);
  EXPECT_EQ(ask(name), "\r\n");
  EXPECT_EQ(con.count("[" + name + "] signal sent"), 0);
  host_line(name, "\r\n");
  EXPECT_EQ(ask(name), "\r\n");
  EXPECT_EQ(ask(name), "\r\n");
  EXPECT_EQ(con.count("[" + name + "] signal sent"), 1);
}

TEST_F(Relay, DisplayNameDropsThePrefixWhereverItStands) {
  const std::string name = "oq_td_pipe-" + unique("PFX") + "oq_td_pipe-";
  const std::string shown = name.substr(11, name.size() - 22);
  start_channel(name);  // pipes oq_td_pipe-oq_td_pipe-...-H and -R
  host_line(name, "x\r\n");
  ASSERT_TRUE(con.wait_for("[" + shown + "] signal received"));
  EXPECT_EQ(ask(name), "x\r\n");
  EXPECT_TRUE(con.wait_for("[" + shown + "] signal sent"));
}

TEST_F(Relay, ChannelReleasesHostThenReceiverOnceBothEndsHaveEnded) {
  const std::string name = unique("END");
  const std::string h = "oq_td_pipe-" + name + "-H", r = "oq_td_pipe-" + name + "-R";
  t.fail_connect(r);
  std::thread channel(relay::create_td_pipe, name, std::ref(t));
  ASSERT_TRUE(t.wait_listening(h));
  // The receiver end has ended; its key stays registered while the host end runs.
  EXPECT_TRUE(relay::oq_td_pipe::is_running(name + "-R"));
  EXPECT_EQ(con.count("[" + name + "] receiver closed"), 0);
  host_line(name, "last\r\n");
  t.fail_connect(h);
  // The host end waits for a client already; after this one, its next connect fails.
  auto c = t.connect(h);
  ASSERT_TRUE(c);
  c->close();
  channel.join();
  const std::vector<std::string> tail{"[" + name + "] host closed", "[" + name + "] receiver closed"};
  auto out = con.out();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(out.end() - 2, out.end()), tail);
  EXPECT_FALSE(relay::oq_td_pipe::is_running(name + "-H"));
  EXPECT_FALSE(relay::oq_td_pipe::is_running(name + "-R"));
  EXPECT_FALSE(t.exists(h));
  EXPECT_FALSE(t.exists(r));
  // The name can run again, with no data carried over.
  start_channel(name);
  EXPECT_EQ(ask(name, "get\r\n"), "\r\n");
}

TEST_F(Relay, SecondChannelOfARunningNameStartsNothing) {
  const std::string name = unique("DUP");
  start_channel(name);
  host_line(name, "kept\r\n");
  std::thread second(relay::create_td_pipe, name, std::ref(t));
  second.join();  // ends at once
  std::vector<std::string> debug;
  for (const auto& m : con.out())
    if (m.find("already exists") != std::string::npos) debug.push_back(m);
  std::vector<std::string> expected;
  if (!RELEASE) {
    expected = {"Creating pipe[oq_td_pipe-" + name + "-H] but it already exists",
                "Creating pipe[oq_td_pipe-" + name + "-R] but it already exists",
                "[" + name + "] Host already exists or failed to establish",
                "[" + name + "] Receiver already exists or failed to establish"};
  }
  EXPECT_EQ(debug, expected);
  EXPECT_EQ(con.count("[" + name + "] host closed"), 0);
  EXPECT_EQ(ask(name), "kept\r\n");
}

// A channel starts whole or not at all: an end whose pipe cannot be made leaves
// nothing of the channel behind, and registering the name again starts it.
TEST_F(Relay, ChannelWithAnEndThatCannotStartIsReleasedWhole) {
  for (const std::string end : {"-H", "-R"}) {
    const std::string name = unique("HALF");
    t.fail_create("oq_td_pipe-" + name + end, 5);
    std::optional<relay::start_outcome> told;
    relay::run_channel(name, t, [&](const relay::start_outcome& o) { told = o; });  // returns at once
    ASSERT_TRUE(told) << end;
    EXPECT_EQ(told->k, relay::start_outcome::kind::refused) << end;
    EXPECT_NE(told->reason.find("injected failure"), std::string::npos) << told->reason;
    EXPECT_FALSE(relay::oq_td_pipe::is_running(name + "-H")) << end;
    EXPECT_FALSE(relay::oq_td_pipe::is_running(name + "-R")) << end;
    EXPECT_FALSE(t.exists("oq_td_pipe-" + name + "-H")) << end;
    EXPECT_FALSE(t.exists("oq_td_pipe-" + name + "-R")) << end;
    EXPECT_NE(con.err().find("[" + name + "] relay not started"), std::string::npos) << con.err();
    // Only a failure with 231 is reported as "already exists".
    EXPECT_EQ(con.count("Creating pipe[oq_td_pipe-" + name + end + "] but it already exists"), 0);
    const std::string which = end == "-H" ? "Host" : "Receiver";
    EXPECT_EQ(con.count("[" + name + "] " + which + " already exists or failed to establish"), RELEASE ? 0 : 1);
    start_channel(name);
    host_line(name, "whole\r\n");
    EXPECT_EQ(ask(name), "whole\r\n");
  }
}

TEST_F(Relay, RegistrationSaysHowTheChannelStarted) {
  const std::string name = unique("TOLD");
  EXPECT_EQ(relay::start_channel(name, t), (oq::transport::line_fields{"started"}));
  EXPECT_EQ(relay::start_channel(name, t), (oq::transport::line_fields{"running"}));
  t.fail_create("oq_td_pipe-" + name + "x-R", 5);
  auto refused = relay::start_channel(name + "x", t);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], "refused");
  EXPECT_NE(refused[1].find("injected failure"), std::string::npos) << refused[1];
}

TEST_F(Relay, BadLineDropsOnlyItsClient) {
  const std::string name = unique("BADL");
  start_channel(name);
  host_line(name, "good\r\n");
  for (const std::string end : {"-H", "-R"}) {
    auto c = t.connect("oq_td_pipe-" + name + end);
    ASSERT_TRUE(c);
    c->send("\xc3\x28\r\nafter\r\n");
    ASSERT_TRUE(t.wait_listening("oq_td_pipe-" + name + end));
    EXPECT_TRUE(c->ended_by_server()) << end;
  }
  EXPECT_EQ(ask(name), "good\r\n");  // "after" went with the dropped client
  host_line(name, "next\r\n");
  EXPECT_EQ(ask(name), "next\r\n");
  EXPECT_NE(con.err().find("host: line is not valid UTF-8"), std::string::npos) << con.err();
  EXPECT_NE(con.err().find("receiver: line is not valid UTF-8"), std::string::npos) << con.err();
}

TEST_F(Relay, ControlCharactersOfNamesAreEscapedOnTheConsole) {
  const std::string name = unique("C\x1b[2J\r\n");
  start_channel(name);
  host_line(name, "x\r\n");
  std::string shown = relay::printable(name);
  EXPECT_EQ(shown.find_first_of("\r\n\x1b"), std::string::npos);
  EXPECT_TRUE(con.wait_for("[" + shown + "] signal received"));
}

TEST(Console, PrintableEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"ACC1", "ACC1"},
      {"a\rb\nc\td", "a\\rb\\nc\\td"},
      {"\x1b[31m", "\\x1b[31m"},
      {std::string("\0x", 2), "\\x00x"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "1m", "\\u009b1m"},  // C1 CSI
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(relay::printable(in), out);
}

TEST(Console, TimeStampLeavesOutZeroMicroseconds) {
  using namespace std::chrono;
  auto t = system_clock::from_time_t(1700000000);
  auto with = relay::timestamp(t + microseconds(42));
  auto without = relay::timestamp(t);
  EXPECT_EQ(with.size(), 26u);
  EXPECT_EQ(with.substr(19), ".000042");
  EXPECT_EQ(without.size(), 19u);
  EXPECT_EQ(with.substr(0, 19), without);
}

}  // namespace
}  // namespace oq::test
