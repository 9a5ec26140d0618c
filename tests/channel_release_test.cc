// SPDX-License-Identifier: MIT
// A channel whose one end fails for good is released whole, on this platform's own
// transport with real pipes: the other end, waiting for a client or for a connected
// client's line, is stopped at once; its client sees the connection end, the pipes go,
// a client of the name is told that no such pipe exists, and registering the name again
// starts it. The server runs in this process (its registration listener over the
// platform's transport), so that an end can be made to fail: the end chosen fails
// where it waits, when the test says so, with an error that no retry can mend.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "relay/console.h"
#include "relay/oq_td_pipe.h"
#include "relay/supervisor.h"
#include "transport/client.h"
#include "transport/framing.h"
#include "transport/transport.h"

#ifndef _WIN32
#include <cerrno>
#endif

namespace oq::test {
namespace {

using namespace std::chrono_literals;
using transport::clock;
using transport::line_fields;
using transport::pipe;
using transport::pipe_error;
using transport::pipe_handle;

// For waits that must end: generous, a slow machine only makes them take longer.
constexpr auto patience = 30s;

#ifdef _WIN32
constexpr int fatal_code = 5;  // ERROR_ACCESS_DENIED
#else
constexpr int fatal_code = EACCES;
#endif

// The platform's transport, with one pipe that can be made to fail. Every call goes to
// the platform's transport, save the blocking calls of the doomed pipe: those wait here
// until fail() and then throw a non-transient pipe_error (or end as stopped). It also
// tells which pipes have a call waiting, so a test acts once the end it means waits.
class failing_transport final : public transport::transport {
 public:
  explicit failing_transport(transport& real) : real_(real) {}

  // The pipe `name` of the next channel, made from now on, waits for fail().
  void doom(const std::string& name) {
    std::lock_guard lock(m_);
    doomed_name_ = name;
    failed_ = false;
  }
  void fail() {
    std::lock_guard lock(m_);
    failed_ = true;
    cv_.notify_all();
  }
  // Waits until a connectpipe or readpipe on the pipe `name` waits.
  bool wait_waiting(const std::string& name) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, patience, [&] { return waiting_[name] > 0; });
  }

  pipe_handle createpipe(const std::string& name) override {
    auto p = real_.createpipe(name);
    std::lock_guard lock(m_);
    names_[p.get()] = name;
    if (name == doomed_name_) {
      doomed_ = p.get();
      doomed_name_.clear();
    }
    return p;
  }
  void connectpipe(pipe& p) override {
    auto counted = waiting(p);
    if (doomed_wait(p, "connectpipe")) return;
    real_.connectpipe(p);
  }
  std::optional<line_fields> readpipe(pipe& p) override {
    auto counted = waiting(p);
    if (doomed_wait(p, "readpipe")) return std::nullopt;
    return real_.readpipe(p);
  }
  void disconnectpipe(pipe& p) override { real_.disconnectpipe(p); }
  void closepipe(pipe& p) override {
    {
      std::lock_guard lock(m_);
      names_.erase(&p);
      if (doomed_ == &p) doomed_ = nullptr;
      stopped_.erase(&p);
    }
    real_.closepipe(p);
  }
  bool writepipe(pipe& p, const oq::transport::data_to_write& data) override { return real_.writepipe(p, data); }
  void stoppipe(pipe& p) noexcept override {
    {
      std::lock_guard lock(m_);
      stopped_.insert(&p);
      cv_.notify_all();
    }
    real_.stoppipe(p);
  }
  bool stops() const override { return real_.stops(); }

  pipe_handle createsharedpipe(const std::string& name) override { return real_.createsharedpipe(name); }
  pipe_handle acceptpipe(pipe& p) override { return real_.acceptpipe(p); }
  void cancelpipe(pipe& c) noexcept override { real_.cancelpipe(c); }
  bool trywrites() const override { return real_.trywrites(); }
  bool trywritepipe(pipe& c, std::string_view framed) override { return real_.trywritepipe(c, framed); }
  bool writeline(pipe& c, std::string_view head, const line_fields& fields) override {
    return real_.writeline(c, head, fields);
  }
  bool waitwritable(pipe& c) override { return real_.waitwritable(c); }
  oq::transport::resource_limits limits() override { return real_.limits(); }
  std::size_t descriptors_per_pipe() const override { return real_.descriptors_per_pipe(); }
  std::size_t descriptors_per_connection() const override { return real_.descriptors_per_connection(); }
  std::optional<std::string> unavailable() override { return real_.unavailable(); }

