// SPDX-License-Identifier: MIT
// orbiquill-client status against the real server: its snapshots as a script reads
// them, and its live view as a person sees it, on a terminal of tmux's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "harness.h"
#include "system_helpers.h"

namespace oq::test {
namespace {

namespace fs = std::filesystem;

long long wall_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The snapshot's JSON as python3 reads it (a parser that is not ours), one fact a line.
std::string json_facts(const std::string& json) {
  process py({"python3", "-c",
              "import json, sys, datetime\n"
              "d = json.load(sys.stdin)\n"
              "s = d['server']\n"
              "print('server', s['up'], s['times'], s['since'] is not None)\n"
              "def us(t):\n"
              "  return None if t is None else round(datetime.datetime.strptime(t, '%Y-%m-%dT%H:%M:%S.%fZ')\n"
              "    .replace(tzinfo=datetime.timezone.utc).timestamp() * 1e6)\n"
              "for c in d['channels']:\n"
              "  print(c['name'], c['state'], repr(c['line']), c['missed'], 'rate', c['rate'] is not None,\n"
              "        'changed', us(c['changed']), 'age', c['age'] is not None)\n"
              "  if c['bridge']: b = c['bridge']; print(' bridge', b['broker'], b['master'], us(b['master_since']))\n"},
             {}, json);
  EXPECT_EQ(py.wait(), 0) << py.err() << json;
  return py.out();
}

class Status : public testing::Test {
 protected:
  sandbox box;
  std::unique_ptr<relay_server> server;

