// SPDX-License-Identifier: MIT
// orbiquill-bridge: passes relay channels of this machine through an MQTT broker.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/local_relay.h"
#include "bridge/options.h"
#include "bridge/payload.h"
#include "relay/console.h"
#include "transport/client.h"
#include "transport/framing.h"
#include "transport/process.h"

namespace oq::bridge {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using relay::print_event;
using relay::report_error;
using transport::printable;

constexpr auto first_pause = 250ms;
constexpr auto longest_pause = 5s;
constexpr int keepalive_seconds = 20;

milliseconds grow(milliseconds pause) { return std::min<milliseconds>(pause * 2, longest_pause); }

std::string seconds_text(milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", d.count() / 1000.0);
  return buf;
}

// "[NAME] ", the way the server's console names a channel. (Built by appending: GCC 12
// warns falsely about "[" + std::string&&.)
std::string tag(const std::string& name) {
  std::string t = "[";
  t += printable(name);
  t += "] ";
  return t;
}

// One kind of trouble, reported when it starts or changes, not at every retry.
class fault {
 public:
  void report(const std::string& what) {
    if (what == last_) return;
    last_ = what;
    report_error(what);
  }
  void clear() { last_.clear(); }

 private:
  std::string last_;
};

class bridge;

// Asks one local channel for its data every interval and publishes what changed.
class publisher {
 public:
  publisher(bridge& b, std::string name, std::string topic) : b_(b), name_(std::move(name)), topic_(std::move(topic)) {}
  void start() { thread_ = std::thread([this] { run(); }); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& name() const { return name_; }

 private:
  void run();
  bridge& b_;
  std::string name_, topic_;
  std::thread thread_;
};

// Keeps one local channel at what the broker holds for it.
class subscriber {
 public:
  subscriber(bridge& b, const local_relay& relay, std::string name)
      : b_(b), name_(std::move(name)), host_(relay, name_) {}
  void start() { thread_ = std::thread([this] { run(); }); }
  // Called on the MQTT thread: hands the payload over, never waits for the pipe. A
  // newer payload replaces one not yet sent: only the latest matters.
  void offer(std::string payload) {
    {
      std::lock_guard lock(m_);
      pending_ = std::move(payload);
    }
    cv_.notify_one();
  }
  void wake() { cv_.notify_one(); }
  // Waits until no line is half written, and keeps it so.
  void freeze() { send_m_.lock(); }
  const std::string& name() const { return name_; }

 private:
  void run();
  bridge& b_;
  std::string name_;
  local_relay::host host_;
  std::mutex m_, send_m_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  std::thread thread_;
};

class bridge {
 public:
  explicit bridge(options o) : o_(std::move(o)), relay_(o_.timeout) {}
  // Reached only when the set-up fails (run() ends the process otherwise).
  ~bridge() {
    if (mosq_) mosquitto_destroy(mosq_);
  }
  bridge(const bridge&) = delete;
  bridge& operator=(const bridge&) = delete;

  int run();

  const options& opts() const { return o_; }
  bool stopping() const { return stopping_; }
  // Sleeps for `d` or until the bridge stops; false when it stops.
  bool pause(milliseconds d) {
    std::unique_lock lock(m_);
    return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
  }
  bool pause_until(steady::time_point t) {
    std::unique_lock lock(m_);
    return !cv_.wait_until(lock, t, [this] { return stopping_.load(); });
  }
  // The count of sessions so far: a publisher that published in an earlier session
  // publishes again, since a broker that restarted may have lost what it held.
  std::uint64_t session() const { return session_; }
  bool connected() const { return connected_; }

  // Publishes retained; true when the library took the message.
  bool publish(const std::string& name, const std::string& topic, const std::string& payload);
  const local_relay& relay() const { return relay_; }

 private:
  static void on_connect(mosquitto*, void* self, int rc) { static_cast<bridge*>(self)->connected(rc); }
  static void on_disconnect(mosquitto*, void* self, int rc) { static_cast<bridge*>(self)->disconnected(rc); }
  static void on_publish(mosquitto*, void* self, int mid) { static_cast<bridge*>(self)->published(mid); }
  static void on_message(mosquitto*, void* self, const mosquitto_message* msg) {
    static_cast<bridge*>(self)->message(msg);
  }
  static void on_log(mosquitto*, void* self, int level, const char* text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) static_cast<bridge*>(self)->logged(text);
  }
  void connected(int rc);
  void disconnected(int rc);
  void published(int mid);
  void message(const mosquitto_message* msg);
  void logged(const char* text) {
    std::lock_guard lock(m_);
    library_error_ = text;
  }
  std::string take_library_error() {
    std::lock_guard lock(m_);
    return std::exchange(library_error_, std::string());
  }
  void setup();
  void mqtt_thread();

