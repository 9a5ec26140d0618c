// SPDX-License-Identifier: MIT
// The transport contract, checked on this platform's transport with real pipes: the
// server side through platform_transport(), the client side through connect_client().
// The same cases run on the FIFO transport and, under Wine, on the named-pipe one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include "transport/client.h"
#include "transport/framing.h"
#include "transport/transport.h"

#ifdef _WIN32
#include <windows.h>
constexpr bool on_windows = true;
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
constexpr bool on_windows = false;
#endif

namespace oq::transport {
namespace {

using namespace std::chrono_literals;

// For waits that must end: generous, a slow machine only makes them take longer.
constexpr auto patience = 30s;
// For waits that must not end: how long a call has to show that it keeps waiting.
constexpr auto a_while = 300ms;

constexpr int error_pipe_busy = 231;
constexpr int error_invalid_name = 123;

// One pipe namespace may be shared with other test programs (one Wine prefix).
std::string unique_name(const std::string& hint) {
  static const std::string run = std::to_string(std::random_device{}());
  static std::atomic<int> n{0};
  return "oq_test-" + run + "-" + hint + "-" + std::to_string(++n);
}

bool ready(std::future<void>& f, std::chrono::milliseconds within = patience) {
  return f.wait_for(within) == std::future_status::ready;
}

// What the server wrote, up to and including the first LF.
std::string read_line(client_stream& c) {
  const auto deadline = clock::now() + patience;
  std::string line;
  char ch;
  while (line.empty() || line.back() != '\n') {
    if (c.read_some(&ch, 1, deadline) != 1) break;
    line += ch;
  }
  return line;
}

class Transport : public testing::Test {
 protected:
  transport& t = platform_transport();
  std::string name = unique_name(testing::UnitTest::GetInstance()->current_test_info()->name());
  pipe_handle p;

  void SetUp() override { p = t.createpipe(name); }
  void TearDown() override {
    if (!p) return;
    try {
      t.closepipe(*p);
    } catch (const std::exception&) {
    }
  }

