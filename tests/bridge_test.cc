// SPDX-License-Identifier: MIT
// orbiquill-bridge as a process, between relay servers with homes of their own (two
// machines) and a real Mosquitto broker on 127.0.0.1, started and ended here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"

namespace oq::test {
namespace {

namespace fs = std::filesystem;

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs a command to its end.
result run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  process p(argv, env);
  int status = p.wait();
  if (status == -1) p.kill();
  return {status, p.out(), p.err()};
}

// A Mosquitto broker on 127.0.0.1 with a configuration of the test's.
class broker {
 public:
  explicit broker(const fs::path& dir, std::string extra = "allow_anonymous true\n")
      : dir_(dir), port_(free_port()), extra_(std::move(extra)) {
    start();
  }
  ~broker() { stop(); }
  void start() {
    const passwd* pw = ::getpwuid(::getuid());
    // Started by root, Mosquitto would become the user "mosquitto", who may not read
    // the test's files.
    write_file(dir_ / "mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" + "user " +
                                            pw->pw_name + "\nlog_dest stderr\nlog_type all\n" + extra_);
    proc_ = std::make_unique<process>(std::vector<std::string>{OQ_MOSQUITTO_PATH, "-c", (dir_ / "mosquitto.conf").string()},
                                      std::map<std::string, std::string>{});
    const auto deadline = clock::now() + patience;
    while (!port_open(port_)) {
      ASSERT_LT(clock::now(), deadline) << proc_->err();
      ASSERT_EQ(proc_->wait(0s), -1) << "mosquitto ended: " << proc_->err();
      std::this_thread::sleep_for(20ms);
    }
  }
  void stop() {
    if (!proc_) return;
    ::kill(proc_->pid(), SIGCONT);  // a stopped broker would never take the SIGTERM
    ::kill(proc_->pid(), SIGTERM);
    if (proc_->wait() == -1) proc_->kill();
    log_ += proc_->err();
    proc_.reset();
  }
  // A hung broker: its sockets stay open, but it answers nothing.
  void freeze() { ::kill(proc_->pid(), SIGSTOP); }
  void thaw() { ::kill(proc_->pid(), SIGCONT); }
  int port() const { return port_; }
  std::string url(const std::string& scheme = "mqtt") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string log() const { return log_ + (proc_ ? proc_->err() : ""); }
  // Waits until the running broker's log says `text` `times` times: it logs on a
  // schedule of its own, after the client that caused it may have gone on.
  bool wait_log(const std::string& text, std::size_t times = 1) {
    return proc_ && proc_->wait_for_err([&](const std::string& err) {
      std::size_t n = 0;
      for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
      return n >= times;
    });
  }
  // Publishes with Mosquitto's own client: one that nobody here wrote.
  void publish(const std::string& topic, const std::vector<std::string>& args) {
    std::vector<std::string> argv{OQ_MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic,
                                  "-q", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

 private:
  fs::path dir_;
  int port_;
  std::string extra_;
  std::unique_ptr<process> proc_;
  std::string log_;
};

// One machine: a home of its own and a relay server in it.
struct machine {
  sandbox box;
  std::unique_ptr<relay_server> server;
  machine() { start(); }
  void start() {
    server = std::make_unique<relay_server>(box);
    EXPECT_TRUE(server->wait_started()) << server->err();
  }
  void restart() {
    server.reset();  // killed, as a crash or a reboot would
    start();
  }
  result client(const std::vector<std::string>& args) { return oq::test::client(box, args); }
  void host(const std::string& name, const std::string& line) {
    auto r = client({"host", "--", name, line});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Registers NAME and waits until the server runs it.
  void open_channel(const std::string& name) {
    ASSERT_EQ(client({"register", "--", name}).status, 0);
    ASSERT_TRUE(server->wait_for("Start relay for " + name));
  }
  // Asks until the channel's line matches `re`; the last answer otherwise.
  std::string wait_match(const std::string& name, const std::string& re) {
    const std::regex r(re + "\n");
    const auto deadline = clock::now() + patience;
    std::string got;
    for (;;) {
      auto r2 = client({"get", "--timeout", "1", "--", name});
      got = r2.status == 0 ? r2.out : "(status " + std::to_string(r2.status) + ") " + r2.err;
      if (std::regex_match(got, r) || clock::now() >= deadline) return got;
      std::this_thread::sleep_for(30ms);
    }
  }
  // Asks until the channel answers `line`; the last answer otherwise.
  std::string wait_get(const std::string& name, const std::string& line, clock::duration within = patience) {
    const auto deadline = clock::now() + within;
    std::string got;
    for (;;) {
      auto r = client({"get", "--timeout", "1", "--", name});
      got = r.status == 0 ? r.out : "(status " + std::to_string(r.status) + ") " + r.err;
      if (got == line + "\n" || clock::now() >= deadline) return got;
      std::this_thread::sleep_for(30ms);
    }
  }
};

class bridge_process {
 public:
  bridge_process(const machine& m, std::vector<std::string> args) : proc_(command(std::move(args)), env(m)) {}
  // The machine's home, and its state directory there, whatever the test's own says.
  static std::map<std::string, std::string> env(const machine& m) {
    auto e = m.box.env();
    e["XDG_STATE_HOME"] = m.box.home() + "/.local/state";
    return e;
  }
  static std::vector<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), OQ_BRIDGE_PATH);
    return args;
  }
  process& proc() { return proc_; }
  int count(const std::string& message) const {
    int n = 0;
    for (const auto& m : console_messages(proc_.out())) n += m == message;
    return n;
  }
  bool wait_for(const std::string& message, int times = 1) {
    return proc_.wait_for_out(
        [&](const std::string& out) {
          int n = 0;
          for (const auto& m : console_messages(out)) n += m == message;
          return n >= times;
        },
        patience);
  }
  // Waits until a console message matches `re`.
  bool wait_for_match(const std::string& re, int times = 1) {
    const std::regex r(re);
    return proc_.wait_for_out(
        [&](const std::string& out) {
          int n = 0;
          for (const auto& m : console_messages(out)) n += std::regex_match(m, r);
          return n >= times;
        },
        patience);
  }
  // How often standard error holds `text`.
  std::size_t count_err(const std::string& text) const {
    const std::string err = proc_.err();
    std::size_t n = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until standard error holds `text`, `times` times.
  bool wait_for_err(const std::string& text, std::size_t times = 1) {
    const auto deadline = clock::now() + patience;
    while (count_err(text) < times) {
      if (clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // SIGTERM: the bridge disconnects and ends with 0.
  int stop() {
    ::kill(proc_.pid(), SIGTERM);
    return proc_.wait();
  }

 private:
  process proc_;
};

class Bridge : public testing::Test {
 protected:
  sandbox scratch;  // broker files
  fs::path dir() const { return scratch.home(); }
};

// ---- Usage --------------------------------------------------------------------------

TEST(BridgeUsage, MistakesExitWithTwoAndOneLineNamingThem) {
  struct usage_case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<usage_case> cases = {
      {{}, "--broker URL is needed"},
      {{"--broker", "mqtt://h"}, "nothing to do: give --publish, --publish-all, --subscribe or --subscribe-all"},
      {{"--broker", "http://h", "--publish", "A"}, "--broker takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not 'http://h'"},
      {{"--broker", "mqtt://h:0", "--publish", "A"}, "--broker: '0' is not a port number"},
      {{"--broker", "mqtt://h:99999", "--publish", "A"}, "--broker: '99999' is not a port number"},
      {{"--broker", "mqtt://", "--publish", "A"}, "--broker: no host in 'mqtt://'"},
      {{"--broker", "mqtt://h", "--publish", "A", "--subscribe", "A"},
       "the channel 'A' is both published and subscribed, which would loop"},
      {{"--broker", "mqtt://h", "--publish", "A+"}, "the channel name 'A+' holds '+', which is not allowed in an MQTT topic"},
      {{"--broker", "mqtt://h", "--subscribe", "#"}, "the channel name '#' holds '#', which is not allowed in an MQTT topic"},
      {{"--broker", "mqtt://h", "--publish", "A", "--topic-prefix", "x/+/"},
       "--topic-prefix 'x/+/' holds '+', which is not allowed in an MQTT topic"},
      {{"--broker", "mqtt://h", "--publish", "a/b"}, "the channel name 'a/b' holds '/', which no pipe name may hold"},
      {{"--broker", "mqtt://h", "--publish", "\xff"}, "the channel name '\xff' is not UTF-8"},
      {{"--broker", "mqtt://h", "--publish", ""}, "a channel NAME cannot be empty"},
      {{"--broker", "mqtt://h", "--publish", "A", "--qos", "2"}, "--qos takes 0 or 1, not '2'"},
      {{"--broker", "mqtt://h", "--publish", "A", "--encrypt"}, "--encrypt needs --key-file: its keys encrypt and decrypt"},
      {{"--broker", "mqtt://h", "--publish", "A", "--interval", "100"},
       "--interval is gone: the bridge now publishes each change the moment the local server reports it, without "
       "asking; remove --interval"},
      {{"--broker", "mqtt://h", "--publish-all", "--subscribe-all"},
       "--publish-all and --subscribe-all together would loop: each channel made from the broker would be published "
       "back to it"},
      {{"--broker", "mqtt://h", "--publish-all", "--subscribe", "B"},
       "--publish-all and --subscribe B together would loop: the subscribed channel would be published back to the "
       "broker"},
      {{"--broker", "mqtt://h", "--subscribe-all", "--publish", "A"},
       "--subscribe-all and --publish A together would loop: the published topic is under the prefix that is "
       "subscribed"},
      {{"--broker", "mqtt://h", "--subscribe", "A\tB"},
       "the channel name 'A\\tB' cannot be a channel: it holds a CR, LF, TAB or NUL"},
      {{"--broker", "mqtt://h", "--subscribe", std::string(233, 'n')},
       "the channel name '" + std::string(233, 'n') + "' cannot be a channel: 233 bytes, more than the 232 that a "
       "name may hold"},
      {{"--broker", "mqtt://h", "--publish", "A", "--timeout", "x"}, "--timeout takes a number not below 0, not 'x'"},
      {{"--broker", "mqtt://h", "--publish", "A", "--keepalive", "4"}, "--keepalive takes a number not below 5, not '4'"},
      {{"--broker", "mqtt://h", "--publish", "A", "--keepalive", "7.5"},
       "--keepalive takes whole seconds from 5 to 65535, not '7.5'"},
      {{"--broker", "mqtt://h", "--publish", "A", "--keepalive", "65536"},
       "--keepalive takes whole seconds from 5 to 65535, not '65536'"},
      {{"--broker", "mqtt://h", "--publish", "A", "--heartbeat", "0"}, "--heartbeat takes a number not below 1, not '0'"},
      {{"--broker", "mqtt://h", "--publish", "A", "--heartbeat", "2.5"},
       "--heartbeat takes whole seconds from 1 to 65535, not '2.5'"},
      {{"--broker", "mqtt://h", "--publish", "A", "--password", "secret"},
       "a password is never given on the command line (other users can see it there); use --password-file FILE"},
      {{"--broker", "mqtt://h", "--publish", "A", "--password-file", "f"}, "--password-file needs --username"},
      {{"--broker", "mqtt://h", "--publish", "A", "--cafile", "c"}, "--cafile, --cert and --key need an mqtts:// broker"},
      {{"--broker", "mqtts://h", "--publish", "A", "--cert", "c"}, "--cert and --key go together"},
      {{"--broker", "mqtt://h", "--publish", "A", "--frobnicate"}, "unknown option --frobnicate"},
      {{"--broker", "mqtt://h", "--subscribe-all", "--max-channels", "0"},
       "--max-channels takes a whole number from 1 to 10000, not '0'"},
      {{"--broker", "mqtt://h", "--subscribe-all", "--max-channels", "x"},
       "--max-channels takes a whole number from 1 to 10000, not 'x'"},
      {{"--broker", "mqtt://h", "--subscribe-all", "--state-file", ""}, "--state-file takes a file name"},
      {{"--broker", "mqtt://h", "--publish", "A", "stray"}, "unexpected argument 'stray'"},
      {{"--broker", "mqtt://h", "--publish"}, "--publish needs a value"},
      {{"--broker", "mqtts://h", "--publish", "A", "--cafile", "/nonexistent/ca.crt"},
       "cannot read --cafile /nonexistent/ca.crt: No such file or directory"},
      {{"--broker", "mqtt://h", "--publish", "A", "--username", "u", "--password-file", "/nonexistent/pw"},
       "cannot read the password file /nonexistent/pw: No such file or directory"},
  };
  sandbox box;
  for (const auto& c : cases) {
    process p(bridge_process::command(c.args), box.env());
    EXPECT_EQ(p.wait(), 2) << c.message;
    EXPECT_EQ(p.err(), "orbiquill-bridge: " + c.message + "\nTry 'orbiquill-bridge --help'.\n");
    EXPECT_EQ(p.out(), "");
  }
  process version(bridge_process::command({"--version"}), box.env());
  EXPECT_EQ(version.wait(), 0);
  EXPECT_TRUE(std::regex_match(version.out(), std::regex("orbiquill-bridge [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out();
  process help(bridge_process::command({"--help"}), box.env());
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.out().find("usage: orbiquill-bridge --broker URL"), std::string::npos);
}

// ---- Between two machines -----------------------------------------------------------

TEST_F(Bridge, LineHostedOnAIsServedOnB) {
  broker mq(dir());
  machine a, b;
  a.open_channel("ACC1");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "ACC1"});
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "ACC1"});
  ASSERT_TRUE(pub.wait_for("Connected to the broker " + mq.url())) << pub.proc().err();
  ASSERT_TRUE(sub.wait_for("Connected to the broker " + mq.url())) << sub.proc().err();
  a.host("ACC1", "EURUSD\tbuy\t1.0850");
  EXPECT_EQ(b.wait_get("ACC1", "EURUSD\tbuy\t1.0850"), "EURUSD\tbuy\t1.0850\n");
  EXPECT_TRUE(pub.wait_for("[ACC1] signal published"));
  EXPECT_TRUE(sub.wait_for("[ACC1] signal relayed"));
  EXPECT_TRUE(b.server->wait_for("Start relay for ACC1"));

  // Only changes are published: the same line asked for again is not sent again. A
  // publication that does not come has no event to wait for: three asks of the
  // bridge (every 100 ms) would have made one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pub.count("[ACC1] signal published"), 1);
  EXPECT_EQ(sub.count("[ACC1] signal relayed"), 1);

  EXPECT_EQ(pub.stop(), 0);
  EXPECT_EQ(sub.stop(), 0);
  bool stamps_ok = false;
  console_messages(pub.proc().out(), &stamps_ok);
  EXPECT_TRUE(stamps_ok) << pub.proc().out();
  EXPECT_EQ(pub.count("Disconnected from the broker " + mq.url()), 1);
  EXPECT_EQ(pub.proc().err(), "");
  EXPECT_EQ(sub.proc().err(), "");
  // A clean end: the broker was told, the connection did not just break.
  EXPECT_TRUE(mq.wait_log("Received DISCONNECT from auto-", 2)) << mq.log();
  mq.stop();
  const std::string log = mq.log();
  auto count = [&](const std::string& re) {
    std::regex r(re);
    return std::distance(std::sregex_iterator(log.begin(), log.end(), r), std::sregex_iterator());
  };
  EXPECT_EQ(count("Received DISCONNECT from auto-"), 2) << log;
  EXPECT_EQ(count("Client auto-\\S+ closed its connection"), 0) << log;
}

TEST_F(Bridge, FollowerStartedLateGetsTheRetainedLineAndEmptyIsNeverPublished) {
  broker mq(dir());
  machine a, b;
  a.open_channel("ACC2");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "ACC2"});
  ASSERT_TRUE(pub.wait_for("Connected to the broker " + mq.url()));
  // No data yet: nothing is published (an empty retained message deletes the value).
  // Nothing has no event to wait for: three asks of the bridge would have published.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pub.count("[ACC2] signal published"), 0);
  a.host("ACC2", "last\tline");
  ASSERT_TRUE(pub.wait_for("[ACC2] signal published"));
  EXPECT_EQ(pub.stop(), 0);  // the master's bridge is gone too

  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "ACC2"});
  EXPECT_EQ(b.wait_get("ACC2", "last\tline"), "last\tline\n") << sub.proc().err();
}