  options o_;
  local_relay relay_;
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> stopping_{false}, connected_{false};
  std::atomic<std::uint64_t> session_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::string library_error_, refusal_;
  // Message ids of publishes that the broker has not acknowledged yet.
  std::mutex mids_m_;
  std::map<int, std::string> mids_;
  std::set<int> early_mids_;  // acknowledged before their publish call had returned
  std::vector<std::unique_ptr<publisher>> publishers_;
  std::vector<std::unique_ptr<subscriber>> subscribers_;
  std::map<std::string, subscriber*> by_topic_;
};

void publisher::run() {
  std::optional<std::string> last;  // published in session `last_session`
  std::uint64_t last_session = 0;
  fault trouble;
  milliseconds pause = first_pause;
  auto next = steady::now();
  while (b_.pause_until(next)) {
    next += b_.opts().interval;
    if (next < steady::now()) next = steady::now() + b_.opts().interval;
    std::string value;
    try {
      value = b_.relay().get(name_);
      trouble.clear();
      pause = first_pause;
    } catch (const local_error& e) {
      trouble.report(tag(name_) + "cannot ask the local channel: " + e.what());
      next = steady::now() + std::max<milliseconds>(pause, b_.opts().interval);
      pause = grow(pause);
      continue;
    }
    // No data yet: an empty retained message would delete the topic's value.
    if (value.empty() || !b_.connected()) continue;
    const auto session = b_.session();
    if (last && *last == value && last_session == session) continue;
    if (b_.publish(name_, topic_, value)) {
      last = std::move(value);
      last_session = session;
    }
  }
}

void subscriber::run() {
  fault trouble;
  milliseconds pause = first_pause;
  std::optional<std::string> sent;  // the last line the channel took
  const milliseconds look = b_.opts().interval;
  for (;;) {
    std::optional<std::string> line;
    {
      std::unique_lock lock(m_);
      // Now and then the connection is looked at: a server that restarted has lost
      // the channel, and is given the last line again.
      cv_.wait_for(lock, look, [this] { return pending_ || b_.stopping(); });
      if (b_.stopping()) return;
      line = std::move(pending_);
      pending_.reset();
    }
    const bool alive = host_.alive();
    if (!line) {
      if (alive || !sent) continue;
      line = sent;
    } else if (alive && sent == line) {
      continue;  // the broker sends the retained value again at each reconnect
    }
    try {
      host_.open();
      {
        std::lock_guard sending(send_m_);
        if (b_.stopping()) return;
        host_.write(*line);
      }
      sent = line;
      trouble.clear();
      pause = first_pause;
      print_event(tag(name_) + "signal relayed");
    } catch (const local_error& e) {
      trouble.report(tag(name_) + "cannot send to the local channel: " + e.what());
      {
        std::lock_guard lock(m_);
        if (!pending_) pending_ = std::move(line);
      }
      if (!b_.pause(pause)) return;
      pause = grow(pause);
    }
  }
}

bool bridge::publish(const std::string& name, const std::string& topic, const std::string& payload) {
  int mid = 0;
  int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), o_.qos,
                             true);
  if (rc != MOSQ_ERR_SUCCESS) {
    // Not connected (any more): the value is published again after the reconnect.
    if (rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST)
      report_error(tag(name) + "cannot publish: " + mosquitto_strerror(rc));
    return false;
  }
  std::lock_guard lock(mids_m_);
  if (early_mids_.erase(mid))
    print_event(tag(name) + "signal published");
  else
    mids_[mid] = name;
  return true;
}

void bridge::published(int mid) {
  std::lock_guard lock(mids_m_);
  auto it = mids_.find(mid);
  if (it == mids_.end()) {
    early_mids_.insert(mid);
    return;
  }
  print_event(tag(it->second) + "signal published");
  mids_.erase(it);
}

void bridge::connected(int rc) {
  if (rc != 0) {
    std::lock_guard lock(m_);
    refusal_ = mosquitto_connack_string(rc);
    return;
  }
  {
    std::lock_guard lock(mids_m_);
    mids_.clear();
    early_mids_.clear();
  }
  ++session_;
  connected_ = true;
  print_event("Connected to the broker " + o_.broker_url);
  for (const auto& [topic, sub] : by_topic_) {
    int r = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), o_.qos);
    if (r != MOSQ_ERR_SUCCESS)
      report_error("cannot subscribe to " + printable(topic) + ": " + mosquitto_strerror(r));
  }
}

void bridge::disconnected(int) { connected_ = false; }