  std::unique_ptr<client_stream> client(std::chrono::milliseconds timeout = patience) {
    return connect_client(name, timeout);
  }
  // connectpipe on a task of its own, for cases that watch it wait.
  std::future<void> accept() {
    return std::async(std::launch::async, [this] { t.connectpipe(*p); });
  }
  // A client that the server has taken.
  std::unique_ptr<client_stream> connected_client() {
    auto connected = accept();
    auto c = client();
    EXPECT_TRUE(ready(connected));
    connected.get();
    return c;
  }
};

TEST_F(Transport, ConnectpipeWaitsForAClient) {
  auto connected = accept();
  EXPECT_FALSE(ready(connected, a_while));
  auto c = client();
  ASSERT_TRUE(ready(connected));
  connected.get();
}

TEST_F(Transport, LinesAreReadInOrderAndAPartialOneIsDropped) {
  auto c = connected_client();
  // Two lines in one write are two reads; the second is not lost.
  ASSERT_TRUE(c->write_all("one\r\ntwo\tx\r\n\xc3\xa9t\xc3\xa9\t\xe2\x82\xac\r\n"));
  EXPECT_EQ(t.readpipe(*p), (line_fields{"one"}));
  EXPECT_EQ(t.readpipe(*p), (line_fields{"two", "x"}));
  EXPECT_EQ(t.readpipe(*p), (line_fields{"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"}));
  // Half a line, then the client closes: no line.
  ASSERT_TRUE(c->write_all("abc"));
  c.reset();
  EXPECT_EQ(t.readpipe(*p), std::nullopt);
}

TEST_F(Transport, AReadLineLeavesNothingOfItBehind) {
  auto c = connected_client();
  ASSERT_TRUE(c->write_all("get\r\n"));
  EXPECT_EQ(t.readpipe(*p), (line_fields{"get"}));
  ASSERT_TRUE(t.writepipe(*p, line_fields{"a", "", "b"}));
  EXPECT_EQ(read_line(*c), "a\t\tb\r\n");
  ASSERT_TRUE(c->write_all("next\r\n"));
  EXPECT_EQ(t.readpipe(*p), (line_fields{"next"}));
  c.reset();
  EXPECT_EQ(t.readpipe(*p), std::nullopt);
}

TEST_F(Transport, WriteToAClientThatHasClosedGivesFalse) {
  auto c = connected_client();
  c.reset();
  EXPECT_EQ(t.readpipe(*p), std::nullopt);
  bool written = true;
  EXPECT_NO_THROW(written = t.writepipe(*p, std::string()));
  EXPECT_FALSE(written);
}

TEST_F(Transport, SecondClientIsServedAfterTheFirstAndNeverGetsItsReply) {
  auto first = connected_client();
  ASSERT_TRUE(t.writepipe(*p, line_fields{"for the first"}));  // never read
  auto second_connects = std::async(std::launch::async, [this] { return client(); });
  EXPECT_EQ(second_connects.wait_for(a_while), std::future_status::timeout);

  ASSERT_TRUE(first->write_all("from the first\r\n"));
  first.reset();
  EXPECT_EQ(t.readpipe(*p), (line_fields{"from the first"}));
  EXPECT_EQ(t.readpipe(*p), std::nullopt);
  t.disconnectpipe(*p);
  t.connectpipe(*p);
  auto second = second_connects.get();
  ASSERT_TRUE(t.writepipe(*p, line_fields{"for the second"}));
  EXPECT_EQ(read_line(*second), "for the second\r\n");
  ASSERT_TRUE(second->write_all("from the second\r\n"));
  EXPECT_EQ(t.readpipe(*p), (line_fields{"from the second"}));
}

TEST_F(Transport, BadLinesRaiseAndThePipeServesTheNextClient) {
  struct bad_case {
    const char* what;
    std::string bytes;
  };
  const bad_case cases[] = {
      {"invalid UTF-8", "\xff\xfe\r\n"},
      {"overlong UTF-8", "ok\xc0\xaf\r\n"},
      {"one byte over the length bound", std::string(max_line_bytes, 'x') + "\r\n"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.what);
    auto c = connected_client();
    // The server stops reading a long line midway, so the write may never complete
    // until the client is let go.
    auto sent = std::async(std::launch::async, [&] { c->write_all(bad.bytes); });
    EXPECT_THROW(t.readpipe(*p), bad_line);
    t.disconnectpipe(*p);
    ASSERT_TRUE(ready(sent));
    c.reset();

    c = connected_client();
    ASSERT_TRUE(c->write_all("ok\r\n"));
    EXPECT_EQ(t.readpipe(*p), (line_fields{"ok"}));
    c.reset();
    EXPECT_EQ(t.readpipe(*p), std::nullopt);
    t.disconnectpipe(*p);
  }
}

TEST_F(Transport, ALineAtTheLengthBoundIsRead) {
  auto c = connected_client();
  // The bound counts every byte before the LF, the CR too.
  const std::string longest = std::string(max_line_bytes - 1, 'x') + "\r\n";
  auto sent = std::async(std::launch::async, [&] { return c->write_all(longest); });
  auto line = t.readpipe(*p);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 1u);
  EXPECT_EQ(line->front().size(), max_line_bytes - 1);
  EXPECT_TRUE(sent.get());
}

TEST_F(Transport, FinishWaitsUntilTheServerHasReadAll) {
  auto c = connected_client();
  ASSERT_TRUE(c->write_all("x\r\n"));
  // Nobody reads: the deadline passes.
  EXPECT_FALSE(c->finish(clock::now() + a_while));
  auto server = std::async(std::launch::async, [this] {
    auto line = t.readpipe(*p);
    t.disconnectpipe(*p);
    return line;
  });
  EXPECT_TRUE(c->finish(clock::now() + patience));
  EXPECT_EQ(server.get(), (line_fields{"x"}));
}

TEST_F(Transport, ClosepipeRemovesThePipe) {
  t.closepipe(*p);
  p.reset();
  EXPECT_THROW(client(a_while), connect_error);
}

// stoppipe, where the transport ends waits with it: the wait on the pipe that blocks
// (for a client; for a line, or for room to write, with a client connected) returns at
// once, and so does every later call; the pipe can then be closed as any, its name is
// free, and its client sees the connection end.
class StoppedPipe : public Transport {
 protected:
  void SetUp() override {
    if (!t.stops()) GTEST_SKIP() << "this transport does not stop a wait";
    Transport::SetUp();
  }
  // A call that blocks until the pipe is stopped.
  template <class F>
  auto stopped_during(F call) {
    auto blocked = std::async(std::launch::async, call);
    EXPECT_EQ(blocked.wait_for(a_while), std::future_status::timeout);
    t.stoppipe(*p);
    EXPECT_EQ(blocked.wait_for(patience), std::future_status::ready);
    return blocked;
  }
  // Every later call ends at once; the pipe closes, and the name serves again.
  void expect_stopped_for_good() {
    EXPECT_THROW(t.connectpipe(*p), pipe_error);
    EXPECT_THROW(t.readpipe(*p), pipe_error);
    EXPECT_FALSE(t.writepipe(*p, line_fields{"late"}));
    t.stoppipe(*p);  // a second stop is harmless
    try {
      t.disconnectpipe(*p);
    } catch (const pipe_error&) {
      // Nothing may be connected any more: the relay reports this and goes on.
    }
    t.closepipe(*p);
    serves_again();
  }
  void serves_again() {
    p = t.createpipe(name);
    auto c = connected_client();
    ASSERT_TRUE(t.writepipe(*p, line_fields{"again"}));
    EXPECT_EQ(read_line(*c), "again\r\n");
  }
};

TEST_F(StoppedPipe, EndsAWaitForAClient) {
  auto connecting = stopped_during([this] { t.connectpipe(*p); });
  EXPECT_THROW(connecting.get(), pipe_error);
  expect_stopped_for_good();
}

TEST_F(StoppedPipe, EndsAReadWithAClientConnectedAndTheClientSeesTheEnd) {
  auto c = connected_client();
  ASSERT_TRUE(c->write_all("half a li"));
  auto reading = stopped_during([this] { return t.readpipe(*p); });
  EXPECT_THROW(reading.get(), pipe_error);
  EXPECT_THROW(t.readpipe(*p), pipe_error);
  EXPECT_FALSE(t.writepipe(*p, line_fields{"late"}));
  t.closepipe(*p);
  char ch;
  EXPECT_EQ(c->read_some(&ch, 1, clock::now() + patience), 0);
  serves_again();
}

TEST_F(StoppedPipe, EndsAWriteThatTheClientDoesNotRead) {
  auto c = connected_client();
  // Far more than any pipe buffer holds.
  auto writing = stopped_during([this] { return t.writepipe(*p, std::string(max_line_bytes - 2, 'x')); });
  EXPECT_FALSE(writing.get());
  expect_stopped_for_good();
}

TEST(TransportNames, NamesThatCouldLeaveThePipeNamespaceAreRefused) {
  std::vector<std::string> names{"a/b", "../up", "/abs", std::string("a\0b", 3)};
  if (on_windows) names.insert(names.end(), {"a\\b", "..\\up", "\\abs"});
  for (const auto& n : names) {
    try {
      platform_transport().createpipe(n);
      ADD_FAILURE() << "created " << n;
    } catch (const pipe_error& e) {
      if (on_windows) {
        EXPECT_EQ(e.code(), error_invalid_name) << n;
      }
    }
    EXPECT_THROW(connect_client(n, 0ms), connect_error) << n;
  }
}

// ---- FIFOs only -------------------------------------------------------------------

#ifndef _WIN32
// The server's steps done by hand, so that a client can die between two of them: the
// server takes the connection of a client that then dies, opens its end of the reply
// FIFO while nobody reads it (so the connection has no reply stream), and only then
// renews the names. The death lets the next client in; it opens the old FIFOs before
// the renewal, and so joins the dead client's connection.
// What a server holds for as long as it runs, without which a client is told at once
// that none does; held here by whoever plays the server (this process may already
// hold it through the transport).
class server_hold {
 public:
  explicit server_hold(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~server_hold() {
    if (fd_ >= 0) ::close(fd_);
  }
  server_hold(const server_hold&) = delete;
  server_hold& operator=(const server_hold&) = delete;

 private:
  int fd_;
};

TEST(FifoClient, ThatJoinedTheConnectionOfAClientThatDiedGetsOneOfItsOwn) {
  const std::string name = unique_name("joined");
  const server_hold as_server(std::string(std::getenv("HOME")) + "/.wine/dosdevices/pipe");
  const std::string path = std::string(std::getenv("HOME")) + "/.wine/dosdevices/pipe/" + name;
  const std::string reply = path + ".reply";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(reply.c_str(), 0600), 0);
  ::close(::open((path + ".lock").c_str(), O_RDONLY | O_CREAT, 0600));
  auto renew = [](const std::string& node) {
    ASSERT_EQ(::mkfifo((node + ".new").c_str(), 0600), 0);
    ASSERT_EQ(::rename((node + ".new").c_str(), node.c_str()), 0);
  };
  // Opening a FIFO for reading waits for a writer; each such open runs on a task of its
  // own, and `writer_for` lets one go if the client never comes.
  auto open_for_reading = [](const std::string& node) {
    return std::async(std::launch::async, [node] { return ::open(node.c_str(), O_RDONLY | O_CLOEXEC); });
  };
  auto writer_for = [](const std::string& node) { ::close(::open(node.c_str(), O_WRONLY | O_NONBLOCK)); };