// Published as the watch pipe reports them, with no asking in between.
TEST_F(Bridge, ChangesArriveInOrderAndTheLastAlways) {
  broker mq(dir());
  machine a, b;
  a.open_channel("ACC3");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "ACC3"});
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "ACC3"});
  ASSERT_TRUE(pub.wait_for("Connected to the broker " + mq.url()));
  ASSERT_TRUE(sub.wait_for("Connected to the broker " + mq.url()));
  a.host("ACC3", "seq\t0");
  ASSERT_EQ(b.wait_get("ACC3", "seq\t0"), "seq\t0\n");
  process watch({OQ_CLIENT_PATH, "watch", "ACC3", "--interval", "5"}, b.box.env());
  process host({OQ_CLIENT_PATH, "host", "ACC3"}, a.box.env(), "", true);
  constexpr int last = 40;
  for (int i = 1; i <= last; ++i) {
    host.write_stdin("seq\t" + std::to_string(i) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 ? 3 : 25));  // some close, some apart
  }
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  ASSERT_TRUE(watch.wait_for_out([&](const std::string& out) {
    return out.find("seq\t" + std::to_string(last) + "\n") != std::string::npos;
  })) << watch.out();
  // What the follower saw only ever went forward.
  int prev = -1, seen = 0;
  for (const auto& line : console_messages(watch.out())) {
    ASSERT_EQ(line.rfind("seq\t", 0), 0u) << line;
    int n = std::stoi(line.substr(4));
    EXPECT_GT(n, prev) << watch.out();
    prev = n;
    ++seen;
  }
  EXPECT_EQ(prev, last);
  EXPECT_GT(seen, 2);
}