  void start() {
    server = std::make_unique<relay_server>(box);
    ASSERT_TRUE(server->wait_started()) << server->out() << server->err();
  }
  result run(const std::vector<std::string>& args, const std::string& input = "") {
    return client(box, args, input);
  }
  void open_channel(const std::string& name) {
    ASSERT_EQ(run({"register", "--", name}).status, 0);
    ASSERT_TRUE(server->wait_for("Start relay for " + name));
  }
  void host(const std::string& name, const std::string& line) {
    auto r = run({"host", "--", name, line});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(Status, SnapshotShowsEachChannelWithItsLineAndAge) {
  start();
  open_channel("ACC1");
  open_channel("ACC2");
  // Control characters reach the screen escaped: a host cannot drive the terminal.
  const long long before = wall_us();
  host("ACC1", "EURUSD\tbuy\x1b[2J");
  const long long after = wall_us();
  auto r = run({"status", "--once"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_match(l[0], std::regex(R"(server up since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(.*\)   2 channels   sort: name)")))
      << l[0];
  EXPECT_TRUE(std::regex_match(l[1], std::regex(R"(NAME +AGE +RATE/s MISSED LINE)"))) << l[1];
  EXPECT_TRUE(std::regex_match(l[2], std::regex(R"(ACC1 +[0-9.]+[smhd0-9]* +- +0 +EURUSD\\tbuy\\x1b\[2J)"))) << l[2];
  EXPECT_TRUE(std::regex_match(l[3], std::regex(R"(ACC2 +[0-9.]+[smhd0-9]* +- +0 +\(runs, no data yet\))"))) << l[3];
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // The time of the change is the server's, taken when the line came.
  auto j = run({"status", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  const auto facts = lines_of(json_facts(j.out));
  ASSERT_EQ(facts.size(), 3u) << j.out;
  EXPECT_EQ(facts[0], "server True True True");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(facts[1], m, std::regex(R"(ACC1 data 'EURUSD\\tbuy\\x1b\[2J' 0 rate False changed (\d+) age True)")))
      << facts[1];
  EXPECT_GE(std::stoll(m[1]), before - 1000);  // the text has microseconds; python rounds
  EXPECT_LE(std::stoll(m[1]), after + 1000);
  EXPECT_TRUE(std::regex_match(facts[2], std::regex(R"(ACC2 start None 0 rate False changed \d+ age True)")))
      << facts[2];
}

TEST_F(Status, NamedChannelsIncludeThoseThatDoNotRun) {
  start();
  open_channel("N1");
  host("N1", "x");
  auto r = run({"status", "--json", "N1", "NONE"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto facts = lines_of(json_facts(r.out));
  ASSERT_EQ(facts.size(), 3u) << r.out;
  EXPECT_EQ(facts[1].substr(0, 17), "N1 data 'x' 0 rat");
  EXPECT_EQ(facts[2], "NONE end None 0 rate False changed None age False");
  auto plain = run({"status", "N1", "NONE"});  // not on a terminal: a snapshot
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(std::regex_search(plain.out, std::regex(R"(\nNONE +- +- +0 +\(does not run\)\n)"))) << plain.out;
}

// Rates need a while of watching: --sample gives it, while a host keeps sending.
TEST_F(Status, SampleGivesChangesPerSecond) {
  start();
  open_channel("R1");
  process status(client_command({"status", "--json", "--sample", "2", "R1"}), box.env());
  int sent = 0;
  while (status.wait(0s) == -1 && sent < 2000) host("R1", "line " + std::to_string(++sent));
  ASSERT_EQ(status.wait(), 0) << status.err();
  const auto facts = lines_of(json_facts(status.out()));
  ASSERT_EQ(facts.size(), 2u) << status.out();
  // A change may be replaced before the watch is read (the first against the state the
  // watch began with, say): MISSED is whatever it was.
  EXPECT_TRUE(std::regex_match(facts[1], std::regex(R"(R1 data 'line \d+' \d+ rate True changed \d+ age True)")))
      << facts[1] << " " << status.out();
}

// The line a bridge's --status-channel holds, in the rows of the channels it relays.
TEST_F(Status, BridgeStatusGivesMasterAndBroker) {
  start();
  open_channel("BACC1");
  open_channel("BSTATUS");
  host("BACC1", "EURUSD\tsell");
  host("BSTATUS", "broker\tup\t2026-12-16T18:20:09.020Z\tBACC1\tonline\t2026-12-16T18:20:03.114Z\t"
                  "2026-12-16T18:20:03.215Z\tBOTHER\tunknown\t-\t-");
  auto r = run({"status", "--once", "--bridge-status", "BSTATUS"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_match(l[1], std::regex(R"(NAME +AGE +RATE/s MISSED MASTER +BROKER +LINE)"))) << l[1];
  EXPECT_TRUE(std::regex_match(l[2], std::regex(R"(BACC1 +\S+ +- +0 +online \S+ +up \S+ +EURUSD\\tsell)"))) << l[2];
  EXPECT_TRUE(std::regex_match(l[3], std::regex(R"(BSTATUS +\S+ +- +0 +- +- +broker\\tup.*)"))) << l[3];
  auto j = run({"status", "--json", "--bridge-status", "BSTATUS"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_NE(json_facts(j.out).find("\n bridge up online 1797445203114000\n"), std::string::npos) << j.out;
}

TEST_F(Status, WithoutAServerOrWithWrongUsage) {
  auto none = run({"status", "--once", "--timeout", "1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("orbiquill-client: "), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("oq_watch_pipe"), std::string::npos) << none.err;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status", "--bogus"}, {"status", "--sample", "x"}, {"status", "--bridge-status"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_NE(r.err.find("Try 'orbiquill-client --help'."), std::string::npos) << r.err;
  }
  auto help = run({"--timeout", "3", "status", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: orbiquill-client status"), std::string::npos) << help.out;
}

// ---- the live view, in tmux -----------------------------------------------------------

// A tmux server of this test's own, with one pane running a command.
class tmux_pane {
 public:
  tmux_pane(const sandbox& box, const std::vector<std::string>& command, int cols, int rows)
      : box_(box), socket_(box.home() + "/tmux.sock"), status_file_(box.home() + "/pane.status") {
    // A shell of its own notes how the command ended: tmux's own note of a pane's end
    // is missing now and then on a busy machine.
    std::string line;
    for (const auto& a : command) line += quoted(a) + " ";
    line += "; echo \"exit $?\" > " + quoted(status_file_);
    ok_ = run({"new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y", std::to_string(rows), "sh", "-c",
               line}) == 0 &&
          run({"set-option", "-t", "t", "remain-on-exit", "on"}) == 0;
  }
  ~tmux_pane() { run({"kill-server"}); }
  bool ok() const { return ok_; }

  std::string screen() { return output({"capture-pane", "-p", "-t", "t"}); }
  // Waits until the screen shows what `pred` wants; the last screen seen, in `last`.
  bool wait_for(const std::function<bool(const std::string&)>& pred, std::string& last) {
    for (auto deadline = clock::now() + patience; clock::now() < deadline; std::this_thread::sleep_for(50ms))
      if (pred(last = screen())) return true;
    return false;
  }
  void keys(const std::string& k) { run({"send-keys", "-t", "t", k}); }
  // "exit STATUS" once the command has ended, else "".
  std::string ended() {
    std::ifstream in(status_file_);
    std::string l;
    std::getline(in, l);
    return l;
  }

 private:
  std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> a{"tmux", "-f", "/dev/null", "-S", socket_};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  int run(const std::vector<std::string>& args) {
    process p(argv(args), env());
    return p.wait();
  }
  // What tmux printed, whole: the pipe is read by a thread of its own, which may still
  // be behind when tmux has ended, so a mark after it says when it is all there.
  std::string output(const std::vector<std::string>& args) {
    std::vector<std::string> a{"sh", "-c", "\"$@\"; echo '<end>'", "sh"};
    for (auto& x : argv(args)) a.push_back(x);
    process p(a, env());
    const std::string mark = "<end>\n";
    const auto done = [&](const std::string& o) {
      return o.size() >= mark.size() && o.compare(o.size() - mark.size(), mark.size(), mark) == 0;
    };
    if (!p.wait_for_out(done)) return "";
    std::string o = p.out();
    return o.substr(0, o.size() - mark.size());
  }
  std::map<std::string, std::string> env() {
    auto e = box_.env();
    e["TERM"] = "xterm-256color";
    return e;
  }
  static std::string quoted(const std::string& a) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  const sandbox& box_;
  std::string socket_, status_file_;
  bool ok_ = false;
};

bool has_tmux() {
  process p({"sh", "-c", "command -v tmux"}, {});
  return p.wait() == 0;
}

// The row of `name` on a screen, or "".
std::string row_of(const std::string& screen, const std::string& name) {
  for (const auto& l : lines_of(screen))
    if (l.rfind(name + " ", 0) == 0) return l;
  return "";
}

TEST_F(Status, LiveViewFollowsChangesSortsAndQuits) {
  if (!has_tmux()) GTEST_SKIP() << "tmux is not installed";
  start();
  open_channel("LIVE1");
  host("LIVE1", "first");
  tmux_pane pane(box, client_command({"status"}), 100, 12);
  ASSERT_TRUE(pane.ok());
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& t) { return row_of(t, "LIVE1").find("first") != std::string::npos; }, s))
      << s;
  EXPECT_NE(s.find("server up since "), std::string::npos) << s;
  EXPECT_NE(s.find("keys: n name, a age, r rate (sort), q quit"), std::string::npos) << s;

  // A change shows in place; a channel that starts gets a row of its own.
  host("LIVE1", "second");
  ASSERT_TRUE(pane.wait_for([](const std::string& t) { return row_of(t, "LIVE1").find("second") != std::string::npos; }, s))
      << s;
  open_channel("LIVE0");
  ASSERT_TRUE(pane.wait_for([](const std::string& t) { return row_of(t, "LIVE0").find("(runs, no data yet)") != std::string::npos; }, s))
      << s;
  // By name LIVE0 comes first; by age the latest change does.
  EXPECT_LT(s.find("LIVE0 "), s.find("LIVE1 ")) << s;
  host("LIVE1", "third");
  pane.keys("a");
  ASSERT_TRUE(pane.wait_for(
      [](const std::string& t) {
        return t.find("sort: age") != std::string::npos && row_of(t, "LIVE1").find("third") != std::string::npos &&
               t.find("LIVE1 ") < t.find("LIVE0 ");
      },
      s))
      << s;
  pane.keys("n");
  ASSERT_TRUE(pane.wait_for([](const std::string& t) { return t.find("sort: name") != std::string::npos; }, s)) << s;
  EXPECT_LT(s.find("LIVE0 "), s.find("LIVE1 ")) << s;
  pane.keys("r");
  ASSERT_TRUE(pane.wait_for([](const std::string& t) { return t.find("sort: rate") != std::string::npos; }, s)) << s;

  // q gives the terminal back (the screen as it was: empty) and ends with status 0.
  pane.keys("q");
  ASSERT_TRUE(pane.wait_for([&](const std::string&) { return pane.ended() == "exit 0"; }, s)) << pane.ended();
  EXPECT_EQ(pane.screen().find("LIVE1"), std::string::npos) << pane.screen();
}

// A channel that ends leaves the view; a server that goes is shown as down, and one that
// comes back is found again.
TEST_F(Status, LiveViewFollowsChannelsAndTheServerComingAndGoing) {
  if (!has_tmux()) GTEST_SKIP() << "tmux is not installed";
  if (on_windows()) GTEST_SKIP() << "ends a channel through its FIFO nodes";
  start();
  open_channel("GONE");
  open_channel("STAY");
  tmux_pane pane(box, client_command({"status"}), 100, 12);
  ASSERT_TRUE(pane.ok());
  std::string s;
  ASSERT_TRUE(pane.wait_for([](const std::string& t) { return !row_of(t, "GONE").empty() && !row_of(t, "STAY").empty(); }, s))
      << s;
  // Each end's next connection finds a plain file in place of its FIFO, and ends.
  for (const char* end : {"-H", "-R"}) {
    const std::string node = box.pipe_dir() + "/oq_td_pipe-GONE" + end;
    int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << node;
    struct stat before, now;
    ASSERT_EQ(::fstat(fd, &before), 0);
    while (::stat(node.c_str(), &now) == 0 && now.st_ino == before.st_ino) std::this_thread::sleep_for(1ms);
    std::ofstream(node + ".plain") << "";
    fs::rename(node + ".plain", node);
    ::close(fd);
  }
  ASSERT_TRUE(pane.wait_for([](const std::string& t) { return row_of(t, "GONE").empty() && !row_of(t, "STAY").empty(); }, s))
      << s;
  EXPECT_NE(s.find("1 channel "), std::string::npos) << s;

  server.reset();
  ASSERT_TRUE(pane.wait_for([](const std::string& t) { return t.find("server down since ") != std::string::npos; }, s))
      << s;
  start();
  open_channel("BACK");
  ASSERT_TRUE(pane.wait_for(
      [](const std::string& t) { return t.find("server up since ") != std::string::npos && !row_of(t, "BACK").empty(); },
      s))
      << s;
  EXPECT_TRUE(row_of(s, "STAY").empty()) << s;  // that server's channels went with it
  pane.keys("q");
  ASSERT_TRUE(pane.wait_for([&](const std::string&) { return pane.ended() == "exit 0"; }, s)) << pane.ended();
}

}  // namespace
}  // namespace oq::test
