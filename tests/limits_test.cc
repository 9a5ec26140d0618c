// SPDX-License-Identifier: MIT
// The server at the bounds of its process, with real processes and real FIFOs: an end
// that fails while its channel runs, descriptors that run out under a running server,
// the user's process limit, and the cap on watchers.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "system_helpers.h"
#include "orbiquill.h"

namespace oq::test {
namespace {

namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Limits : public testing::Test {
 protected:
  void SetUp() override {
    if (on_windows()) GTEST_SKIP() << "FIFO transport only";
  }
  sandbox box;

  result run(const std::vector<std::string>& args) { return client(box, args); }
  std::string node(const std::string& pipe) const { return box.pipe_dir() + "/" + pipe; }
  void open_channel(relay_server& s, const std::string& name) {
    auto r = run({"register", name});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(s.wait_for("Start relay for " + name));
  }
  std::string get(const std::string& name) {
    auto r = run({"get", name});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return r.out;
  }
};

// Opens a channel end's FIFO as a plain writer does, and waits until the server has
// taken the connection (it renews the node then).
int take_connection(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fd;
  struct stat mine {}, now {};
  ::fstat(fd, &mine);
  for (auto deadline = clock::now() + patience; clock::now() < deadline; std::this_thread::sleep_for(1ms))
    if (::stat(path.c_str(), &now) != 0 || now.st_ino != mine.st_ino) break;
  return fd;
}

// Waits until `fd` reaches its end of file, reading what comes; false at the deadline.
bool reaches_end(int fd, std::string& read) {
  const auto deadline = clock::now() + patience;
  while (clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n > 0) read.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

// An end that fails for good (its node was removed under it) takes the whole channel
// with it: the other end stops although a client is connected to it, the nodes go,
// watchers are told, and registering the name again starts it afresh.
TEST_F(Limits, AnEndThatFailsReleasesTheWholeChannel) {
  relay_server s(box);
  ASSERT_TRUE(s.wait_started()) << s.err();
  process all(client_command({"watch", "--all"}), box.env());
  open_channel(s, "GONE");
  ASSERT_TRUE(all.wait_for_out([](const std::string& o) { return o == "start GONE\n"; })) << all.out() << all.err();

  // A receiver client that stays connected, as a protocol client does.
  const std::string receiver = node("oq_td_pipe-GONE-R");
  int replies = ::open((receiver + ".reply").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(replies, 0);
  int requests = take_connection(receiver);
  ASSERT_GE(requests, 0);

  // The host's node goes while a plain writer is connected; its line still counts.
  const std::string host = node("oq_td_pipe-GONE-H");
  int writer = take_connection(host);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(fs::remove(host));
  ASSERT_EQ(::write(writer, "last\n", 5), 5);
  ::close(writer);

  ASSERT_TRUE(s.wait_for_err("[GONE] host end stopped: connectpipe oq_td_pipe-GONE-H: open " + host +
                             ": No such file or directory; the channel is released whole"))
      << s.err();
  // The receiver end let its client go: the server closed its side of the replies.
  std::string answered;
  EXPECT_TRUE(reaches_end(replies, answered)) << answered;
  ::close(requests);
  ::close(replies);
  ASSERT_TRUE(s.wait_for("[GONE] receiver closed")) << s.out();
  EXPECT_EQ(s.err().find("receiver end stopped"), std::string::npos) << s.err();
  EXPECT_TRUE(all.wait_for_out([](const std::string& o) { return o == "start GONE\nGONE\tlast\nend GONE\n"; }))
      << all.out();
  for (const char* n : {"oq_td_pipe-GONE-R", "oq_td_pipe-GONE-R.reply", "oq_td_pipe-GONE-R.lock",
                        "oq_td_pipe-GONE-H.lock"})
    EXPECT_FALSE(fs::exists(node(n))) << n;
  EXPECT_EQ(run({"list"}).out, "");

  // Registered again, it starts whole: nothing of the old channel answers.
  auto again = run({"register", "GONE"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  ASSERT_EQ(run({"host", "GONE", "fresh"}).status, 0);
  EXPECT_EQ(get("GONE"), "fresh\n");
  EXPECT_TRUE(s.alive());
}

// Descriptors that run out under a running server (its limit lowered from outside)
// refuse the connections that need one, said once per end, without spinning; what is
// connected goes on, a plain writer's line is not lost, and once descriptors are back
// every end serves again.
TEST_F(Limits, ConnectionsShortOfDescriptorsAreRefusedAndTheChannelServesAgain) {
#ifdef OQ_TEST_UBSAN
  GTEST_SKIP() << "UndefinedBehaviorSanitizer checks a pointer by writing it into a pipe of its own, which a "
                  "server without any free descriptor cannot make: it then takes every object for a bad one";
#endif
  relay_server s(box);
  ASSERT_TRUE(s.wait_started()) << s.err();
  for (const char* n : {"FDA", "FDB"}) open_channel(s, n);
  ASSERT_EQ(run({"host", "FDA", "a1"}).status, 0);
  EXPECT_EQ(get("FDA"), "a1\n");
  process watcher(client_command({"watch", "FDA", "FDB"}), box.env());
  ASSERT_TRUE(watcher.wait_for_out([](const std::string& o) {
    return o.find("FDA\ta1\n") != std::string::npos && o.find("FDB") != std::string::npos;
  })) << watcher.out() << watcher.err();

  rlimit before{};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  // Below what the server holds: no new descriptor for anything. Only the soft limit,
  // which the server raises only at its start.
  rlimit low{8, before.rlim_max};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  // A get needs the reply FIFO: it is refused (here: not served within its time-out).
  auto refused = run({"get", "--timeout", "3", "FDB"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  ASSERT_TRUE(s.wait_for_err("[FDB] receiver end: connectpipe oq_td_pipe-FDB-R: open ")) << s.err();
  EXPECT_NE(s.err().find("Too many open files"), std::string::npos) << s.err();
  // A plain writer needs nothing more: its line reaches the channel and its watcher.
  int writer = take_connection(node("oq_td_pipe-FDA-H"));
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "a2\n", 3), 3);
  ::close(writer);
  EXPECT_TRUE(watcher.wait_for_out([](const std::string& o) { return o.find("FDA\ta2\n") != std::string::npos; }))
      << watcher.out() << watcher.err();
  // Tried again and again meanwhile, but said once for each end.
  auto refused_again = run({"get", "--timeout", "2", "FDB"});
  EXPECT_EQ(refused_again.status, 1);
  EXPECT_EQ(occurrences(s.err(), "[FDB] receiver end: "), 1u) << s.err();
  EXPECT_EQ(s.err().find("end stopped"), std::string::npos) << s.err();
  EXPECT_TRUE(s.alive());

  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  // Served again: both channels, a new registration and a new watcher.
  EXPECT_EQ(get("FDB"), "\n");
  EXPECT_EQ(get("FDA"), "a2\n");
  EXPECT_TRUE(s.wait_for_err("[FDB] receiver end serves again")) << s.err();
  open_channel(s, "FDC");
  ASSERT_EQ(run({"host", "FDC", "c1"}).status, 0);
  EXPECT_EQ(get("FDC"), "c1\n");
  ASSERT_EQ(run({"host", "FDB", "b1"}).status, 0);
  EXPECT_TRUE(watcher.wait_for_out([](const std::string& o) { return o.find("FDB\tb1\n") != std::string::npos; }))
      << watcher.out() << watcher.err();
  process later(client_command({"watch", "FDC"}), box.env());
  EXPECT_TRUE(later.wait_for_out([](const std::string& o) { return o.find("c1") != std::string::npos; }))
      << later.out() << later.err();
  EXPECT_EQ(s.err().find("end stopped"), std::string::npos) << s.err();
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A user id of this test's own: the user's process limit counts all of that user's
// tasks on the machine, so none of another user's count against it.
unsigned test_uid() { return 60000 + static_cast<unsigned>(::getpid()) % 5000; }

// The user's process limit binds every user but root: the server runs as a user of its
// own, under a limit of 40 tasks. Registrations beyond its budget are refused with the
// reason, and everything that runs is served.
TEST_F(Limits, ChannelsBeyondTheThreadLimitAreRefusedAndTheRestServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as another user";
  if (!have_program("setpriv") || !have_program("prlimit")) GTEST_SKIP() << "needs setpriv and prlimit (util-linux)";
  const std::string uid = std::to_string(test_uid());
  for (const auto& entry : fs::recursive_directory_iterator(box.home()))
    ASSERT_EQ(::chown(entry.path().c_str(), test_uid(), test_uid()), 0) << entry.path();
  ASSERT_EQ(::chown(box.home().c_str(), test_uid(), test_uid()), 0);
  relay_server s(box, false,
                 {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "prlimit", "--nproc=40:40", "--"});
  ASSERT_TRUE(s.wait_started()) << s.err();
  // 40 tasks: 8 kept for the process, 2 for each channel, so 16 channels.
  const auto [started, refused, late] = register_until_refused(box, "THR", 20, [](auto& name, auto& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the server did not start channel " + name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("limit of 40 threads"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ulimit -u"), std::string::npos) << r.err;
  });
  EXPECT_FALSE(late) << "a channel started after one was refused";
  EXPECT_EQ(started.size(), 16u);
  EXPECT_EQ(refused, 4);
  auto gone = run({"get", "THR19"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("is not registered"), std::string::npos) << gone.err;
  for (const auto& name : started) {
    ASSERT_EQ(run({"host", name, "v-" + name}).status, 0) << name;
    EXPECT_EQ(get(name), "v-" + name + "\n");
  }
  // A watcher needs threads too: refused with the reason.
  auto w = run({"watch", started.front()});
  EXPECT_EQ(w.status, 1) << w.out;
  EXPECT_NE(w.err.find("the server refused the watch"), std::string::npos) << w.err;
  EXPECT_NE(w.err.find("limit of 40 threads"), std::string::npos) << w.err;
  EXPECT_EQ(s.err().find("end stopped"), std::string::npos) << s.err();
  EXPECT_EQ(get(started.back()), "v-" + started.back() + "\n");
  EXPECT_TRUE(s.alive());
}

// A pids cgroup of the test's own (cgroup v1's pids hierarchy, or v2 with the pids
// controller); removed with its processes moved back out.
class pids_group {
 public:
  pids_group() {
    static int made = 0;
    const std::string leaf = "oq-limits-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    std::error_code ec;
    for (const fs::path& parent : {fs::path("/sys/fs/cgroup/pids"), fs::path("/sys/fs/cgroup")}) {
      if (!fs::exists(parent / "cgroup.procs", ec)) continue;
      if (fs::create_directory(parent / leaf, ec) && fs::exists(parent / leaf / "pids.max", ec)) {
        parent_ = parent;
        path_ = parent / leaf;
        return;
      }
      fs::remove(parent / leaf, ec);
    }
  }
  ~pids_group() {
    if (path_.empty()) return;
    std::ifstream procs(path_ / "cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) std::ofstream(parent_ / "cgroup.procs") << pid;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  explicit operator bool() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }
  void set_max(const std::string& max) const { std::ofstream(path_ / "pids.max") << max; }

 private:
  fs::path parent_, path_;
};
constexpr const char* no_group = "no pids cgroup can be made here (needs root and a writable pids hierarchy)";

// A server started in a pids cgroup keeps its thread budget within the group's bound,
// and says which bound to raise.
TEST_F(Limits, TheThreadBudgetKeepsWithinTheServersCgroup) {
  pids_group group;
  if (!group) GTEST_SKIP() << no_group;
  group.set_max("30");
  const std::string procs = (group.path() / "cgroup.procs").string();
  relay_server s(box, false, {"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", procs});
  ASSERT_TRUE(s.wait_started()) << s.err();
  // 30 tasks: 8 kept for the process, 2 for each channel, so 11 channels.
  const auto [started, refused, late] = register_until_refused(box, "CG", 14, [](auto& name, auto& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the server did not start channel " + name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("limit of 30 threads"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TasksMax="), std::string::npos) << r.err;
  });
  EXPECT_FALSE(late) << "a channel started after one was refused";
  EXPECT_EQ(started.size(), 11u);
  EXPECT_EQ(refused, 3);
  for (const auto& name : started) {
    ASSERT_EQ(run({"host", name, "v-" + name}).status, 0) << name;
    EXPECT_EQ(get(name), "v-" + name + "\n");
  }
  EXPECT_EQ(s.err().find("end stopped"), std::string::npos) << s.err();
  // The budget refused them, before the group could fail a thread.
  EXPECT_EQ(s.err().find("cannot start"), std::string::npos) << s.err();
}

// A pids cgroup caps the server's tasks below what its budget allows: a channel whose
// thread cannot start is refused and released whole, and starts once tasks are free.
TEST_F(Limits, AChannelWhoseThreadCannotStartIsRefusedWhole) {
  pids_group group;
  if (!group) GTEST_SKIP() << no_group;
  relay_server s(box);
  ASSERT_TRUE(s.wait_started()) << s.err();
  open_channel(s, "PID1");
  ASSERT_EQ(run({"host", "PID1", "one"}).status, 0);
  std::ofstream(group.path() / "cgroup.procs") << s.pid();
  const auto tasks = [&] {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(s.pid()) + "/task"); it != fs::directory_iterator();
         ++it)
      ++n;
    return n;
  };
  // Room for the channel's own thread, not for its receiver's.
  group.set_max(std::to_string(tasks() + 1));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = run({"register", "PID2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the server did not start channel PID2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("thread"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Resource temporarily unavailable"), std::string::npos) << r.err;
    // Nothing of it stays: not listed, not served, no node.
    EXPECT_FALSE(fs::exists(node("oq_td_pipe-PID2-H"))) << attempt;
    EXPECT_FALSE(fs::exists(node("oq_td_pipe-PID2-R.lock"))) << attempt;
    auto gone = run({"get", "PID2"});
    EXPECT_NE(gone.err.find("is not registered"), std::string::npos) << gone.err;
  }
  EXPECT_EQ(get("PID1"), "one\n");
  group.set_max("max");
  open_channel(s, "PID2");
  ASSERT_EQ(run({"host", "PID2", "two"}).status, 0);
  EXPECT_EQ(get("PID2"), "two\n");
  EXPECT_EQ(get("PID1"), "one\n");
  EXPECT_TRUE(s.alive());
}

// 1024 watchers at once; the next is refused with the reason; all of them are told of
// a change; one that goes makes room for a new one.
TEST_F(Limits, TheWatcherCapRefusesOneMoreAndLetsANewOneInWhenOneGoes) {
  constexpr std::size_t cap = 1024;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t want = 8192;
  if (files.rlim_max < want && ::geteuid() != 0)
    GTEST_SKIP() << "needs an open-file limit of " << want << " (or root, to raise it)";
  rlimit raised{want, std::max(files.rlim_max, want)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct restore {
    rlimit files;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &files); }
  } restore_files{files};
  // 4 descriptors a watcher in the server.
  relay_server s(box, false, {"prlimit", "--nofile=16384:16384", "--"});
  ASSERT_TRUE(s.wait_started()) << s.err();
  open_channel(s, "CAP");
  // The library finds the pipe directory under HOME.
  ::setenv("HOME", box.home().c_str(), 1);
  const char* names[] = {"CAP"};
  std::vector<oq_conn*> watchers;
  struct close_all {
    std::vector<oq_conn*>& w;
    ~close_all() {
      for (auto* c : w) oq_close(c);
    }
  } closer{watchers};
  oq_error err{};
  while (watchers.size() < cap) {
    oq_conn* c = nullptr;
    ASSERT_EQ(oq_watch_open(names, 1, 60000, &c, &err), OQ_OK) << watchers.size() << ": " << err.message;
    watchers.push_back(c);
  }
  oq_conn* extra = nullptr;
  EXPECT_EQ(oq_watch_open(names, 1, 60000, &extra, &err), OQ_ERR_REFUSED) << err.message;
  EXPECT_NE(std::string(err.message).find("at most 1024 watchers"), std::string::npos) << err.message;
  if (extra) oq_close(extra);

  ASSERT_EQ(run({"host", "CAP", "changed"}).status, 0);
  char name[64], line[256];
  // Each is told of the start, then of the change.
  std::size_t told = 0;
  for (auto* c : watchers) {
    oq_event ev{};
    int rc;
    do rc = oq_watch_next(c, 60000, &ev, name, sizeof name, line, sizeof line);
    while (rc == OQ_OK && ev.kind != OQ_EVENT_DATA);
    if (rc == OQ_OK && std::string(line) == "changed") ++told;
  }
  EXPECT_EQ(told, cap);

  oq_close(watchers.back());
  watchers.pop_back();
  // The server lets the watcher go once it sees the end of its connection.
  oq_conn* next = nullptr;
  int rc = OQ_ERR_REFUSED;
  for (auto deadline = clock::now() + patience; rc == OQ_ERR_REFUSED && clock::now() < deadline;) {
    rc = oq_watch_open(names, 1, 60000, &next, &err);
    if (rc == OQ_ERR_REFUSED) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(rc, OQ_OK) << err.message;
  watchers.push_back(next);
  oq_event ev{};
  ASSERT_EQ(oq_watch_next(next, 60000, &ev, name, sizeof name, line, sizeof line), OQ_OK) << oq_conn_error(next);
  EXPECT_EQ(ev.kind, OQ_EVENT_DATA);
  EXPECT_EQ(std::string(line), "changed");
  EXPECT_TRUE(s.alive());
}

}  // namespace
}  // namespace oq::test