TEST_F(Bridge, BrokerRestartBothReconnectAndTheNextChangeArrives) {
  auto mq = std::make_unique<broker>(dir());
  const std::string url = mq->url();
  machine a, b;
  a.open_channel("ACC4");
  bridge_process pub(a, {"--broker", url, "--publish", "ACC4"});
  bridge_process sub(b, {"--broker", url, "--subscribe", "ACC4"});
  a.host("ACC4", "before");
  ASSERT_EQ(b.wait_get("ACC4", "before"), "before\n");
  mq->stop();
  ASSERT_TRUE(pub.wait_for("Disconnected from the broker " + url));
  ASSERT_TRUE(sub.wait_for("Disconnected from the broker " + url));
  ASSERT_TRUE(pub.wait_for_err("error: lost the connection to the broker " + url));
  // While the broker is down, the bridges say so once and keep trying.
  ASSERT_TRUE(pub.wait_for_err("error: cannot connect to the broker " + url + ": Connection refused"));
  mq->start();
  ASSERT_TRUE(pub.wait_for("Connected to the broker " + url, 2));
  ASSERT_TRUE(sub.wait_for("Connected to the broker " + url, 2));
  // The broker lost its retained value with its restart: the publisher publishes
  // the current one again.
  EXPECT_TRUE(pub.wait_for("[ACC4] signal published", 2));
  a.host("ACC4", "after");
  EXPECT_EQ(b.wait_get("ACC4", "after"), "after\n");
  // Each error line carries a time stamp as the console does.
  std::string first_err = pub.proc().err().substr(0, pub.proc().err().find('\n'));
  EXPECT_TRUE(std::regex_match(first_err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? error: .*)")))
      << first_err;
}

// A broker that hangs (SIGSTOP) keeps its sockets open: only the keepalive tells.
TEST_F(Bridge, HungBrokerIsReportedWithinTwoKeepalivesOnBothSidesAndAllResumes) {
  broker mq(dir());
  const std::string url = mq.url();
  machine a, b;
  a.open_channel("HUNG");
  const std::vector<std::string> common{"--broker", url, "--keepalive", "5"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), common.begin(), common.end());
    return args;
  };
  bridge_process pub(a, with({"--publish", "HUNG"}));
  bridge_process sub(b, with({"--subscribe", "HUNG"}));
  a.host("HUNG", "before");
  ASSERT_EQ(b.wait_get("HUNG", "before"), "before\n");

  const auto frozen = clock::now();
  mq.freeze();
  const std::string lost = "error: lost the connection to the broker " + url +
                           ": no answer for 5 s after a ping (the broker or the path hangs)";
  ASSERT_TRUE(pub.wait_for_err(lost)) << pub.proc().err();
  ASSERT_TRUE(sub.wait_for_err(lost)) << sub.proc().err();
  // Two keepalives; the rest is slack for a loaded machine.
  EXPECT_LT(clock::now() - frozen, 14s);
  EXPECT_TRUE(pub.wait_for("Disconnected from the broker " + url));
  EXPECT_TRUE(sub.wait_for("Disconnected from the broker " + url));
  a.host("HUNG", "during");
  // Retries meet the same silence, said once; no ping was sent on them, so it is the
  // answer to the connection that did not come.
  ASSERT_TRUE(pub.wait_for_err("error: cannot connect to the broker " + url +
                               ": no answer to the connection within 5 s (the broker or the path hangs)"))
      << pub.proc().err();
  EXPECT_EQ(b.wait_get("HUNG", "before", 0s), "before\n");

  mq.thaw();
  ASSERT_TRUE(pub.wait_for("Connected to the broker " + url, 2)) << pub.proc().err();
  ASSERT_TRUE(sub.wait_for("Connected to the broker " + url, 2)) << sub.proc().err();
  EXPECT_EQ(b.wait_get("HUNG", "during"), "during\n") << pub.proc().err() << sub.proc().err();
  for (auto* p : {&pub, &sub}) {
    const std::string err = p->proc().err();
    std::size_t n = 0;
    for (auto at = err.find(lost); at != std::string::npos; at = err.find(lost, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << err;
  }
}

// The retained message of a topic as Mosquitto's own subscriber shows it: `format` is
// mosquitto_sub's -F.
std::string retained(const broker& mq, const std::string& topic, const std::string& format) {
  auto r = run({OQ_MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(mq.port()), "-t", topic, "-V", "5",
                "-C", "1", "-W", "60", "-F", format});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The master's presence, and the follower's status channel, through a hung broker, a
// killed master bridge (the broker's will) and a clean stop.
TEST_F(Bridge, MasterPresenceAndTheStatusChannelFollowBrokerAndMaster) {
  broker mq(dir());
  const std::string url = mq.url();
  machine a, b;
  a.open_channel("PRES");
  const std::vector<std::string> master{"--broker", url, "--keepalive", "5", "--publish", "PRES", "--client-id", "m-1"};
  auto pub = std::make_unique<bridge_process>(a, master);
  bridge_process sub(b, {"--broker", url, "--keepalive", "5", "--subscribe", "PRES", "--status-channel", "STATUS"});
  const std::string t = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
  // The line ends with when it was written, and every how many seconds it is again.
  const std::string w = "\twritten\t" + t + "\t5";
  ASSERT_TRUE(sub.wait_for_match(R"(\[PRES\] the master is online since )" + t + R"( \(client m-1\))"))
      << sub.proc().out() << sub.proc().err();
  a.host("PRES", "one");
  ASSERT_EQ(b.wait_get("PRES", "one"), "one\n");
  // broker, its state, since; then per channel: name, master, since, the master's stamp,
  // and what was checked (nothing, without a key file).
  std::string st = b.wait_match("STATUS", "broker\tup\t" + t + "\tPRES\tonline\t" + t + "\t" + t + "\tunchecked" + w);
  ASSERT_TRUE(std::regex_match(st, std::regex("broker\tup\t" + t + "\tPRES\tonline\t" + t + "\t" + t + "\tunchecked" + w + "\n")))
      << st;
  const std::string first_since = st.substr(st.find("\tonline\t") + 8, 24);

  const auto frozen = clock::now();
  mq.freeze();
  st = b.wait_match("STATUS", "broker\tdown\t" + t + "\tPRES\tonline\t" + t + "\t" + t + "\tunchecked" + w);
  EXPECT_LT(clock::now() - frozen, 14s) << st;
  ASSERT_TRUE(std::regex_match(st, std::regex("broker\tdown.*\n"))) << st;
  ASSERT_TRUE(pub->wait_for_err("error: lost the connection to the broker " + url)) << pub->proc().err();
  mq.thaw();
  st = b.wait_match("STATUS", "broker\tup\t" + t + "\tPRES\tonline\t" + t + "\t" + t + "\tunchecked" + w);
  ASSERT_TRUE(std::regex_match(st, std::regex("broker\tup.*\n"))) << st;
  ASSERT_TRUE(pub->wait_for("Connected to the broker " + url, 2));
  // The freeze may have cost the master its first connection: the broker then sends
  // that connection's will when it notices, at the latest when the master's new one
  // takes over the client id, and always before the new connection's presence.
  st = b.wait_match("STATUS", "broker\tup\t" + t + "\tPRES\tonline\t(?!" + first_since + ")" + t + "\t" + t + "\tunchecked" + w);
  ASSERT_EQ(st.find(first_since), std::string::npos) << st;

  // Killed: the broker publishes the will.
  const std::size_t vanished = sub.count_err("the master vanished");
  ::kill(pub->proc().pid(), SIGKILL);
  pub->proc().wait();
  ASSERT_TRUE(sub.wait_for_err("error: [PRES] the master vanished at ", vanished + 1)) << sub.proc().err();
  EXPECT_NE(sub.proc().err().find(" (client m-1): the broker lost it\n"), std::string::npos) << sub.proc().err();
  st = b.wait_match("STATUS", "broker\tup\t" + t + "\tPRES\toffline\t" + t + "\t" + t + "\tunchecked" + w);
  ASSERT_TRUE(std::regex_match(st, std::regex(".*\tPRES\toffline\t.*\n"))) << st;
  EXPECT_EQ(b.wait_get("PRES", "one", 0s), "one\n");  // the last line stays, the status says how old

  // Back, then a clean stop: the bridge says "offline" itself.
  pub = std::make_unique<bridge_process>(a, master);
  ASSERT_TRUE(sub.wait_for_match(R"(\[PRES\] the master is online since .*)", 2)) << sub.proc().out();
  st = b.wait_match("STATUS", ".*\tPRES\tonline\t.*");
  EXPECT_EQ(pub->stop(), 0);
  ASSERT_TRUE(sub.wait_for_match(R"(\[PRES\] the master is offline since )" + t + R"( \(client m-1\))"))
      << sub.proc().out();
  // Once for the kill.
  EXPECT_EQ(sub.count_err("the master vanished"), vanished + 1) << sub.proc().err();
  st = b.wait_match("STATUS", ".*\tPRES\toffline\t.*");
  ASSERT_TRUE(std::regex_match(st, std::regex(".*\tPRES\toffline\t.*\n"))) << st;
  EXPECT_EQ(pub->count("Disconnected from the broker " + url), 1);
  EXPECT_TRUE(mq.wait_log("Received DISCONNECT from m-1")) << mq.log();
  // The broker dropped the will with the session: the retained presence is the
  // bridge's own goodbye, with its time.
  const std::string left = retained(mq, "orbiquill/$presence/m-1", "%p");
  EXPECT_TRUE(std::regex_match(left, std::regex("offline\t" + t + "\tm-1\tnamed\tPRES\n"))) << left << mq.log();
}

TEST_F(Bridge, RelayRestartOnEitherSideIsCaughtUp) {
  broker mq(dir());
  machine a, b;
  a.open_channel("ACC5");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "ACC5"});
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "ACC5"});
  a.host("ACC5", "one");
  ASSERT_EQ(b.wait_get("ACC5", "one"), "one\n");

  // The follower's server restarts: the bridge registers the channel again and
  // gives it the last line.
  b.restart();
  EXPECT_EQ(b.wait_get("ACC5", "one"), "one\n") << sub.proc().err();
  EXPECT_TRUE(b.server->wait_for("Start relay for ACC5"));
  EXPECT_TRUE(sub.wait_for("[ACC5] signal relayed", 2));

  // The master's server restarts: the publisher reports that its watch ended, watches
  // anew, says that the channel does not run yet, and goes on once it does.
  ASSERT_TRUE(pub.wait_for("Watching the local channels"));
  a.restart();
  ASSERT_TRUE(pub.wait_for_err("error: the local server ended the watch: ")) << pub.proc().err();
  ASSERT_TRUE(pub.wait_for("Watching the local channels", 2)) << pub.proc().err();
  ASSERT_TRUE(pub.wait_for_err("error: [ACC5] the local channel does not run (published once it does)"))
      << pub.proc().err();
  a.open_channel("ACC5");
  a.host("ACC5", "two");
  EXPECT_EQ(b.wait_get("ACC5", "two"), "two\n") << pub.proc().err();
  EXPECT_EQ(pub.proc().wait(0s), -1);
  EXPECT_EQ(sub.proc().wait(0s), -1);
}