 private:
  // Counts a waiting call on a pipe for as long as it lives.
  class counted_wait {
   public:
    counted_wait(failing_transport& t, std::string name) : t_(t), name_(std::move(name)) {
      std::lock_guard lock(t_.m_);
      ++t_.waiting_[name_];
      t_.cv_.notify_all();
    }
    ~counted_wait() {
      std::lock_guard lock(t_.m_);
      --t_.waiting_[name_];
    }
    counted_wait(const counted_wait&) = delete;
    counted_wait& operator=(const counted_wait&) = delete;

   private:
    failing_transport& t_;
    std::string name_;
  };
  counted_wait waiting(pipe& p) {
    std::string name;
    {
      std::lock_guard lock(m_);
      if (auto it = names_.find(&p); it != names_.end()) name = it->second;
    }
    return {*this, std::move(name)};
  }
  // False for any pipe but the doomed one; for that one it waits, then throws.
  bool doomed_wait(pipe& p, const char* op) {
    std::unique_lock lock(m_);
    if (doomed_ != &p) return false;
    cv_.wait(lock, [&] { return failed_ || stopped_.count(&p); });
    const std::string name = names_[&p];
    if (stopped_.count(&p)) throw pipe_error(fatal_code, std::string(op) + " " + name + ": the pipe was stopped");
    throw pipe_error(fatal_code, std::string(op) + " " + name + ": injected failure");
  }

  transport& real_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<const pipe*, std::string> names_;
  std::map<std::string, int> waiting_;
  std::set<const pipe*> stopped_;
  std::string doomed_name_;
  const pipe* doomed_ = nullptr;
  bool failed_ = false;
};

failing_transport& the_transport() {
  static auto* t = new failing_transport(transport::platform_transport());  // outlives the server's tasks
  return *t;
}

console& the_console() {
  static auto* c = new console;  // the server's tasks write to it until the process ends
  return *c;
}

// One name space may be shared with other test programs (one Wine prefix).
std::string unique_name(const std::string& hint) {
  static const std::string run = std::to_string(std::random_device{}() % 100000);
  static std::atomic<int> n{0};
  return "rel" + run + hint + std::to_string(++n);
}

std::string read_line(transport::client_stream& c) {
  const auto deadline = clock::now() + patience;
  std::string line;
  char ch;
  while (line.empty() || line.back() != '\n') {
    if (c.read_some(&ch, 1, deadline) != 1) break;
    line += ch;
  }
  return line;
}

std::unique_ptr<transport::client_stream> connect(const std::string& pipe_name) {
  return transport::connect_client(pipe_name, patience);
}

std::string register_name(const std::string& name) {
  auto c = connect(relay::init_pipename);
  if (!c->write_all(name + "\r\n")) return "(not sent)";
  return read_line(*c);
}

// Whether the platform lists the pipe; where it cannot list its pipes (Wine), whether a
// client of it is told anything but that it does not exist.
bool present(const std::string& pipe_name) {
  try {
    auto pipes = transport::list_pipes();
    return std::find(pipes.begin(), pipes.end(), pipe_name) != pipes.end();
  } catch (const pipe_error&) {
  }
  try {
    connect(pipe_name);
  } catch (const transport::connect_error& e) {
    return !e.not_found();
  }
  return true;
}

class ChannelRelease : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    the_console();
    std::thread([] { relay::create_init_pipe(the_transport()); }).detach();
    server_started = the_console().wait_for("OrbiquillRelayServer started.");
  }
  void SetUp() override { ASSERT_TRUE(server_started) << "the registration listener did not start:\n" << con.err(); }

  static inline bool server_started = false;
  failing_transport& t = the_transport();
  console& con = the_console();
};