void bridge::message(const mosquitto_message* msg) {
  auto it = by_topic_.find(msg->topic);
  if (it == by_topic_.end()) return;
  if (msg->payloadlen <= 0) return;  // an empty payload deletes a retained value: no line
  std::string payload(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
  if (auto why = payload_fault(payload)) {
    report_error(tag(it->second->name()) + "dropped a message from the broker: " + *why);
    return;
  }
  it->second->offer(std::move(payload));
}

void bridge::setup() {
  mosq_ = mosquitto_new(o_.client_id.empty() ? nullptr : o_.client_id.c_str(), true, this);
  if (!mosq_) throw usage_error{std::string("cannot make an MQTT client: ") + std::strerror(errno)};
  mosquitto_threaded_set(mosq_, true);  // publishes come from other threads than the loop's
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_publish_callback_set(mosq_, on_publish);
  mosquitto_message_callback_set(mosq_, on_message);
  mosquitto_log_callback_set(mosq_, on_log);
  if (!o_.username.empty()) {
    std::string password;
    if (o_.password_file) password = read_password(*o_.password_file);
    int rc = mosquitto_username_pw_set(mosq_, o_.username.c_str(), o_.password_file ? password.c_str() : nullptr);
    std::fill(password.begin(), password.end(), '\0');
    if (rc != MOSQ_ERR_SUCCESS) throw usage_error{std::string("--username: ") + mosquitto_strerror(rc)};
  }
  if (o_.broker.tls) {
    if (o_.cafile.empty()) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    for (const auto& [opt, file] : {std::pair{"--cafile", &o_.cafile}, {"--cert", &o_.cert}, {"--key", &o_.key}}) {
      if (file->empty()) continue;
      if (std::FILE* f = std::fopen(file->c_str(), "rb"))
        std::fclose(f);
      else
        throw usage_error{std::string("cannot read ") + opt + " " + *file + ": " + std::strerror(errno)};
    }
    auto c = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    int rc = mosquitto_tls_set(mosq_, c(o_.cafile), nullptr, c(o_.cert), c(o_.key), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) throw usage_error{std::string("TLS settings: ") + mosquitto_strerror(rc)};
  }
  for (const auto& name : o_.publish)
    publishers_.push_back(std::make_unique<publisher>(*this, name, o_.topic_prefix + name));
  for (const auto& name : o_.subscribe) {
    subscribers_.push_back(std::make_unique<subscriber>(*this, relay_, name));
    by_topic_[o_.topic_prefix + name] = subscribers_.back().get();
  }
}

void bridge::mqtt_thread() {
  milliseconds wait = first_pause;
  fault trouble;
  while (!stopping_) {
    take_library_error();
    {
      std::lock_guard lock(m_);
      refusal_.clear();
    }
    int rc = mosquitto_connect(mosq_, o_.broker.host.c_str(), o_.broker.port, keepalive_seconds);
    int err = errno;
    std::string why;
    if (rc != MOSQ_ERR_SUCCESS) {
      // The TLS handshake may end within the connect: the library's log says why.
      std::string detail = take_library_error();
      if (detail.empty())
        detail = rc == MOSQ_ERR_ERRNO ? transport::errno_text(err) : std::string(mosquitto_strerror(rc));
      why = "cannot connect to the broker " + o_.broker_url + ": " + detail;
    } else {
      const auto began = steady::now();
      const auto before = session_.load();
      do rc = mosquitto_loop(mosq_, 1000, 1);
      while (rc == MOSQ_ERR_SUCCESS && !stopping_);
      err = errno;
      connected_ = false;
      const bool was_connected = session_ != before;
      if (stopping_) break;
      std::string detail = take_library_error();
      std::string refusal;
      {
        std::lock_guard lock(m_);
        refusal = refusal_;
      }
      if (detail.empty())
        detail = rc == MOSQ_ERR_ERRNO ? transport::errno_text(err) : std::string(mosquitto_strerror(rc));
      if (was_connected) {
        print_event("Disconnected from the broker " + o_.broker_url);
        why = "lost the connection to the broker " + o_.broker_url + ": " + detail;
        trouble.clear();
        if (steady::now() - began > longest_pause) wait = first_pause;
      } else if (!refusal.empty()) {
        why = "the broker " + o_.broker_url + " refused the connection: " + refusal;
      } else {
        why = "cannot connect to the broker " + o_.broker_url + ": " + detail;
      }
    }
    trouble.report(why + " (trying again, every " + seconds_text(longest_pause) + " at most)");
    if (!pause(wait)) break;
    wait = grow(wait);
  }
}

int bridge::run() {
  setup();
  std::thread mqtt([this] { mqtt_thread(); });
  for (auto& p : publishers_) p->start();
  for (auto& s : subscribers_) s->start();
  transport::wait_for_stop_request();
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& s : subscribers_) s->wake();
  // A clean end: the broker is told, so it drops the session without fuss.
  const bool was_connected = connected_;
  mosquitto_disconnect(mosq_);
  mqtt.join();
  if (was_connected) print_event("Disconnected from the broker " + o_.broker_url);
  // Threads still waiting for a local pipe are left to the exit; no line is cut.
  for (auto& s : subscribers_) s->freeze();
  std::_Exit(0);
}

}  // namespace
}  // namespace oq::bridge

int main(int argc, char** argv) {
  using namespace oq::bridge;
  oq::transport::catch_stop_requests();
  options o;
  try {
    o = parse_options(oq::transport::utf8_arguments(argc, argv));
    if (o.help) {
      oq::transport::write_console(oq::transport::console_stream::out, usage_text);
      return 0;
    }
    mosquitto_lib_init();
    bridge b(std::move(o));
    return b.run();
  } catch (const usage_error& e) {
    oq::transport::write_console(oq::transport::console_stream::err,
                                 "orbiquill-bridge: " + e.message + "\nTry 'orbiquill-bridge --help'.\n");
    return 2;
  }
}