TEST_F(Bridge, ForeignPayloadsThatAreNoLineAreDroppedAndReported) {
  broker mq(dir());
  machine b;
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "ACC6"});
  ASSERT_TRUE(sub.wait_for("Connected to the broker " + mq.url()));
  const std::string topic = "orbiquill/ACC6";
  // Retained: "Connected" comes before the bridge's subscription is in place, and a
  // plain message sent in between would reach nobody.
  mq.publish(topic, {"-r", "-m", "good\tline"});
  ASSERT_EQ(b.wait_get("ACC6", "good\tline"), "good\tline\n");

  const fs::path big = dir() / "big", longest = dir() / "longest";
  write_file(big, std::string(2 << 20, 'x'));
  write_file(longest, std::string((1 << 20) - 1, 'y'));  // with its CR, at the server's bound
  struct bad_case {
    std::vector<std::string> args;
    std::string report;
  };
  const std::vector<bad_case> cases = {
      {{"-m", "two\r\nlines"}, "it holds a CR or LF"},
      {{"-m", "lf\nonly"}, "it holds a CR or LF"},
      {{"-m", "bad\xff utf8"}, "it is not valid UTF-8"},
      {{"-m", "overlong \xc0\xaf"}, "it is not valid UTF-8"},
      {{"-f", big.string()}, "2097152 bytes, more than the 1048575 that a line may hold"},
  };
  for (const auto& c : cases) {
    mq.publish(topic, c.args);
    EXPECT_TRUE(sub.wait_for_err("error: [ACC6] dropped a message from the broker: " + c.report)) << sub.proc().err();
  }
  mq.publish(topic, {"-n"});  // empty: ignored
  EXPECT_EQ(b.wait_get("ACC6", "good\tline", 0s), "good\tline\n");
  EXPECT_EQ(sub.count("[ACC6] signal relayed"), 1);

  // The bridge goes on: the longest line that fits arrives whole.
  mq.publish(topic, {"-f", longest.string()});
  EXPECT_EQ(b.wait_get("ACC6", std::string((1 << 20) - 1, 'y')), std::string((1 << 20) - 1, 'y') + "\n");
  EXPECT_EQ(b.server->err(), "");
  EXPECT_EQ(sub.proc().wait(0s), -1);
}

TEST_F(Bridge, TwoSubscribersOnTwoMachines) {
  broker mq(dir());
  machine a, b, c;
  a.open_channel("ACC7");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "ACC7"});
  bridge_process sub_b(b, {"--broker", mq.url(), "--subscribe", "ACC7"});
  bridge_process sub_c(c, {"--broker", mq.url(), "--subscribe", "ACC7", "--qos", "0"});
  for (const std::string line : {"first", "second"}) {
    a.host("ACC7", line);
    EXPECT_EQ(b.wait_get("ACC7", line), line + "\n");
    EXPECT_EQ(c.wait_get("ACC7", line), line + "\n");
  }
}

// Every channel of the machine: those that ran before the bridge, and those registered
// after it started; on the other side each topic under the prefix becomes a channel.
TEST_F(Bridge, PublishAllAndSubscribeAllMirrorChannelsRegisteredLater) {
  broker mq(dir());
  machine a, b;
  a.open_channel("OLD");
  a.host("OLD", "old\tline");
  a.open_channel("EMPTY");
  bridge_process pub(a, {"--broker", mq.url(), "--publish-all"});
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe-all"});
  ASSERT_TRUE(pub.wait_for("Watching every local channel")) << pub.proc().err();
  ASSERT_TRUE(sub.wait_for("Connected to the broker " + mq.url())) << sub.proc().err();
  EXPECT_EQ(b.wait_get("OLD", "old\tline"), "old\tline\n") << sub.proc().err();

  a.open_channel("NEW");
  a.host("NEW", "new\tline");
  EXPECT_EQ(b.wait_get("NEW", "new\tline"), "new\tline\n") << pub.proc().err() << sub.proc().err();
  EXPECT_TRUE(sub.wait_for("[NEW] new channel from topic orbiquill/NEW"));
  a.host("NEW", "newer");
  EXPECT_EQ(b.wait_get("NEW", "newer"), "newer\n");
  EXPECT_TRUE(b.server->wait_for("Start relay for NEW"));

  // A local name that no topic can hold is said once and left out; the others go on.
  a.open_channel("odd+name");
  a.host("odd+name", "x");
  a.host("OLD", "old\tagain");
  EXPECT_EQ(b.wait_get("OLD", "old\tagain"), "old\tagain\n");
  EXPECT_TRUE(pub.wait_for_err("error: [odd+name] not published: the name cannot be part of an MQTT topic"));
  // A channel without data is never published, so nothing is made of it.
  EXPECT_EQ(sub.count("[EMPTY] new channel from topic orbiquill/EMPTY"), 0);
  EXPECT_EQ(pub.count("[EMPTY] signal published"), 0);
  EXPECT_EQ(pub.proc().wait(0s), -1);
  EXPECT_EQ(sub.proc().wait(0s), -1);
}

TEST_F(Bridge, SubscribeAllMakesAChannelOfEachTopicWhoseNameCanBeOne) {
  broker mq(dir());
  machine b;
  // A prefix that ends inside a topic level is matched by the bridge itself.
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe-all", "--topic-prefix", "desk/acct-", "--subscribe",
                         "NAMED"});
  ASSERT_TRUE(sub.wait_for("Connected to the broker " + mq.url())) << sub.proc().err();
  // (MQTT topics hold no control characters, so the name that no channel can take is
  // one too long for the pipes' names.)
  struct topic_case {
    std::string topic, channel, report;  // a channel of that name, or a report on standard error
  };
  const std::vector<topic_case> cases = {
      {"desk/acct-T1", "T1", ""},
      {"desk/acct-T2", "T2", ""},
      {"desk/acct-NAMED", "NAMED", ""},
      {"desk/acct-" + std::string(233, 'L'), "",
       "error: not subscribed to topic desk/acct-" + std::string(233, 'L') + ": '" + std::string(233, 'L') +
           "' cannot be a channel: 233 bytes, more than the 232 that a name may hold"},
  };
  for (const auto& c : cases) {
    mq.publish(c.topic, {"-r", "-m", "on\t" + c.topic});
    if (!c.channel.empty()) {
      EXPECT_EQ(b.wait_get(c.channel, "on\t" + c.topic), "on\t" + c.topic + "\n") << sub.proc().err();
    } else {
      EXPECT_TRUE(sub.wait_for_err(c.report)) << sub.proc().err();
    }
  }
  // Topics outside the prefix, or deeper than one level under it, are no channel.
  for (const std::string topic : {"desk/other", "desk/acct-deep/er", "elsewhere/acct-X"})
    mq.publish(topic, {"-r", "-m", "not\tmine"});
  mq.publish("desk/acct-T3", {"-m", "last"});  // after the others: when it has come, they have too
  EXPECT_EQ(b.wait_get("T3", "last"), "last\n");
  const auto list = b.client({"list"});
  std::set<std::string> channels;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) channels.insert(line.substr(0, line.find('\t')));
  EXPECT_EQ(channels, (std::set<std::string>{"NAMED", "T1", "T2", "T3"})) << list.out;
  EXPECT_EQ(sub.count("[NAMED] new channel from topic desk/acct-NAMED"), 0);  // it was made at the start
  EXPECT_EQ(sub.count("[T1] new channel from topic desk/acct-T1"), 1);
  EXPECT_EQ(b.server->err(), "");
  EXPECT_EQ(sub.proc().wait(0s), -1);
}

// ---- Security -------------------------------------------------------------------------

const std::string test_key = "3f1c0e7a9b2d4c6e8f0a1b3c5d7e9f1a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e";

fs::path private_file(const fs::path& p, const std::string& bytes) {
  write_file(p, bytes);
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  return p;
}

// The signature as OpenSSL's own tool makes it, apart from the bridge's code.
std::string openssl_signature(const fs::path& d, const std::string& topic, const std::string& seq,
                              const std::string& time, const std::string& line) {
  std::string m = "orbiquill-signal-1";
  for (const auto* part : {&topic, &seq, &time, &line}) m += '\0' + *part;
  write_file(d / "message", m);
  auto r = run({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + test_key, "-r",
                (d / "message").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find(' '));
}

std::vector<std::string> signed_args(const std::string& line, const std::string& seq, const std::string& time,
                                     const std::string& sig) {
  return {"-V", "5", "-m", line, "-D", "publish", "user-property", "oq-seq", seq, "-D", "publish", "user-property",
          "oq-time", time, "-D", "publish", "user-property", "oq-sig", sig};
}

TEST_F(Bridge, SignedLinesPassAndForgedUnsignedAlteredOrReplayedOnesAreRefused) {
  broker mq(dir());
  machine a, b, c;
  const std::string key = private_file(dir() / "key", test_key + "\n").string();
  a.open_channel("SIG");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "SIG", "--key-file", key});
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "SIG", "--key-file", key});
  // Without a key the follower cannot check: it relays, and says so once.
  bridge_process blind(c, {"--broker", mq.url(), "--subscribe", "SIG"});
  a.host("SIG", "good\t1");
  ASSERT_EQ(b.wait_get("SIG", "good\t1"), "good\t1\n") << pub.proc().err() << sub.proc().err();
  ASSERT_EQ(c.wait_get("SIG", "good\t1"), "good\t1\n");
  EXPECT_TRUE(blind.wait_for_err("error: [SIG] the lines come signed, but without --key-file they are relayed unchecked"));

  // A line signed with the key apart from the bridge passes too; its replay does not.
  const std::string topic = "orbiquill/SIG", seq1 = "8000000000000001", seq2 = "8000000000000002", t = "1700000000000000";
  const auto first = signed_args("mine\t2", seq1, t, openssl_signature(dir(), topic, seq1, t, "mine\t2"));
  mq.publish(topic, first);
  ASSERT_EQ(b.wait_get("SIG", "mine\t2"), "mine\t2\n") << sub.proc().err();
  mq.publish(topic, signed_args("mine\t3", seq2, t, openssl_signature(dir(), topic, seq2, t, "mine\t3")));
  ASSERT_EQ(b.wait_get("SIG", "mine\t3"), "mine\t3\n") << sub.proc().err();

  const std::string seq3 = "8000000000000003", good3 = openssl_signature(dir(), topic, seq3, t, "real\t4");
  struct refused_case {
    std::vector<std::string> args;
    std::string report;
  };
  const std::vector<refused_case> cases = {
      {{"-m", "unsigned\tline"}, "it is not signed"},
      {signed_args("forged\tline", seq3, t, std::string(64, '0')), "its signature does not check (forged, or altered on the way)"},
      {signed_args("altered\t4", seq3, t, good3), "its signature does not check (forged, or altered on the way)"},
      {signed_args("real\t4", "8000000000000004", t, good3), "its signature does not check (forged, or altered on the way)"},
      {first, "it is older than the last line taken (sequence " + seq1 + " after " + seq2 + "): replayed"},
  };
  for (const auto& rc : cases) {
    mq.publish(topic, rc.args);
    EXPECT_TRUE(sub.wait_for_err("error: [SIG] refused a message from the broker: " + rc.report)) << sub.proc().err();
  }
  mq.publish(topic, {"-V", "5", "-m", "marker"});  // after the others: when it is refused, they have come
  EXPECT_TRUE(sub.wait_for_err("error: [SIG] refused a message from the broker: it is not signed"));
  EXPECT_EQ(b.wait_get("SIG", "mine\t3", 0s), "mine\t3\n");
  EXPECT_EQ(sub.count("[SIG] signal relayed"), 3);
  EXPECT_EQ(blind.count_err("relayed unchecked"), 1u);
  for (auto* p : {&pub, &sub, &blind}) {
    const std::string all = p->proc().out() + p->proc().err();
    EXPECT_EQ(all.find(test_key.substr(0, 16)), std::string::npos) << all;
  }
}