struct release_case {
  const char* failing;  // "H" or "R"
  bool client_on_other;  // a client is connected to the other end, which waits for its line
};

TEST_F(ChannelRelease, AnEndThatFailsForGoodStopsItsWaitingOtherEnd) {
  const release_case cases[] = {{"H", false}, {"H", true}, {"R", false}, {"R", true}};
  for (const auto& c : cases) {
    const std::string name = unique_name(c.failing);
    SCOPED_TRACE(std::string("failing end ") + c.failing + (c.client_on_other ? ", a client on the other" : ""));
    const std::string prefix = relay::oq_td_pipe::tradingdata_pipe_prefix;
    const std::string failing = prefix + name + "-" + c.failing;
    const std::string other = prefix + name + (c.failing == std::string("H") ? "-R" : "-H");

    t.doom(failing);
    ASSERT_EQ(register_name(name), "started\r\n");
    std::unique_ptr<transport::client_stream> client;
    if (c.client_on_other) {
      client = connect(other);
      // The receiver hands its first client the data unasked: nothing yet.
      if (other.back() == 'R') {
        ASSERT_EQ(read_line(*client), "\r\n");
      }
    }
    ASSERT_TRUE(t.wait_waiting(failing));
    ASSERT_TRUE(t.wait_waiting(other));

    t.fail();
    const std::string end = c.failing == std::string("H") ? "host" : "receiver";
    ASSERT_TRUE(con.wait_for("[" + name + "] host closed")) << con.err();
    ASSERT_TRUE(con.wait_for("[" + name + "] receiver closed")) << con.err();
    EXPECT_EQ(con.count_err("[" + name + "] " + end + " end stopped: "), 1) << con.err();
    EXPECT_EQ(con.count_err("[" + name + "] " + end + " end stopped: connectpipe " + failing +
                            ": injected failure; the channel is released whole (register it again to start it)"),
              1)
        << con.err();
    const std::string other_end = end == "host" ? "receiver" : "host";
    EXPECT_EQ(con.count_err("[" + name + "] " + other_end + " end stopped"), 0) << con.err();
    if (client) {
      char ch;
      EXPECT_EQ(client->read_some(&ch, 1, clock::now() + patience), 0) << "the server still holds the connection";
      client.reset();
    }
    EXPECT_FALSE(relay::oq_td_pipe::is_running(name + "-H"));
    EXPECT_FALSE(relay::oq_td_pipe::is_running(name + "-R"));
    EXPECT_FALSE(present(failing));
    EXPECT_FALSE(present(other));
    // What a client of the name hears: no such pipe, at once, while the server runs.
    try {
      connect(prefix + name + "-R");
      ADD_FAILURE() << "the receiver pipe still takes clients";
    } catch (const transport::connect_error& e) {
      EXPECT_TRUE(e.not_found()) << e.what();
      EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    }

    // Registered again, it starts whole and serves.
    ASSERT_EQ(register_name(name), "started\r\n");
    {
      auto host = connect(prefix + name + "-H");
      ASSERT_TRUE(host->write_all("fresh\r\n"));
      EXPECT_TRUE(host->finish(clock::now() + patience));
    }
    ASSERT_TRUE(con.wait_for("[" + name + "] signal received")) << con.err();
    auto receiver = connect(prefix + name + "-R");
    EXPECT_EQ(read_line(*receiver), "fresh\r\n");
    ASSERT_TRUE(receiver->write_all("get\r\n"));
    EXPECT_EQ(read_line(*receiver), "fresh\r\n");
  }
}

}  // namespace
}  // namespace oq::test

int main(int argc, char** argv) {
#ifndef _WIN32
  // The FIFO directory follows $HOME, fixed at its first use: a directory of this run.
  std::string home = (std::filesystem::temp_directory_path() / "oq-release-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("WINEPREFIX");
  std::filesystem::create_directories(home + "/.wine/dosdevices/pipe");
#endif
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // The server's tasks still run: the process ends without waiting for them.
#ifndef _WIN32
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
#endif
  std::fflush(nullptr);
  std::_Exit(rc);
}
