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
  std::vector<std::string> client_command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{OQ_CLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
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

}  // namespace
}  // namespace oq::test