std::string unhex(const std::string& h) {
  std::string b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

TEST_F(Bridge, EncryptedLinesAreUnreadableToTheBrokerAndAlteredOrMovedOnesAreRefused) {
  broker mq(dir());
  machine a, b, c;
  const std::string other_key(64, '7');
  const std::string key = private_file(dir() / "key", test_key + "\n").string();
  // The follower tries each key of its file: the master's is its second.
  const std::string keys = private_file(dir() / "keys", other_key + "\n" + test_key + "\n").string();
  a.open_channel("ENC");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "ENC", "--key-file", key, "--encrypt"});
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "ENC", "--subscribe", "ENC2", "--key-file", keys,
                         "--encrypt"});
  bridge_process plain(c, {"--broker", mq.url(), "--subscribe", "ENC", "--key-file", key});
  const std::string line = "XAUUSD\tsell\t2310.55";
  a.host("ENC", line);
  ASSERT_EQ(b.wait_get("ENC", line), line + "\n") << pub.proc().err() << sub.proc().err();
  EXPECT_TRUE(plain.wait_for_err(
      "error: [ENC] refused a message from the broker: it is encrypted (give --encrypt and the key file)"));

  // The broker holds none of the line's text.
  const std::string topic = "orbiquill/ENC";
  const std::string shown = retained(mq, topic, "%t %p");
  for (const char* part : {"XAUUSD", "sell", "2310.55"}) EXPECT_EQ(shown.find(part), std::string::npos) << shown;
  const std::string seen = retained(mq, topic, "%P|%x");
  std::smatch seq_m, time_m;
  ASSERT_TRUE(std::regex_search(seen, seq_m, std::regex("oq-seq:([0-9]+)"))) << seen;
  ASSERT_TRUE(std::regex_search(seen, time_m, std::regex("oq-time:([0-9]+)"))) << seen;
  ASSERT_NE(seen.find("oq-enc:aes-256-gcm-1"), std::string::npos) << seen;
  const std::string seq = seq_m[1], time = time_m[1];
  const std::string sealed = unhex(seen.substr(seen.rfind('|') + 1, seen.find_last_not_of("\n") - seen.rfind('|')));
  ASSERT_EQ(sealed.size(), 12 + line.size() + 16);  // nonce, ciphertext, tag
  std::string tampered = sealed;
  tampered[12] = static_cast<char>(tampered[12] ^ 1);
  const std::string renumbered = std::to_string(std::stoull(seq) + 1);

  // Re-published with Mosquitto's client, signed apart from the bridge: the signature
  // checks, so what refuses them is the decryption.
  int files = 0;
  auto message_args = [&](const std::string& payload, const std::string& s, const std::string& to, bool sign,
                          bool mark) {
    const fs::path f = dir() / ("payload" + std::to_string(++files));
    write_file(f, payload);
    const std::string sig = sign ? openssl_signature(dir(), to, s, time, payload) : std::string(64, '0');
    std::vector<std::string> args{"-V", "5", "-f", f.string(), "-D", "publish", "user-property", "oq-seq", s,
                                  "-D", "publish", "user-property", "oq-time", time, "-D", "publish",
                                  "user-property", "oq-sig", sig};
    if (mark) args.insert(args.end(), {"-D", "publish", "user-property", "oq-enc", "aes-256-gcm-1"});
    return args;
  };
  const std::string undecryptable = "it does not decrypt with the key file (altered, or encrypted with another key)";
  struct refused_case {
    std::string what, to;
    std::vector<std::string> args;
    std::string report;
  };
  const std::vector<refused_case> cases = {
      {"altered ciphertext", topic, message_args(tampered, seq, topic, true, true), "[ENC] " + undecryptable},
      {"renumbered", topic, message_args(sealed, renumbered, topic, true, true), "[ENC] " + undecryptable},
      {"moved to another topic", "orbiquill/ENC2", message_args(sealed, seq, "orbiquill/ENC2", true, true),
       "[ENC2] " + undecryptable},
      {"a plain line", topic, message_args("plain\tline", seq, topic, true, false), "[ENC] it is not encrypted"},
      {"a plain line said to be encrypted", topic, message_args("plain\tline", seq, topic, true, true),
       "[ENC] " + undecryptable},
      {"altered, not signed again", topic, message_args(tampered, seq, topic, false, true),
       "[ENC] its signature does not check (forged, or altered on the way)"},
  };
  std::map<std::string, std::size_t> expected;
  for (const auto& rc : cases) {
    mq.publish(rc.to, rc.args);
    const std::string report = "error: " + rc.report.substr(0, rc.report.find(' ') + 1) +
                               "refused a message from the broker: " + rc.report.substr(rc.report.find(' ') + 1);
    EXPECT_TRUE(sub.wait_for_err(report, ++expected[report])) << rc.what << "\n" << sub.proc().err();
  }
  EXPECT_EQ(b.wait_get("ENC", line, 0s), line + "\n");
  EXPECT_EQ(sub.count("[ENC] signal relayed"), 1);
  EXPECT_EQ(sub.count("[ENC2] signal relayed"), 0);

  // The master's next line still passes.
  a.host("ENC", "XAUUSD\tbuy\t2299.10");
  EXPECT_EQ(b.wait_get("ENC", "XAUUSD\tbuy\t2299.10"), "XAUUSD\tbuy\t2299.10\n") << sub.proc().err();
  EXPECT_EQ(c.client({"get", "--timeout", "1", "--", "ENC"}).out.find("XAUUSD"), std::string::npos);
  for (auto* p : {&pub, &sub, &plain}) {
    const std::string all = p->proc().out() + p->proc().err();
    EXPECT_EQ(all.find(test_key.substr(0, 16)), std::string::npos) << all;
    EXPECT_EQ(all.find(other_key.substr(0, 16)), std::string::npos) << all;
  }
}

