// SPDX-License-Identifier: MIT
// orbiquill-bridge as a process, between relay servers with homes of their own (two
// machines) and a real Mosquitto broker on 127.0.0.1, started and ended here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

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
    ::kill(proc_->pid(), SIGTERM);
    if (proc_->wait() == -1) proc_->kill();
    log_ += proc_->err();
    proc_.reset();
  }
  int port() const { return port_; }
  std::string url(const std::string& scheme = "mqtt") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string log() const { return log_ + (proc_ ? proc_->err() : ""); }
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
  bridge_process(const machine& m, std::vector<std::string> args) : proc_(command(std::move(args)), m.box.env()) {}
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
  // Waits until standard error holds `text`.
  bool wait_for_err(const std::string& text) {
    const auto deadline = clock::now() + patience;
    while (proc_.err().find(text) == std::string::npos) {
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
      {{"--broker", "mqtt://h"}, "nothing to do: give --publish or --subscribe"},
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
      {{"--broker", "mqtt://h", "--publish", "A", "--interval", "0"}, "--interval takes a number not below 1, not '0'"},
      {{"--broker", "mqtt://h", "--publish", "A", "--timeout", "x"}, "--timeout takes a number not below 0, not 'x'"},
      {{"--broker", "mqtt://h", "--publish", "A", "--password", "secret"},
       "a password is never given on the command line (other users can see it there); use --password-file FILE"},
      {{"--broker", "mqtt://h", "--publish", "A", "--password-file", "f"}, "--password-file needs --username"},
      {{"--broker", "mqtt://h", "--publish", "A", "--cafile", "c"}, "--cafile, --cert and --key need an mqtts:// broker"},
      {{"--broker", "mqtts://h", "--publish", "A", "--cert", "c"}, "--cert and --key go together"},
      {{"--broker", "mqtt://h", "--publish", "A", "--frobnicate"}, "unknown option --frobnicate"},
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

TEST_F(Bridge, ChangesArriveInOrderAndTheLastAlways) {
  broker mq(dir());
  machine a, b;
  a.open_channel("ACC3");
  bridge_process pub(a, {"--broker", mq.url(), "--publish", "ACC3", "--interval", "10"});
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

  // The master's server restarts: the publisher reports that the channel does not
  // answer (no server, or one that has not had it registered again), and goes on once
  // it runs again.
  a.restart();
  ASSERT_TRUE(pub.wait_for_err("error: [ACC5] cannot ask the local channel: "));
  EXPECT_NE(pub.proc().err().find("oq_td_pipe-ACC5-R"), std::string::npos) << pub.proc().err();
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
  mq.publish(topic, {"-m", "good\tline"});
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

// ---- Security -------------------------------------------------------------------------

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

TEST_F(Bridge, WrongPasswordIsRefusedClearlyAndNoPasswordIsEverShown) {
  const fs::path passwords = dir() / "passwords";
  auto r = run({OQ_MOSQUITTO_PASSWD_PATH, "-c", "-b", passwords.string(), "trader", "s3cret-Right"});
  ASSERT_EQ(r.status, 0) << r.err;
  broker mq(dir(), "allow_anonymous false\npassword_file " + passwords.string() + "\n");
  write_file(dir() / "right", "s3cret-Right\n");
  write_file(dir() / "wrong", "s3cret-Wrong\r\n");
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

}  // namespace
}  // namespace oq::test