  // The first client, which dies holding no lock (it would have let go at its death).
  int dead_reply = ::open(reply.c_str(), O_RDONLY | O_NONBLOCK);
  auto taking = open_for_reading(path);
  int dead_requests = ::open(path.c_str(), O_WRONLY);
  int in = taking.get();
  ASSERT_GE(in, 0);
  ::close(dead_requests);
  ::close(dead_reply);
  EXPECT_LT(::open(reply.c_str(), O_WRONLY | O_NONBLOCK), 0) << "nobody reads the reply FIFO";

  auto second = std::async(std::launch::async, [&] { return connect_client(name, patience); });
  // Once it has opened the node, a read there finds a writer: no end of file.
  ::fcntl(in, F_SETFL, O_NONBLOCK);
  char c;
  const auto deadline = clock::now() + patience;
  while (::read(in, &c, 1) == 0 && clock::now() < deadline) std::this_thread::sleep_for(1ms);
  renew(path);
  renew(reply);

  // Served as the server would serve it, on the renewed FIFOs.
  auto taking_again = open_for_reading(path);
  if (taking_again.wait_for(patience) != std::future_status::ready) {
    writer_for(path);
    ADD_FAILURE() << "the client stayed on the dead client's connection";
    ::close(taking_again.get());
    ::close(in);
    return;
  }
  int in2 = taking_again.get();
  int out2 = ::open(reply.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(out2, 0);
  renew(path);
  renew(reply);
  ASSERT_EQ(::write(out2, "hello\r\n", 7), 7);
  auto client = second.get();
  EXPECT_EQ(read_line(*client), "hello\r\n");
  ASSERT_TRUE(client->write_all("get\r\n"));
  char buf[16];
  ::fcntl(in2, F_SETFL, 0);
  EXPECT_EQ(::read(in2, buf, sizeof buf), 5);
  client.reset();
  ::close(in);
  ::close(in2);
  ::close(out2);
  for (const char* suffix : {"", ".reply", ".lock"}) ::unlink((path + suffix).c_str());
}
#endif

// ---- named pipes only ------------------------------------------------------------

class NamedPipe : public Transport {
 protected:
  void SetUp() override {
    if (!on_windows) GTEST_SKIP() << "Windows named pipes only";
    Transport::SetUp();
  }
};

TEST_F(NamedPipe, SecondCreationOfAHeldNameFailsWithPipeBusy) {
  try {
    t.createpipe(name);
    ADD_FAILURE() << "created twice";
  } catch (const pipe_error& e) {
    EXPECT_EQ(e.code(), error_pipe_busy) << e.what();
  }
  // Dropping a handle without closepipe frees the name as well.
  p.reset();
  EXPECT_NO_THROW(p = t.createpipe(name));
}

TEST_F(NamedPipe, NonAsciiNamesWork) {
  const std::string other = unique_name("\xc3\xa9t\xc3\xa9-\xe2\x82\xac");
  auto q = t.createpipe(other);
  auto connected = std::async(std::launch::async, [&] { t.connectpipe(*q); });
  auto c = connect_client(other, patience);
  ASSERT_TRUE(ready(connected));
  ASSERT_TRUE(c->write_all("hi\r\n"));
  EXPECT_EQ(t.readpipe(*q), (line_fields{"hi"}));
  c.reset();
  t.closepipe(*q);
}

TEST_F(NamedPipe, ClientThatComesBeforeConnectpipeIsServed) {
  for (bool after_a_disconnect : {false, true}) {
    SCOPED_TRACE(after_a_disconnect ? "between a disconnect and the next connect" : "before the first connect");
    if (after_a_disconnect) {
      auto earlier = connected_client();
      earlier.reset();
      EXPECT_EQ(t.readpipe(*p), std::nullopt);
      t.disconnectpipe(*p);
    }
    // The client arrives while nobody is in connectpipe, and stays. A new pipe takes
    // it at once; a disconnected one keeps it waiting (busy) until connectpipe.
    auto arriving = std::async(std::launch::async, [this] { return client(); });
    if (after_a_disconnect) {
      EXPECT_EQ(arriving.wait_for(a_while), std::future_status::timeout);
    } else {
      ASSERT_EQ(arriving.wait_for(patience), std::future_status::ready);
    }
    auto connected = accept();
    ASSERT_TRUE(ready(connected));
    connected.get();
    auto c = arriving.get();
    ASSERT_TRUE(c->write_all("here\r\n"));
    EXPECT_EQ(t.readpipe(*p), (line_fields{"here"}));
    ASSERT_TRUE(t.writepipe(*p, line_fields{"answer"}));
    EXPECT_EQ(read_line(*c), "answer\r\n");
    c.reset();
    EXPECT_EQ(t.readpipe(*p), std::nullopt);
    t.disconnectpipe(*p);
  }
}

// The platform reports ERROR_NO_DATA (232) to ConnectNamedPipe for a client that came
// and went before the call. That must not end the pipe's task.
TEST_F(NamedPipe, ClientThatCameAndWentBeforeConnectpipe) {
  // It wrote nothing: connectpipe waits for the next client.
  connect_client(name, patience).reset();
  auto connected = accept();
  EXPECT_FALSE(ready(connected, a_while));
  auto c = client();
  ASSERT_TRUE(ready(connected));
  connected.get();
  ASSERT_TRUE(c->write_all("next\r\n"));
  EXPECT_EQ(t.readpipe(*p), (line_fields{"next"}));
  c.reset();
  EXPECT_EQ(t.readpipe(*p), std::nullopt);
  t.disconnectpipe(*p);
  t.closepipe(*p);

  // It wrote a line: the line is read, then no line.
  p = t.createpipe(name);
  c = client();
  ASSERT_TRUE(c->write_all("early\r\n"));
  c.reset();
  t.connectpipe(*p);
  EXPECT_EQ(t.readpipe(*p), (line_fields{"early"}));
  EXPECT_EQ(t.readpipe(*p), std::nullopt);
}

// A pipe left connected by a task that ended (the listener after a failure) is taken
// up again: disconnect, then connect serves the next client.
TEST_F(NamedPipe, PipeLeftConnectedIsTakenUpAgain) {
  auto stale = connected_client();
  ASSERT_TRUE(stale->write_all("\xff\r\n"));
  EXPECT_THROW(t.readpipe(*p), bad_line);
  // The stale client stays; the name stays held.
  EXPECT_THROW(t.createpipe(name), pipe_error);
  auto waiting = std::async(std::launch::async, [this] { return client(); });
  t.disconnectpipe(*p);
  t.connectpipe(*p);
  auto c = waiting.get();
  ASSERT_TRUE(c->write_all("ACC1\r\n"));
  EXPECT_EQ(t.readpipe(*p), (line_fields{"ACC1"}));
  EXPECT_EQ(read_line(*stale), "");  // the stale client was let go
}


// ---- shared pipes: many clients at once, each on a connection of its own ----------

class SharedPipe : public testing::Test {
 protected:
  transport& t = platform_transport();
  std::string name = unique_name(testing::UnitTest::GetInstance()->current_test_info()->name());
  pipe_handle p;