TEST(BridgeUsage, BadKeyFilesAreRefusedClearly) {
  sandbox box;
  const fs::path d = box.home();
  const std::string make = " (make one with: (umask 077; openssl rand -hex 32 > ";
  struct key_case {
    std::string name, bytes;
    bool private_;
    std::string message;
  };
  const std::vector<key_case> cases = {
      {"missing", "", true, "cannot read the key file {} : No such file or directory" + make + "{}))"},
      {"empty", "", true, "the key file {} holds no key" + make + "{}))"},
      {"open", test_key + "\n", false, "the key file {} can be read by others (mode 0644): make it private with chmod 600 {}"},
      {"short", test_key.substr(0, 62) + "\n", true,
       "the key file {}: line 1 is no key: a key is at least 64 hex digits" + make + "{}))"},
      {"nothex", test_key + "\n" + std::string(64, 'z') + "\n", true,
       "the key file {}: line 2 is no key: a key is at least 64 hex digits" + make + "{}))"},
  };
  for (const auto& c : cases) {
    const fs::path f = d / c.name;
    if (c.name != "missing") {
      write_file(f, c.bytes);
      fs::permissions(f, c.private_ ? fs::perms::owner_read | fs::perms::owner_write
                                    : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
    }
    std::string want = c.message;
    for (auto at = want.find("{}"); at != std::string::npos; at = want.find("{}")) want.replace(at, 2, f.string());
    for (auto at = want.find(" : "); at != std::string::npos; at = want.find(" : ")) want.replace(at, 3, ": ");
    process p(bridge_process::command({"--broker", "mqtt://127.0.0.1:1", "--subscribe", "A", "--key-file", f.string()}),
              box.env());
    EXPECT_EQ(p.wait(), 2) << c.name;
    EXPECT_EQ(p.err(), "orbiquill-bridge: " + want + "\nTry 'orbiquill-bridge --help'.\n") << c.name;
  }
}

// A CA, a broker certificate it signed (for 127.0.0.1), and a second, unrelated CA.
void make_certificates(const fs::path& d) {
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "set -e; cd '" + d.string() + "'\n" +                                                           //
      "openssl req -x509" + key + " -keyout ca.key -out ca.crt -days 2 -subj /CN=oq-test-ca\n" +    //
      "openssl req -x509" + key + " -keyout other.key -out other.crt -days 2 -subj /CN=oq-other\n" +  //
      "openssl req" + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1\n" +             //
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext\n" +                               //
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
      "-extfile ext\n";
  auto r = run({"sh", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST_F(Bridge, TlsConnectsWithTheRightCaAndIsRefusedClearlyWithAWrongOne) {
  make_certificates(dir());
  const std::string d = dir().string();
  broker mq(dir(), "allow_anonymous true\ncafile " + d + "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
                       "/server.key\n");
  machine a, b;
  a.open_channel("ACC8");
  a.host("ACC8", "over\ttls");
  const std::string url = mq.url("mqtts");
  bridge_process pub(a, {"--broker", url, "--publish", "ACC8", "--cafile", d + "/ca.crt"});
  bridge_process wrong(b, {"--broker", url, "--subscribe", "ACC8", "--cafile", d + "/other.crt"});
  ASSERT_TRUE(pub.wait_for("Connected to the broker " + url)) << pub.proc().err();
  ASSERT_TRUE(wrong.wait_for_err("error: cannot connect to the broker " + url)) << wrong.proc().err();
  EXPECT_NE(wrong.proc().err().find("certificate verify failed"), std::string::npos) << wrong.proc().err();
  EXPECT_EQ(wrong.count("Connected to the broker " + url), 0);
  EXPECT_EQ(wrong.proc().wait(0s), -1);  // still trying, as with any broker fault

  bridge_process sub(b, {"--broker", url, "--subscribe", "ACC8", "--cafile", d + "/ca.crt"});
  EXPECT_EQ(b.wait_get("ACC8", "over\ttls"), "over\ttls\n") << sub.proc().err();
}

// ---- A broker user who is no bridge ---------------------------------------------------

// The raw MQTT v5 client (tests/mqtt_raw.py): captures and publishes with properties.
void raw(const broker& mq, std::vector<std::string> args) {
  args.insert(args.begin(), {OQ_PYTHON3_PATH, OQ_MQTT_RAW_PATH, args.front(), std::to_string(mq.port())});
  args.erase(args.begin() + 4);
  auto r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// What /proc says of a process: its threads, its open descriptors.
int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}
// Waits until the process reads its local server's watch pipe: a follower then runs
// every thread of its delivery and holds its watch connection, all that it keeps
// whatever it relays.
bool wait_watching(pid_t pid) {
  const auto deadline = clock::now() + patience;
  for (;;) {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      if (fs::read_symlink(it->path(), ec).string().find("/oq_watch_pipe.reply") != std::string::npos) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}
int fds_of(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// A cap on the tasks (threads) of one process: a pids cgroup of its own where the
// machine lets us make one, else its RLIMIT_NPROC (which binds all users but root).
class task_limit {
 public:
  task_limit(pid_t pid, int most) {
    static int made = 0;
    const fs::path group = fs::path("/sys/fs/cgroup/pids") / ("oq-bridge-test-" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(++made));
    std::error_code ec;
    if (fs::is_directory(group.parent_path()) && fs::create_directory(group, ec)) {
      std::ofstream(group / "pids.max") << most;
      std::ofstream(group / "cgroup.procs") << pid;
      group_ = group;
      return;
    }
    const rlimit rl{static_cast<rlim_t>(most), static_cast<rlim_t>(most)};
    ::prlimit(pid, RLIMIT_NPROC, &rl, nullptr);
  }
  ~task_limit() {
    // Removable once its process has ended; moved out first if it has not.
    if (group_.empty()) return;
    std::ifstream procs(group_ / "cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) std::ofstream(group_.parent_path() / "cgroup.procs") << pid;
    std::error_code ec;
    fs::remove(group_, ec);
  }

 private:
  fs::path group_;
};

const std::string utc_re = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z";

TEST_F(Bridge, ACaptureReplayedAfterTheFollowerRestartsIsRefused) {
  broker mq(dir());
  machine a, b;
  const std::string key = private_file(dir() / "key", test_key + "\n").string();
  a.open_channel("EURUSD");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "EURUSD", "--key-file", key});
  const std::vector<std::string> follower{"--broker", mq.url(), "--subscribe", "EURUSD", "--key-file", key};
  auto sub = std::make_unique<bridge_process>(b, follower);
  ASSERT_TRUE(sub->wait_for_match("No replay state in .* yet \\(a first start, or the file was lost\\).*"))
      << sub->proc().out();
  a.host("EURUSD", "EURUSD\tbuy\t1.0001");
  ASSERT_EQ(b.wait_get("EURUSD", "EURUSD\tbuy\t1.0001"), "EURUSD\tbuy\t1.0001\n") << sub->proc().err();
  const std::string capture = (dir() / "capture.json").string();
  raw(mq, {"capture", "orbiquill/EURUSD", capture});
  a.host("EURUSD", "EURUSD\tsell\t1.0002");
  ASSERT_EQ(b.wait_get("EURUSD", "EURUSD\tsell\t1.0002"), "EURUSD\tsell\t1.0002\n") << sub->proc().err();
  EXPECT_EQ(sub->stop(), 0);

  // The latest erased, and the capture put back retained; then the follower restarts.
  mq.publish("orbiquill/EURUSD", {"-r", "-n"});
  raw(mq, {"replay", "orbiquill/EURUSD", capture});
  sub = std::make_unique<bridge_process>(b, follower);
  ASSERT_TRUE(sub->wait_for_match("Replay state from .*: [0-9]+ topics taken")) << sub->proc().out();
  ASSERT_TRUE(sub->wait_for_err("error: [EURUSD] refused a message from the broker: it is older than the last line "
                                "taken (sequence "))
      << sub->proc().err();
  EXPECT_NE(b.client({"get", "--timeout", "1", "--", "EURUSD"}).out, "EURUSD\tbuy\t1.0001\n");
  EXPECT_EQ(sub->count("[EURUSD] signal relayed"), 0);

  // Signed, with a NUL: refused whole, never relayed cut short.
  const std::string cut = std::string("EURUSD\tbuy\t1.1") + '\0' + "\tSL\t1.05";
  raw(mq, {"send", "orbiquill/EURUSD", hex_of(cut), "oq-seq", "1", "oq-time", "1",
           "oq-sig", openssl_signature(dir(), "orbiquill/EURUSD", "1", "1", cut)});
  ASSERT_TRUE(sub->wait_for_err("error: [EURUSD] dropped a message from the broker: it holds a NUL"))
      << sub->proc().err();

  // The master's next line passes.
  a.host("EURUSD", "EURUSD\tbuy\t1.0003");
  EXPECT_EQ(b.wait_get("EURUSD", "EURUSD\tbuy\t1.0003"), "EURUSD\tbuy\t1.0003\n") << sub->proc().err();

  // The state file is private; lost, the follower says so and takes what the broker holds.
  EXPECT_EQ(sub->stop(), 0);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(b.box.home() + "/.local/state/orbiquill")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(files[0]);
  a.host("EURUSD", "EURUSD\tsell\t1.0004");
  sub = std::make_unique<bridge_process>(b, follower);
  ASSERT_TRUE(sub->wait_for_match("No replay state in .*")) << sub->proc().out();
  EXPECT_EQ(b.wait_get("EURUSD", "EURUSD\tsell\t1.0004"), "EURUSD\tsell\t1.0004\n") << sub->proc().err();
}

TEST_F(Bridge, ForgedUnsignedOrReplayedPresenceIsRefusedAndADeletedOneForgotten) {
  broker mq(dir());
  machine a, b;
  const std::string key = private_file(dir() / "key", test_key + "\n").string();
  const std::string t = utc_re, topic = "orbiquill/$presence/m-2", w = "\twritten\t" + t + "\t5";
  a.open_channel("PRS");
  const std::vector<std::string> master{"--broker", mq.url(), "--publish", "PRS", "--key-file", key, "--client-id",
                                        "m-2"};
  auto pub = std::make_unique<bridge_process>(a, master);
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "PRS", "--key-file", key, "--status-channel", "STATUS"});
  ASSERT_TRUE(sub.wait_for_match(R"(\[PRS\] the master is online since )" + t + R"( \(client m-2\))"))
      << sub.proc().out() << sub.proc().err();
  a.host("PRS", "one");
  ASSERT_EQ(b.wait_get("PRS", "one"), "one\n");
  std::string st = b.wait_match("STATUS", "broker\tup\t" + t + "\tPRS\tonline\t" + t + "\t" + t + "\tsigned" + w);
  ASSERT_TRUE(std::regex_match(st, std::regex(".*\tPRS\tonline\t.*\tsigned" + w + "\n"))) << st;
  const std::string capture = (dir() / "online.json").string();
  raw(mq, {"capture", topic, capture});

  // A forged "offline" for a running master.
  mq.publish(topic, {"-r", "-m", "offline\t2026-01-01T00:00:00.000Z\tx\tnamed\tPRS"});
  const std::string unsigned_report = "error: refused a presence message on " + topic + ": it is not signed";
  ASSERT_TRUE(sub.wait_for_err(unsigned_report)) << sub.proc().err();
  EXPECT_EQ(sub.count_err("the master vanished"), 0u);

  // Killed: the broker's will is signed, and taken.
  ::kill(pub->proc().pid(), SIGKILL);
  pub->proc().wait();
  ASSERT_TRUE(sub.wait_for_err("error: [PRS] the master vanished at ")) << sub.proc().err();
  // A forged "online", and the capture of a real one replayed: both refused.
  mq.publish(topic, {"-r", "-m", "online\t2026-01-01T00:00:00.000Z\tx\tnamed\tPRS"});
  ASSERT_TRUE(sub.wait_for_err(unsigned_report, 2)) << sub.proc().err();
  raw(mq, {"replay", topic, capture});
  ASSERT_TRUE(sub.wait_for_err("error: refused a presence message on " + topic +
                               ": it is older than the last line taken (sequence "))
      << sub.proc().err();
  EXPECT_EQ(sub.count("[PRS] the master is online since 2026-01-01T00:00:00.000Z (client x)"), 0);
  st = b.wait_match("STATUS", ".*\tPRS\toffline\t.*\tsigned" + w);
  ASSERT_TRUE(std::regex_match(st, std::regex(".*\tPRS\toffline\t.*\tsigned" + w + "\n"))) << st;

  // Deleted: forgotten.
  mq.publish(topic, {"-r", "-n"});
  st = b.wait_match("STATUS", "broker\tup\t" + t + "\tPRS\tunknown\t-\t" + t + "\tsigned" + w);
  ASSERT_TRUE(std::regex_match(st, std::regex(".*\tPRS\tunknown\t-\t.*\n"))) << st;

  // Back: online again, and its next line passes.
  pub = std::make_unique<bridge_process>(a, master);
  ASSERT_TRUE(sub.wait_for_match(R"(\[PRS\] the master is online since .*)", 2)) << sub.proc().out();
  a.host("PRS", "two");
  EXPECT_EQ(b.wait_get("PRS", "two"), "two\n") << sub.proc().err();

  // The follower's own link down is said as such, not as a master that vanished.
  const std::size_t vanished = sub.count_err("the master vanished");
  pub.reset();
  mq.stop();
  ASSERT_TRUE(sub.wait_for_err("error: the broker is unreachable: whether the masters are online is not known until "
                               "it is back"))
      << sub.proc().err();
  EXPECT_EQ(sub.count_err("the master vanished"), vanished) << sub.proc().err();
  // Stopped cleanly, the follower leaves that word on its status channel.
  EXPECT_EQ(sub.stop(), 0);
  const auto left = b.client({"get", "--timeout", "1", "--", "STATUS"});
  EXPECT_TRUE(std::regex_match(left.out, std::regex("bridge\tstopped\t" + t + "\n"))) << left.out << left.err;
}

TEST_F(Bridge, AFloodOfUnsignedTopicsMakesNothingAndEndsNothing) {
  broker mq(dir());
  machine a, b;
  const std::string key = private_file(dir() / "key", test_key + "\n").string();
  a.open_channel("T0");
  a.open_channel("T1");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "T0", "--publish", "T1", "--key-file", key});
  const std::vector<std::string> follower{"--broker", mq.url(), "--subscribe-all", "--key-file", key};
  for (int start = 0; start < 2; ++start) {
    // The second start meets the flood retained.
    bridge_process sub(b, follower);
    task_limit limit(sub.proc().pid(), 64);
    a.host("T0", "line " + std::to_string(start));
    ASSERT_EQ(b.wait_get("T0", "line " + std::to_string(start)), "line " + std::to_string(start) + "\n")
        << sub.proc().err();
    // Its first line may come before its last threads and its watch: counted once they run.
    ASSERT_TRUE(wait_watching(sub.proc().pid())) << sub.proc().err();
    const int threads = threads_of(sub.proc().pid()), fds = fds_of(sub.proc().pid());
    if (start == 0) raw(mq, {"flood", "orbiquill/F", "200", "65536"});
    ASSERT_TRUE(sub.wait_for_err("refused a message from the broker: it is not signed", 200)) << sub.proc().err();
    // None more (but for one that a sanitizer's runtime may start late).
    EXPECT_LE(threads_of(sub.proc().pid()), threads + 1) << threads;
    EXPECT_LE(fds_of(sub.proc().pid()), fds);
    a.host("T0", "next " + std::to_string(start));
    EXPECT_EQ(b.wait_get("T0", "next " + std::to_string(start)), "next " + std::to_string(start) + "\n")
        << sub.proc().err();
    EXPECT_EQ(sub.proc().wait(0s), -1) << sub.proc().err();
    EXPECT_EQ(sub.count_err("[F0] "), 1u);  // said, and no channel made
  }
  const auto list = b.client({"list"});
  EXPECT_EQ(list.out.find("F1"), std::string::npos) << list.out;
  // The presence topic holds every published name.
  EXPECT_TRUE(std::regex_match(retained(mq, "orbiquill/$presence/T0,T1", "%p"),
                               std::regex("online\t" + utc_re + "\tauto-[0-9A-F]+\tnamed\tT0\tT1\theartbeat/5\n")));
}

TEST_F(Bridge, SubscribeAllStopsAtItsCapAndNeverTakesTheBridgesOwnNames) {
  broker mq(dir());
  machine b;
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe-all", "--max-channels", "20", "--status-channel",
                         "STATUS"});
  ASSERT_TRUE(sub.wait_for("Connected to the broker " + mq.url())) << sub.proc().err();
  // Its status line written: every thread that it has whatever it relays runs.
  b.wait_match("STATUS", "broker\tup\t.*");
  const pid_t pid = sub.proc().pid();
  const int threads = threads_of(pid);
  raw(mq, {"flood", "orbiquill/C", "560", "16"});
  // The bridge's own names, after the flood: when they are refused, the flood has come.
  mq.publish("orbiquill/STATUS", {"-r", "-m", "broker\tup\tforged"});
  raw(mq, {"send", "orbiquill/$X", hex_of("dollar")});
  ASSERT_TRUE(sub.wait_for_err("error: not subscribed to topic orbiquill/STATUS: 'STATUS' cannot be a channel: it is "
                               "this bridge's status channel"))
      << sub.proc().err();
  ASSERT_TRUE(sub.wait_for_err("error: not subscribed to topic orbiquill/$X: '$X' cannot be a channel: a name that "
                               "starts with '$' is the bridge's own"))
      << sub.proc().err();
  EXPECT_TRUE(sub.wait_for_match(R"(\[C[0-9]+\] new channel from topic orbiquill/C[0-9]+)", 20));
  EXPECT_EQ(sub.count_err("the most that --max-channels allows (give a larger one)"), 1u) << sub.proc().err();
  std::size_t made = 0;
  for (const auto& m : console_messages(sub.proc().out())) made += m.find("new channel from topic") != std::string::npos;
  EXPECT_EQ(made, 20u);
  // Two threads for each channel it made, and no more for what it refused (but for
  // one that a sanitizer's runtime may start late).
  EXPECT_LE(threads_of(pid), threads + 2 * 20 + 1) << threads;
  const auto status = b.wait_match("STATUS", "broker\tup\t" + utc_re + ".*");
  EXPECT_TRUE(std::regex_match(status, std::regex("broker\tup\t" + utc_re + "(\t.*)?\n"))) << status;
  EXPECT_EQ(status.find("forged"), std::string::npos);
  EXPECT_EQ(sub.proc().wait(0s), -1);
}

TEST_F(Bridge, SubscribeAllWithManySignedTopicsKeepsItsThreadsAndOneHostConnectionPerChannel) {
  broker mq(dir());
  machine b;
  const std::string key = private_file(dir() / "key", test_key + "\n").string();
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe-all", "--max-channels", "250", "--key-file", key,
                         "--status-channel", "STATUS"});
  const pid_t pid = sub.proc().pid();
  // A few channels first, so that every thread the bridge has runs by now.
  raw(mq, {"signed-flood", "orbiquill/A", "10", test_key});
  const std::string relayed = R"(\[[AS][0-9]+\] signal relayed)";
  ASSERT_TRUE(sub.wait_for_match(relayed, 10)) << sub.proc().err();
  const int threads = threads_of(pid), fds = fds_of(pid);
  constexpr int topics = 200;
  raw(mq, {"signed-flood", "orbiquill/S", std::to_string(topics), test_key});
  ASSERT_TRUE(sub.wait_for_match(relayed, 10 + topics)) << sub.proc().err();
  EXPECT_EQ(b.wait_get("S0", "S0\tbuy\t0"), "S0\tbuy\t0\n");
  EXPECT_EQ(b.wait_get("S199", "S199\tbuy\t199"), "S199\tbuy\t199\n");
  // No thread per channel (one more at most, that a sanitizer's runtime may start late);
  // a host connection per channel, which on FIFOs holds three descriptors (the queue's
  // lock and a FIFO each way), and a few more.
  EXPECT_LE(threads_of(pid), threads + 1) << threads;
  constexpr int per_connection = 3;
  EXPECT_LE(fds_of(pid), fds + per_connection * topics + 8) << fds;

  // The local server restarts: every channel is registered again and given its latest.
  b.restart();
  EXPECT_EQ(b.wait_get("S0", "S0\tbuy\t0"), "S0\tbuy\t0\n") << sub.proc().err();
  EXPECT_EQ(b.wait_get("S123", "S123\tbuy\t123"), "S123\tbuy\t123\n") << sub.proc().err();
  EXPECT_EQ(b.wait_get("S199", "S199\tbuy\t199"), "S199\tbuy\t199\n") << sub.proc().err();
  ASSERT_TRUE(sub.wait_for_match(relayed, 2 * (10 + topics))) << sub.proc().err();
  EXPECT_LE(threads_of(pid), threads + 1) << threads;
  EXPECT_LE(fds_of(pid), fds + per_connection * topics + 8) << fds;
  EXPECT_EQ(sub.proc().wait(0s), -1) << sub.proc().err();
}

// The lines that a process has written so far.
std::vector<std::string> hex_lines(const process& p) {
  std::vector<std::string> lines;
  std::istringstream in(p.out());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(Bridge, AMasterRefusesALineWithANulPublishesNothingOfItAndRelaysTheNext) {
  broker mq(dir());
  machine a, b;
  const std::string key = private_file(dir() / "key", test_key + "\n").string();
  a.open_channel("EURUSD");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "EURUSD", "--key-file", key});
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "EURUSD", "--key-file", key});
  a.host("EURUSD", "EURUSD\tbuy\t1.0");
  ASSERT_EQ(b.wait_get("EURUSD", "EURUSD\tbuy\t1.0"), "EURUSD\tbuy\t1.0\n") << pub.proc().err() << sub.proc().err();
  // What the broker carries, seen by a client that is no bridge.
  process seen({OQ_MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(mq.port()), "-t", "orbiquill/EURUSD",
                "-F", "%x"},
               {});
  ASSERT_TRUE(seen.wait_for_out([](const std::string& out) { return out.find('\n') != std::string::npos; }))
      << seen.err();

  // A raw client of the host pipe writes a line with a NUL inside.
  const std::string cut = std::string("EURUSD\tbuy\t1.1") + '\0' + "\tSL\t1.05\r\n";
  process raw_host({OQ_CLIENT_PATH, "connect", "oq_td_pipe-EURUSD-H", "--raw"}, a.box.env(), cut);
  ASSERT_EQ(raw_host.wait(), 0) << raw_host.err();
  EXPECT_TRUE(pub.wait_for_err("error: [EURUSD] not published: the line cannot be relayed whole: it holds a NUL"))
      << pub.proc().err();

  a.host("EURUSD", "EURUSD\tsell\t1.2");
  EXPECT_EQ(b.wait_get("EURUSD", "EURUSD\tsell\t1.2"), "EURUSD\tsell\t1.2\n") << pub.proc().err();
  const std::string next = hex_of("EURUSD\tsell\t1.2");
  ASSERT_TRUE(seen.wait_for_out([&](const std::string& out) { return out.find(next) != std::string::npos; }))
      << seen.out();
  // The broker carried the line before and the line after, and nothing between.
  EXPECT_EQ(hex_lines(seen), (std::vector<std::string>{hex_of("EURUSD\tbuy\t1.0"), next})) << seen.out();
  EXPECT_EQ(sub.count("[EURUSD] signal relayed"), 2);
  EXPECT_EQ(pub.proc().wait(0s), -1);
}