  void SetUp() override { p = t.createsharedpipe(name); }
  void TearDown() override {
    if (!p) return;
    try {
      t.closepipe(*p);
    } catch (const std::exception&) {
    }
  }
  // A client and the server's end of its connection.
  std::pair<std::unique_ptr<client_stream>, pipe_handle> connection() {
    auto accepted = std::async(std::launch::async, [this] { return t.acceptpipe(*p); });
    auto c = connect_client(name, patience, connect_options{true});
    EXPECT_EQ(accepted.wait_for(patience), std::future_status::ready);
    return {std::move(c), accepted.get()};
  }
};

TEST_F(SharedPipe, ClientsStayConnectedTogetherAndEachGetsItsOwnLines) {
  constexpr int n = 4;
  std::vector<std::pair<std::unique_ptr<client_stream>, pipe_handle>> conns;
  for (int i = 0; i < n; ++i) conns.push_back(connection());
  // Written in one order, answered in another: no connection sees another's lines.
  for (int i = n - 1; i >= 0; --i) ASSERT_TRUE(conns[i].first->write_all("from\t" + std::to_string(i) + "\r\n"));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(t.readpipe(*conns[i].second), (line_fields{"from", std::to_string(i)}));
    ASSERT_TRUE(t.writepipe(*conns[i].second, line_fields{"to", std::to_string(i)}));
  }
  for (int i = n - 1; i >= 0; --i) EXPECT_EQ(read_line(*conns[i].first), "to\t" + std::to_string(i) + "\r\n");
}

TEST_F(SharedPipe, AClientThatDoesNotReadHoldsUpNobodyAndCancelEndsTheWrite) {
  auto [idle, idle_end] = connection();
  // Writes to it block once the pipe's buffer is full, on a task of their own.
  auto stuck = std::async(std::launch::async, [&, &e = idle_end] {
    const line_fields big{std::string(64 * 1024, 'x')};
    for (;;)
      if (!t.writepipe(*e, big)) return;
  });
  EXPECT_EQ(stuck.wait_for(a_while), std::future_status::timeout);
  // Meanwhile another client connects and is served both ways.
  auto [other, other_end] = connection();
  ASSERT_TRUE(t.writepipe(*other_end, line_fields{"hello"}));
  EXPECT_EQ(read_line(*other), "hello\r\n");
  ASSERT_TRUE(other->write_all("back\r\n"));
  EXPECT_EQ(t.readpipe(*other_end), (line_fields{"back"}));
  // The blocked write returns once its connection is cancelled; later calls at once.
  t.cancelpipe(*idle_end);
  EXPECT_EQ(stuck.wait_for(patience), std::future_status::ready);
  EXPECT_FALSE(t.writepipe(*idle_end, line_fields{"late"}));
}

TEST_F(SharedPipe, CancelEndsABlockedReadAndTheClientsHalfLineIsDropped) {
  auto [c, end] = connection();
  auto reading = std::async(std::launch::async, [&, &e = end] { return t.readpipe(*e); });
  EXPECT_EQ(reading.wait_for(a_while), std::future_status::timeout);
  t.cancelpipe(*end);
  ASSERT_EQ(reading.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::nullopt);
  // A client that leaves in the middle of a line: no line, the end.
  auto [c2, end2] = connection();
  ASSERT_TRUE(c2->write_all("watch\tha"));
  c2.reset();
  EXPECT_EQ(t.readpipe(*end2), std::nullopt);
}

TEST_F(SharedPipe, AConnectionOutlivesThePipesNextClients) {
  auto [first, first_end] = connection();
  for (int i = 0; i < 3; ++i) {
    auto [c, e] = connection();
    ASSERT_TRUE(c->write_all("x\r\n"));
    EXPECT_EQ(t.readpipe(*e), (line_fields{"x"}));
  }
  ASSERT_TRUE(first->write_all("still here\r\n"));
  EXPECT_EQ(t.readpipe(*first_end), (line_fields{"still here"}));
  first_end.reset();  // the server drops it: the client reads the end
  char b;
  EXPECT_EQ(first->read_some(&b, 1, clock::now() + patience), 0);
}

TEST_F(SharedPipe, ASecondCreationOfTheNameIsRefusedOnWindows) {
  if (!on_windows) GTEST_SKIP() << "one process holds every FIFO of its directory";
#ifdef _WIN32
  // Wine 8 does not carry out FILE_FLAG_FIRST_PIPE_INSTANCE; there a second server is
  // kept from the watch pipe by the registration pipe, which it never gets.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine does not refuse a second first instance";
#endif
  EXPECT_THROW(t.createsharedpipe(name), pipe_error);
  EXPECT_THROW(t.createpipe(name), pipe_error);
}

}  // namespace
}  // namespace oq::transport

int main(int argc, char** argv) {
#ifndef _WIN32
  // The FIFO directory follows $HOME, fixed at its first use: point it at a directory
  // of this run before any test runs.
  std::string home = (std::filesystem::temp_directory_path() / "oq-transport-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  ::setenv("HOME", home.c_str(), 1);
  std::filesystem::create_directories(home + "/.wine/dosdevices/pipe");
#endif
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#ifndef _WIN32
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
#endif
  return rc;
}