TEST_F(Bridge, AMasterRestartedWithItsClockSetBackIsStillTakenByItsFollower) {
  if (std::string(OQ_LIBFAKETIME_PATH).empty()) GTEST_SKIP() << "no libfaketime (Debian: faketime)";
  broker mq(dir());
  machine a, b;
  const std::string key = private_file(dir() / "key", test_key + "\n").string();
  a.open_channel("CLK");
  const std::vector<std::string> master{"--broker", mq.url(), "--publish", "CLK", "--key-file", key};
  auto pub = std::make_unique<bridge_process>(a, master);
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "CLK", "--key-file", key});
  a.host("CLK", "one");
  ASSERT_EQ(b.wait_get("CLK", "one"), "one\n") << pub->proc().err() << sub.proc().err();
  const auto seq_of = [&] {
    const std::string props = retained(mq, "orbiquill/CLK", "%P");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(props, m, std::regex("oq-seq:([0-9]+)"))) << props;
    return m.empty() ? 0ULL : std::stoull(m[1]);
  };
  const auto first_seq = seq_of();
  ASSERT_EQ(pub->stop(), 0);
  pub.reset();

  // Its clock a day back, as after a correction or a move to another machine; the
  // steady clock that times its waits is left alone.
  auto env = bridge_process::env(a);
  env["LD_PRELOAD"] = OQ_LIBFAKETIME_PATH;
  env["FAKETIME"] = "-1d";
  env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  // A sanitized bridge would refuse a library loaded before its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  process late(bridge_process::command(master), env);
  const auto stamp_of = [&] { return retained(mq, "orbiquill/CLK", "%P"); };
  a.host("CLK", "two");
  EXPECT_EQ(b.wait_get("CLK", "two"), "two\n") << late.err() << sub.proc().err();
  a.host("CLK", "three");
  EXPECT_EQ(b.wait_get("CLK", "three"), "three\n") << late.err() << sub.proc().err();
  EXPECT_EQ(sub.count_err("older than the last line taken"), 0u) << sub.proc().err();
  // Its time went back a day, its sequence number did not.
  const std::string props = stamp_of();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(props, m, std::regex("oq-time:([0-9]+)"))) << props;
  const long long sent_us = std::stoll(m[1]);
  const long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_LT(sent_us, now - 20LL * 3600 * 1000000) << props;
  EXPECT_GT(seq_of(), first_seq) << props;
  EXPECT_EQ(late.wait(0s), -1) << late.err();
  ::kill(late.pid(), SIGTERM);
  EXPECT_EQ(late.wait(), 0) << late.err();
}

TEST_F(Bridge, WrongPasswordIsRefusedClearlyAndNoPasswordIsEverShown) {
  const fs::path passwords = dir() / "passwords";
  auto r = run({OQ_MOSQUITTO_PASSWD_PATH, "-c", "-b", passwords.string(), "trader", "s3cret-Right"});
  ASSERT_EQ(r.status, 0) << r.err;
  broker mq(dir(), "allow_anonymous false\npassword_file " + passwords.string() + "\n");
  private_file(dir() / "right", "s3cret-Right\n");
  private_file(dir() / "wrong", "s3cret-Wrong\r\n");
  // A password that others may read is refused before anything else.
  write_file(dir() / "shared", "s3cret-Right\n");
  fs::permissions(dir() / "shared", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  sandbox box;
  process shared(bridge_process::command({"--broker", mq.url(), "--subscribe", "ACC9", "--username", "trader",
                                          "--password-file", (dir() / "shared").string()}),
                 box.env());
  EXPECT_EQ(shared.wait(), 2);
  EXPECT_EQ(shared.err(), "orbiquill-bridge: the password file " + (dir() / "shared").string() +
                              " can be read by others (mode 0640): make it private with chmod 600 " +
                              (dir() / "shared").string() + "\nTry 'orbiquill-bridge --help'.\n");
  machine a, b;
  a.open_channel("ACC9");
  a.host("ACC9", "signed\tin");
  bridge_process bad(b, {"--broker", mq.url(), "--subscribe", "ACC9", "--username", "trader", "--password-file",
                         (dir() / "wrong").string()});
  ASSERT_TRUE(bad.wait_for_err("error: the broker " + mq.url() + " refused the connection: Connection Refused: not authorised."))
      << bad.proc().err();
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "ACC9", "--username", "trader", "--password-file",
                         (dir() / "right").string()});
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "ACC9", "--username", "trader", "--password-file",
                         (dir() / "right").string(), "--client-id", "follower-9"});
  EXPECT_EQ(b.wait_get("ACC9", "signed\tin"), "signed\tin\n") << pub.proc().err() << sub.proc().err();
  for (auto* p : {&bad, &pub, &sub}) {
    const std::string all = p->proc().out() + p->proc().err();
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  }
}


// A master that says nothing, with no will to say it for it (stopped, or behind a cut
// between two brokers): its followers see its heartbeat stop.
TEST_F(Bridge, ASilentMasterIsShownOfflineUntilItsNextHeartbeat) {
  broker mq(dir());
  machine a, b;
  const std::string key = private_file(dir() / "key", test_key + "\n").string();
  const std::string t = utc_re, topic = "orbiquill/$presence/m-h";
  a.open_channel("HB");
  // A keepalive far longer than the heartbeat: the broker sends no will while the test runs.
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "HB", "--key-file", key, "--client-id", "m-h",
                         "--keepalive", "120", "--heartbeat", "1"});
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "HB", "--key-file", key, "--status-channel", "STATUS"});
  ASSERT_TRUE(sub.wait_for_match(R"(\[HB\] the master is online since )" + t + R"( \(client m-h\))"))
      << sub.proc().out() << sub.proc().err();
  const std::string first = retained(mq, topic, "%p");
  EXPECT_TRUE(std::regex_match(first, std::regex("online\t" + t + "\tm-h\tnamed\tHB\theartbeat/1\n"))) << first;
  // Each heartbeat is the same presence, newly numbered and signed.
  const std::string capture = (dir() / "beat.json").string();
  auto seq_now = [&] {
    raw(mq, {"capture", topic, capture});
    std::ifstream in(capture);
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    return std::regex_search(json, m, std::regex(R"re("oq-seq",\s*"([0-9]+)")re")) ? m[1].str() : std::string();
  };
  const std::string seq1 = seq_now();
  ASSERT_FALSE(seq1.empty());
  std::string seq2;
  for (auto until = clock::now() + patience; clock::now() < until && (seq2.empty() || seq2 == seq1);)
    seq2 = seq_now();
  EXPECT_NE(seq2, seq1);
  EXPECT_EQ(retained(mq, topic, "%p"), first);

  ::kill(pub.proc().pid(), SIGSTOP);
  ASSERT_TRUE(sub.wait_for_err("error: [HB] the master is silent since ")) << sub.proc().err();
  EXPECT_TRUE(std::regex_search(sub.proc().err(),
                                std::regex(R"(\[HB\] the master is silent since )" + t +
                                           R"( \(client m-h\): no presence for [0-9]+ s; a link between brokers may be cut\n)")))
      << sub.proc().err();
  std::string st = b.wait_match("STATUS", "broker\tup\t" + t + "\tHB\toffline\t" + t + "\t-\tsigned\twritten\t" + t + "\t5");
  ASSERT_TRUE(std::regex_match(st, std::regex(".*\tHB\toffline\t.*\n"))) << st;
  // The last heartbeat, sent again (a replay, or the broker's copy), is no sign of life.
  raw(mq, {"capture", topic, capture});
  raw(mq, {"replay", topic, capture});
  // Said after the replay was taken: the follower takes the broker's messages in order.
  mq.publish("orbiquill/$presence/marker", {"-m", "no presence"});
  ASSERT_TRUE(sub.wait_for_err("ignored a presence message on orbiquill/$presence/marker that is not one"))
      << sub.proc().err();
  EXPECT_EQ(sub.count_err("the master is silent since"), 1u) << sub.proc().err();
  EXPECT_NE(b.wait_get("STATUS", "", 0s).find("\tHB\toffline\t"), std::string::npos);
  std::size_t online = 0;
  for (const auto& m : console_messages(sub.proc().out())) online += m.rfind("[HB] the master is online since ", 0) == 0;
  EXPECT_EQ(online, 1u) << sub.proc().out();

  // Heard again: online, said once.
  ::kill(pub.proc().pid(), SIGCONT);
  ASSERT_TRUE(sub.wait_for_match(R"(\[HB\] the master is online since .*)", 2)) << sub.proc().out();
  st = b.wait_match("STATUS", ".*\tHB\tonline\t.*");
  ASSERT_TRUE(std::regex_match(st, std::regex(".*\tHB\tonline\t.*\n"))) << st;
  a.host("HB", "after");
  EXPECT_EQ(b.wait_get("HB", "after"), "after\n") << sub.proc().err();
  EXPECT_EQ(sub.count_err("the master vanished"), 0u) << sub.proc().err();
}

// The status line is written again every keepalive, changed or not: its age tells a
// bridge that lives from one that was killed.
TEST_F(Bridge, TheStatusLineIsRewrittenEveryKeepalive) {
  broker mq(dir());
  machine b;
  const std::string t = utc_re;
  bridge_process sub(b, {"--broker", mq.url(), "--subscribe", "QUIET", "--status-channel", "STATUS"});
  const std::string head = "broker\tup\t" + t + "\tQUIET\tunknown\t-\t-\tunchecked\twritten\t";
  const std::string one = b.wait_match("STATUS", head + t + "\t5");
  ASSERT_TRUE(std::regex_match(one, std::regex(head + t + "\t5\n"))) << one;
  std::string again = one;
  for (auto until = clock::now() + patience; again == one && clock::now() < until;) {
    std::this_thread::sleep_for(30ms);
    auto r = b.client({"get", "--timeout", "1", "--", "STATUS"});
    if (r.status == 0) again = r.out;
  }
  ASSERT_TRUE(std::regex_match(again, std::regex(head + t + "\t5\n"))) << again;
  EXPECT_NE(again, one);
  // The same state, only written later.
  EXPECT_EQ(again.substr(0, again.find("\twritten\t")), one.substr(0, one.find("\twritten\t")));
  ::kill(sub.proc().pid(), SIGKILL);
  sub.proc().wait();
}

}  // namespace
}  // namespace oq::test
