// SPDX-License-Identifier: MIT
// orbiquill-bridge: passes relay channels of this machine through an MQTT broker.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/options.h"
#include "bridge/payload.h"
#include "bridge/signing.h"
#include "orbiquill.h"
#include "transport/console.h"
#include "transport/client.h"  // utf8_arguments
#include "transport/framing.h"
#include "transport/process.h"

namespace oq::bridge {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using transport::print_event;
using transport::report_error;
using transport::printable;

constexpr auto first_pause = 250ms;
constexpr auto longest_pause = 5s;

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

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// UTC, to the millisecond: "2026-12-16T18:20:03.114Z".
std::string utc_text(std::int64_t us) {
  const std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(us / 1000 % 1000));
  return out;
}

// The topic level under the prefix that holds presence messages: two levels deep, so
// that no channel's topic (one level, no '/') can be one.
constexpr const char* presence_level = "$presence/";

// User properties of a published line (MQTT v5): the line stays the payload.
constexpr const char* seq_property = "oq-seq";
constexpr const char* time_property = "oq-time";
constexpr const char* sig_property = "oq-sig";
// Set on an encrypted line, so that a follower without --encrypt says what it got
// instead of dropping bytes that are no text.
constexpr const char* enc_property = "oq-enc";
constexpr const char* enc_scheme = "aes-256-gcm-1";

bool has_user_property(const mosquitto_property* props, const char* name) {
  for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
    if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
    char *k = nullptr, *v = nullptr;
    if (!mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &k, &v, false)) continue;
    const bool found = k && std::strcmp(k, name) == 0;
    std::free(k);
    std::free(v);
    if (found) return true;
  }
  return false;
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

// The local server, reached through liborbiquill only.
std::string library_text(int rc, const char* message) {
  return message && *message ? std::string(message) : std::string(oq_strerror(rc));
}

// Waits this long in one library call; the calls are woken by what they wait for, so
// this only bounds how long one call may take.
constexpr int long_wait_ms = 3600 * 1000;

// One watch on the published channels (or on all of them) that publishes each change
// as the local server reports it.
class publisher {
 public:
  explicit publisher(bridge& b) : b_(b) {}
  void start() { thread_ = std::thread([this] { run(); }); }

 private:
  void run();
  // Reads the events of an open watch until it ends; its last failure then.
  std::string follow(oq_conn* watch);
  void event(const oq_event& ev, const std::string& name, const std::string& line);
  bridge& b_;
  std::thread thread_;
  std::map<std::string, fault> absent_;  // named channels that do not run
  std::set<std::string> refused_;        // channels whose name can be no topic
};

// Keeps one local channel at what the broker holds for it.
class subscriber {
 public:
  // A quiet one (the status channel) does not say each line it sends.
  subscriber(bridge& b, std::string name, bool quiet = false) : b_(b), name_(std::move(name)), quiet_(quiet) {}
  void start() {
    thread_ = std::thread([this] { run(); });
    watcher_ = std::thread([this] { watch_hang_up(); });
  }
  // Called on the MQTT thread: hands the payload over, never waits for the pipe. A
  // newer payload replaces one not yet sent: only the latest matters.
  void offer(std::string payload) {
    {
      std::lock_guard lock(m_);
      pending_ = std::move(payload);
    }
    cv_.notify_all();
  }
  void wake() { cv_.notify_all(); }
  // Waits until no line is half written, and keeps it so.
  void freeze() { send_m_.lock(); }
  const std::string& name() const { return name_; }

 private:
  void run();
  void watch_hang_up();
  // Connects to the host pipe, registering the channel when it does not answer.
  // Empty on success, what failed otherwise.
  std::string open();
  bridge& b_;
  std::string name_;
  bool quiet_;
  std::mutex m_, send_m_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  // The host connection is run()'s; while `watched_`, watch_hang_up() reads on it too
  // (one thread may read while another writes), and run() closes it only once the
  // watcher has seen the server end it (`hung_up_`).
  oq_conn* conn_ = nullptr;
  bool watched_ = false, hung_up_ = false;
  std::thread thread_, watcher_;
};

struct published_value {
  std::string latest;
  std::optional<std::string> sent;  // the last that the broker was given, in session `session`
  std::uint64_t session = 0;
  std::uint64_t seq = 0;     // stamped when the line changed: a publish again keeps them
  std::int64_t time_us = 0;
};

// What a subscribing bridge knows of a channel's master and of its last line.
struct channel_state {
  std::uint64_t seq = 0;  // of the last line taken; 0: none yet
  std::int64_t stamp_us = 0;
  bool unchecked_said = false;
  std::string reported;  // the master's state last said on the console
};

// One presence message of a publishing bridge.
struct presence {
  bool online = false;
  std::int64_t since_us = 0;
  std::string client;
  bool all = false;
  bool vanished = false;  // the broker's will: no clean stop
  std::set<std::string> names;
};

class bridge {
 public:
  explicit bridge(options o) : o_(std::move(o)) {}
  // Reached only when the set-up fails (run() ends the process otherwise).
  ~bridge() {
    if (mosq_) mosquitto_destroy(mosq_);
  }
  bridge(const bridge&) = delete;
  bridge& operator=(const bridge&) = delete;

  int run();

  const options& opts() const { return o_; }
  bool stopping() const { return stopping_; }
  int timeout_ms() const {
    return static_cast<int>(std::min<long long>(o_.timeout.count(), std::numeric_limits<int>::max()));
  }
  // Sleeps for `d` or until the bridge stops; false when it stops.
  bool pause(milliseconds d) {
    std::unique_lock lock(m_);
    return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
  }

  // The latest line of a published channel: published retained now when the broker
  // is connected and does not hold it yet, or else at the next connection.
  void offer_value(const std::string& name, const std::string& line);

 private:
  static void on_connect(mosquitto*, void* self, int rc) { static_cast<bridge*>(self)->connected(rc); }
  static void on_disconnect(mosquitto*, void* self, int rc) { static_cast<bridge*>(self)->disconnected(rc); }
  static void on_publish(mosquitto*, void* self, int mid) { static_cast<bridge*>(self)->published(mid); }
  static void on_message(mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property* props) {
    static_cast<bridge*>(self)->message(msg, props);
  }
  static void on_log(mosquitto*, void* self, int level, const char* text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) static_cast<bridge*>(self)->logged(text);
  }
  void connected(int rc);
  void disconnected(int rc);
  void published(int mid);
  void message(const mosquitto_message* msg, const mosquitto_property* props);
  void logged(const char* text) {
    std::lock_guard lock(m_);
    library_error_ = text;
  }
  std::string take_library_error() {
    std::lock_guard lock(m_);
    return std::exchange(library_error_, std::string());
  }
  // Publishes retained; true when the library took the message. Under values_m_.
  bool publish(const std::string& name, const published_value& v);
  subscriber* subscriber_for(const std::string& topic);
  // A presence message: the master of the channels it names is online or offline.
  void presence_message(const std::string& topic, const std::string& payload);
  // Whether a signed line may be relayed; says why not otherwise. Under status_m_.
  // With --encrypt, `payload` becomes the line that it decrypts to.
  bool admit(const std::string& topic, const std::string& name, std::string& payload, const mosquitto_property* props,
             channel_state& st);
  // The master of `name`: "online", "offline" or "unknown", and since when. Under status_m_.
  std::pair<std::string, std::int64_t> master_of(const std::string& name) const;
  // Says presence changes on the console and writes the status line. Under status_m_.
  void status_changed();
  std::string presence_payload(bool online, std::int64_t since_us) const;
  void setup();
  void mqtt_thread();

  options o_;
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> leaving_{false};  // a clean stop: the loop ends with the connection
  std::mutex m_;
  std::condition_variable cv_;
  bool mqtt_ended_ = false;  // under m_
  std::string library_error_, refusal_;
  // What is published, and the broker's session: a value published in an earlier
  // session is published again, since a broker that restarted may have lost it.
  std::mutex values_m_;
  std::map<std::string, published_value> values_;
  // Changed under values_m_ on a connection; read alone too (a library callback must
  // not wait for values_m_ while the library holds its own locks).
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> session_{0};
  // Message ids of publishes that the broker has not acknowledged yet.
  std::mutex mids_m_;
  std::map<int, std::string> mids_;
  std::set<int> early_mids_;  // acknowledged before their publish call had returned
  std::unique_ptr<publisher> publisher_;
  // Subscribers by topic; --subscribe-all adds to them on the MQTT thread.
  std::mutex subs_m_;
  std::vector<std::unique_ptr<subscriber>> subscribers_;
  std::map<std::string, subscriber*> by_topic_;
  std::set<std::string> refused_topics_;
  std::vector<key> keys_;
  std::vector<key> encryption_keys_;  // of keys_, in the same order, with --encrypt
  std::string client_id_, presence_topic_;
  std::uint64_t next_seq_ = 0;  // under values_m_
  int goodbye_mid_ = -1;        // the clean stop's "offline", under mids_m_
  bool goodbye_acked_ = false;
  std::condition_variable goodbye_cv_;
  // Presence and the state of subscribed channels, for the console and the status channel.
  std::mutex status_m_;
  std::map<std::string, presence> presences_;  // by topic
  std::map<std::string, channel_state> channels_;
  bool broker_up_ = false;
  std::int64_t broker_since_us_ = 0;
  std::unique_ptr<subscriber> status_;
};

void publisher::run() {
  const auto& o = b_.opts();
  std::vector<const char*> names;
  if (!o.publish_all)
    for (const auto& n : o.publish) names.push_back(n.c_str());
  const std::string what = o.publish_all ? "every local channel" : "the local channels";
  fault trouble;
  milliseconds wait = first_pause;
  while (!b_.stopping()) {
    oq_conn* watch = nullptr;
    oq_error err{};
    int rc = oq_watch_open(o.publish_all ? nullptr : names.data(), names.size(), b_.timeout_ms(), &watch, &err);
    std::string why;
    if (rc != OQ_OK) {
      why = "cannot watch " + what + ": " + library_text(rc, err.message);
      if (rc == OQ_ERR_NOTFOUND) why += " (the local server is older than the watch pipe: update it)";
    } else {
      const auto began = steady::now();
      trouble.clear();
      print_event("Watching " + what);
      why = follow(watch);
      oq_close(watch);
      if (b_.stopping()) return;
      // A watch that ran for a while ended for a new reason: start the pauses anew.
      if (steady::now() - began > longest_pause) wait = first_pause;
    }
    trouble.report(why + " (trying again, every " + seconds_text(longest_pause) + " at most)");
    if (!b_.pause(wait)) return;
    wait = grow(wait);
  }
}

std::string publisher::follow(oq_conn* watch) {
  std::string name(OQ_MAX_NAME + 1, '\0'), line(4096, '\0');
  for (;;) {
    oq_event ev{};
    int rc = oq_watch_next(watch, long_wait_ms, &ev, name.data(), name.size(), line.data(), line.size());
    if (rc == OQ_ERR_TIMEOUT) continue;
    if (rc == OQ_ERR_BUFFER) {  // the same event comes again with room for it
      name.resize(std::max(name.size(), ev.name_needed));
      line.resize(std::max(line.size(), ev.line_needed));
      continue;
    }
    if (rc != OQ_OK) {
      const std::string text = library_text(rc, oq_conn_error(watch));
      return rc == OQ_ERR_CLOSED ? "the local server ended the watch: " + text
                                 : "lost the watch of the local channels: " + text;
    }
    event(ev, std::string(name.c_str()), ev.kind == OQ_EVENT_DATA ? std::string(line.c_str()) : std::string());
  }
}

void publisher::event(const oq_event& ev, const std::string& name, const std::string& line) {
  const auto& o = b_.opts();
  if (o.publish_all) {
    if (refused_.count(name)) return;
    // Any local name that MQTT takes as one topic level is published.
    const std::string topic = o.topic_prefix + name;
    if (mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS ||
        mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
      refused_.insert(name);
      report_error(tag(name) + "not published: the name cannot be part of an MQTT topic");
      return;
    }
  } else if (ev.kind == OQ_EVENT_END) {
    absent_[name].report(tag(name) + "the local channel does not run (published once it does)");
    return;
  }
  if (ev.kind == OQ_EVENT_END) return;
  absent_[name].clear();
  // START: no data yet, and an empty retained message would delete the topic's value.
  if (ev.kind == OQ_EVENT_DATA && !line.empty()) b_.offer_value(name, line);
}

std::string subscriber::open() {
  oq_error err{};
  oq_conn* c = nullptr;
  // A running channel whose host pipe is free takes the connection at once; one that
  // does not answer soon is taken for not running and registered.
  int rc = oq_host_open(name_.c_str(), std::min(b_.timeout_ms(), 250), &c, &err);
  if (rc != OQ_OK) {
    rc = oq_register(name_.c_str(), b_.timeout_ms(), &err);
    if (rc != OQ_OK) return "cannot register it: " + library_text(rc, err.message);
    rc = oq_host_open(name_.c_str(), b_.timeout_ms(), &c, &err);
    if (rc != OQ_OK) return library_text(rc, err.message);
  }
  {
    std::lock_guard lock(m_);
    conn_ = c;
    watched_ = true;
    hung_up_ = false;
  }
  cv_.notify_all();
  return {};
}

void subscriber::watch_hang_up() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [this] { return watched_ || b_.stopping(); });
    if (b_.stopping()) return;
    oq_conn* c = conn_;
    lock.unlock();
    // The server never writes on a host pipe: the read ends only when it ends the
    // connection (it restarted, say), which is what run() must hear of at once.
    int rc;
    do {
      char byte;
      std::size_t got = 0;
      rc = oq_read(c, &byte, 1, &got, long_wait_ms);
    } while (rc == OQ_OK || rc == OQ_ERR_TIMEOUT);
    lock.lock();
    watched_ = false;
    hung_up_ = true;
    cv_.notify_all();
  }
}

void subscriber::run() {
  fault trouble;
  milliseconds pause = first_pause;
  std::optional<std::string> sent;  // the last line the channel took
  bool broken = false;              // a send failed: wait for the watcher's word
  for (;;) {
    std::optional<std::string> line;
    bool lost = false;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return hung_up_ || (pending_ && !broken) || b_.stopping(); });
      if (b_.stopping()) return;
      line = std::move(pending_);
      pending_.reset();
      lost = std::exchange(hung_up_, false);
    }
    if (lost) {
      // A server that restarted has lost the channel, and is given the last line again.
      oq_close(conn_);
      conn_ = nullptr;
      broken = false;
      if (!line) line = sent;
    }
    if (!line) continue;
    if (conn_ && sent == line) continue;  // the broker sends the retained value again at each reconnect
    std::string why = conn_ ? std::string() : open();
    if (why.empty()) {
      std::lock_guard sending(send_m_);
      if (b_.stopping()) return;
      int rc = oq_send(conn_, line->c_str());
      if (rc != OQ_OK) {
        why = library_text(rc, oq_conn_error(conn_));
        broken = true;  // the watcher sees the end of this connection too, and says so
      }
    }
    if (why.empty()) {
      sent = std::move(line);
      trouble.clear();
      pause = first_pause;
      if (!quiet_) print_event(tag(name_) + "signal relayed");
      continue;
    }
    trouble.report(tag(name_) + "cannot send to the local channel: " + why);
    {
      std::lock_guard lock(m_);
      if (!pending_) pending_ = std::move(line);
    }
    if (!b_.pause(pause)) return;
    pause = grow(pause);
  }
}

void bridge::offer_value(const std::string& name, const std::string& line) {
  std::lock_guard lock(values_m_);
  auto& v = values_[name];
  if (v.latest != line || !v.seq) {
    // The sequence number goes on from the clock's microseconds at the start, so that
    // a master started again still numbers above what its followers last took.
    v.seq = ++next_seq_;
    v.time_us = now_us();
  }
  v.latest = line;
  if (!connected_ || (v.sent == v.latest && v.session == session_)) return;
  if (publish(name, v)) {
    v.sent = v.latest;
    v.session = session_;
  }
}

bool bridge::publish(const std::string& name, const published_value& v) {
  const std::string topic = o_.topic_prefix + name;
  int mid = 0;
  // Encrypted again at each publish, with a fresh nonce: a nonce is never used twice.
  std::string payload = v.latest;
  if (o_.encrypt) {
    auto sealed = encrypt(encryption_keys_.front(), topic, v.seq, v.time_us, v.latest);
    if (!sealed) {
      report_error(tag(name) + "cannot encrypt the line: no random numbers for a nonce");
      return false;
    }
    payload = std::move(*sealed);
  }
  mosquitto_property* props = nullptr;
  const std::string seq = std::to_string(v.seq), time = std::to_string(v.time_us);
  mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, seq_property, seq.c_str());
  mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, time_property, time.c_str());
  // What is sent is signed: a follower checks the signature before it decrypts.
  if (!keys_.empty())
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, sig_property,
                                       signature(keys_.front(), topic, v.seq, v.time_us, payload).c_str());
  if (o_.encrypt) mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, enc_property, enc_scheme);
  int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), o_.qos,
                                true, props);
  mosquitto_property_free_all(&props);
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
  if (mid == goodbye_mid_) {
    goodbye_acked_ = true;
    goodbye_cv_.notify_all();
    return;
  }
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
    // MQTT v5's reason codes, said in the words of the 3.1.1 return codes where one fits.
    const std::map<int, int> older{{MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION, 1}, {MQTT_RC_CLIENTID_NOT_VALID, 2},
                                   {MQTT_RC_SERVER_UNAVAILABLE, 3}, {MQTT_RC_BAD_USERNAME_OR_PASSWORD, 4},
                                   {MQTT_RC_NOT_AUTHORIZED, 5}};
    auto it = older.find(rc);
    std::lock_guard lock(m_);
    refusal_ = it != older.end() ? mosquitto_connack_string(it->second)
               : rc < 128        ? mosquitto_connack_string(rc)
                                 : mosquitto_reason_string(rc);
    return;
  }
  if (!presence_topic_.empty()) {
    const std::string p = presence_payload(true, now_us());
    int r = mosquitto_publish(mosq_, nullptr, presence_topic_.c_str(), static_cast<int>(p.size()), p.data(), 1, true);
    if (r != MOSQ_ERR_SUCCESS) report_error("cannot publish the presence: " + std::string(mosquitto_strerror(r)));
  }
  {
    std::lock_guard lock(mids_m_);
    mids_.clear();
    early_mids_.clear();
  }
  print_event("Connected to the broker " + o_.broker_url);
  {
    // A new session: every value is published again (it finds the latest), and from
    // now on offer_value publishes at once.
    std::lock_guard lock(values_m_);
    ++session_;
    connected_ = true;
    for (auto& [name, v] : values_)
      if (publish(name, v)) {
        v.sent = v.latest;
        v.session = session_;
      }
  }
  std::vector<std::string> filters;
  if (o_.subscribe_all) {
    filters.push_back(subscribe_all_filter(o_.topic_prefix));  // the named topics lie under it
  } else {
    std::lock_guard lock(subs_m_);
    for (const auto& [topic, sub] : by_topic_) filters.push_back(topic);
  }
  if (!filters.empty()) filters.push_back(o_.topic_prefix + presence_level + "+");
  {
    std::lock_guard lock(status_m_);
    broker_up_ = true;
    broker_since_us_ = now_us();
    status_changed();
  }
  for (const auto& topic : filters) {
    int r = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), o_.qos);
    if (r != MOSQ_ERR_SUCCESS)
      report_error("cannot subscribe to " + printable(topic) + ": " + mosquitto_strerror(r));
  }
}

void bridge::disconnected(int) {
  connected_ = false;
  std::lock_guard lock(status_m_);
  if (!broker_up_ && broker_since_us_) return;
  broker_up_ = false;
  broker_since_us_ = now_us();
  status_changed();
}

std::string bridge::presence_payload(bool online, std::int64_t since_us) const {
  std::string p = online ? "online\t" : "offline\t";
  if (since_us) p += utc_text(since_us);
  p += "\t" + client_id_;
  if (o_.publish_all) return p + "\tall";
  p += "\tnamed";
  for (const auto& n : o_.publish) p += "\t" + n;
  return p;
}

std::pair<std::string, std::int64_t> bridge::master_of(const std::string& name) const {
  std::pair<std::string, std::int64_t> best{"unknown", 0};
  for (const auto& [topic, p] : presences_) {
    if (!p.all && !p.names.count(name)) continue;
    if (p.online) {
      if (best.first != "online" || p.since_us > best.second) best = {"online", p.since_us};
    } else if (best.first != "online" && p.since_us >= best.second) {
      best = {"offline", p.since_us};
    }
  }
  return best;
}

void bridge::status_changed() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(subs_m_);
    for (const auto& s : subscribers_) names.push_back(s->name());
  }
  std::sort(names.begin(), names.end());
  std::string line = std::string("broker\t") + (broker_up_ ? "up" : "down") + "\t" + utc_text(broker_since_us_);
  for (const auto& n : names) {
    auto& st = channels_[n];
    const auto [state, since] = master_of(n);
    if (state != st.reported) {
      std::string client;
      bool vanished = false;
      for (const auto& [topic, p] : presences_)
        if ((p.all || p.names.count(n)) && p.online == (state == "online") && p.since_us == since) {
          client = p.client;
          vanished = p.vanished;
        }
      const std::string who = client.empty() ? "" : " (client " + printable(client) + ")";
      // A clean stop is news; a master that vanished is a fault.
      if (state == "online")
        print_event(tag(n) + "the master is online since " + utc_text(since) + who);
      else if (state == "offline" && vanished)
        report_error(tag(n) + "the master vanished at " + utc_text(since) + who + ": the broker lost it");
      else if (state == "offline")
        print_event(tag(n) + "the master is offline since " + utc_text(since) + who);
      st.reported = state;
    }
    line += "\t" + n + "\t" + state + "\t" + (since ? utc_text(since) : "-") + "\t" +
            (st.stamp_us ? utc_text(st.stamp_us) : "-");
  }
  if (status_) status_->offer(line);
}

void bridge::presence_message(const std::string& topic, const std::string& payload) {
  std::vector<std::string> f;
  for (std::size_t at = 0;;) {
    auto tab = payload.find('\t', at);
    f.push_back(payload.substr(at, tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  presence p;
  if (f.size() < 4 || (f[0] != "online" && f[0] != "offline") || (f[3] != "all" && f[3] != "named")) {
    report_error("ignored a presence message on " + printable(topic) + " that is not one");
    return;
  }
  p.online = f[0] == "online";
  p.client = f[2];
  p.all = f[3] == "all";
  p.names.insert(f.begin() + 4, f.end());
  // A will carries no time: it is the broker's news of now.
  std::tm tm{};
  int ms = 0;
  if (!f[1].empty() && std::sscanf(f[1].c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                   &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) == 7) {
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
#ifdef _WIN32
    const std::time_t t = _mkgmtime(&tm);
#else
    const std::time_t t = timegm(&tm);
#endif
    p.since_us = static_cast<std::int64_t>(t) * 1000000 + ms * 1000;
  } else {
    p.since_us = now_us();
    p.vanished = !p.online;
  }
  std::lock_guard lock(status_m_);
  presences_[topic] = std::move(p);
  status_changed();
}

bool bridge::admit(const std::string& topic, const std::string& name, std::string& payload,
                   const mosquitto_property* props, channel_state& st) {
  std::optional<std::string> seq_text, time_text, sig, enc;
  for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
    if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
    char *k = nullptr, *v = nullptr;
    if (!mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &k, &v, false)) continue;
    const std::string ks = k ? k : "";
    std::string vs = v ? v : "";
    std::free(k);
    std::free(v);
    if (ks == seq_property) seq_text = vs;
    else if (ks == time_property) time_text = vs;
    else if (ks == sig_property) sig = vs;
    else if (ks == enc_property) enc = vs;
  }
  std::uint64_t seq = 0;
  std::int64_t time_us = 0;
  // Read back exactly as written: no sign, no leading zero, no spaces.
  if (seq_text) seq = std::strtoull(seq_text->c_str(), nullptr, 10);
  if (time_text) time_us = std::strtoll(time_text->c_str(), nullptr, 10);
  const bool stamped = seq_text && time_text && std::to_string(seq) == *seq_text && std::to_string(time_us) == *time_text;
  if (enc && !o_.encrypt) {
    report_error(tag(name) + "refused a message from the broker: it is encrypted (give --encrypt and the key file)");
    return false;
  }
  if (keys_.empty()) {
    // No key to check with: the line is relayed as any payload is, and the bridge says
    // once that it cannot tell a signed line from a forged one.
    if (sig && !st.unchecked_said) {
      st.unchecked_said = true;
      report_error(tag(name) + "the lines come signed, but without --key-file they are relayed unchecked");
    }
    if (stamped) st.stamp_us = time_us;
    return true;
  }
  std::string why;
  if (!sig || !stamped)
    why = "it is not signed";
  else if (!signed_by(keys_, *sig, topic, seq, time_us, payload))
    why = "its signature does not check (forged, or altered on the way)";
  else if (seq < st.seq)
    why = "it is older than the last line taken (sequence " + std::to_string(seq) + " after " +
          std::to_string(st.seq) + "): replayed";
  std::optional<std::string> line;
  if (why.empty() && o_.encrypt) {
    if (!enc)
      why = "it is not encrypted";
    else if (*enc != enc_scheme)
      why = "it is encrypted in a way this bridge does not know (" + printable(*enc) + ")";
    else if (!(line = decrypt(encryption_keys_, topic, seq, time_us, payload)))
      why = "it does not decrypt with the key file (altered, or encrypted with another key)";
    else if (auto fault = payload_fault(*line))
      why = "it decrypts to no line: " + *fault;
    else if (line->empty())
      why = "it decrypts to no line: it is empty";
  }
  if (!why.empty()) {
    report_error(tag(name) + "refused a message from the broker: " + why);
    return false;
  }
  st.seq = seq;
  st.stamp_us = time_us;
  if (line) payload = std::move(*line);
  return true;
}

// The subscriber of a topic; with --subscribe-all one is made for each new topic under
// the prefix whose name can be a channel. Null for the others.
subscriber* bridge::subscriber_for(const std::string& topic) {
  std::lock_guard lock(subs_m_);
  auto it = by_topic_.find(topic);
  if (it != by_topic_.end()) return it->second;
  if (!o_.subscribe_all) return nullptr;
  auto name = name_of_topic(o_.topic_prefix, topic);
  if (!name || refused_topics_.count(topic)) return nullptr;
  if (auto why = channel_name_fault(*name)) {
    refused_topics_.insert(topic);
    report_error("not subscribed to topic " + printable(topic) + ": '" + printable(*name) +
                 "' cannot be a channel: " + *why);
    return nullptr;
  }
  subscribers_.push_back(std::make_unique<subscriber>(*this, *name));
  subscriber* s = subscribers_.back().get();
  by_topic_[topic] = s;
  print_event(tag(*name) + "new channel from topic " + printable(topic));
  s->start();
  return s;
}

void bridge::message(const mosquitto_message* msg, const mosquitto_property* props) {
  const std::string topic = msg->topic;
  if (msg->payloadlen <= 0) return;  // an empty payload deletes a retained value: no line
  std::string payload(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
  if (topic.rfind(o_.topic_prefix + presence_level, 0) == 0) {
    presence_message(topic, payload);
    return;
  }
  // An encrypted payload is bytes: its line is checked once decrypted, or it is refused
  // as encrypted by a bridge without --encrypt.
  const bool sealed = o_.encrypt || has_user_property(props, enc_property);
  if (auto why = sealed ? std::nullopt : payload_fault(payload)) {
    // Reported under the channel's name, but no channel is made for it.
    std::optional<std::string> name;
    {
      std::lock_guard lock(subs_m_);
      if (auto it = by_topic_.find(topic); it != by_topic_.end()) name = it->second->name();
    }
    if (!name && o_.subscribe_all) name = name_of_topic(o_.topic_prefix, topic);
    if (name) report_error(tag(*name) + "dropped a message from the broker: " + *why);
    return;
  }
  subscriber* s = subscriber_for(topic);
  if (!s) return;
  {
    std::lock_guard lock(status_m_);
    auto& st = channels_[s->name()];
    const auto before = st.stamp_us;
    if (!admit(topic, s->name(), payload, props, st)) return;
    if (st.stamp_us != before || !before) status_changed();
  }
  s->offer(std::move(payload));
}

void bridge::setup() {
  if (o_.key_file) keys_ = read_keys(*o_.key_file);
  if (o_.encrypt)
    for (const auto& k : keys_) encryption_keys_.push_back(encryption_key(k));
  client_id_ = o_.client_id;
  if (client_id_.empty()) {
    // Made as the library would, but known here: the presence message names it.
    unsigned char r[16];
    if (RAND_bytes(r, sizeof r) != 1) throw usage_error{"cannot make a client id: no random numbers"};
    client_id_ = "auto-";
    for (unsigned char c : r) {
      char h[3];
      std::snprintf(h, sizeof h, "%02X", c);
      client_id_ += h;
    }
  }
  mosq_ = mosquitto_new(client_id_.c_str(), true, this);
  if (!mosq_) throw usage_error{std::string("cannot make an MQTT client: ") + std::strerror(errno)};
  // v5 for the user properties that carry a line's sequence number, time and signature.
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_threaded_set(mosq_, true);  // publishes come from other threads than the loop's
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_publish_callback_set(mosq_, on_publish);
  mosquitto_message_v5_callback_set(mosq_, on_message);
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
  if (o_.publish_all || !o_.publish.empty()) {
    publisher_ = std::make_unique<publisher>(*this);
    // Keyed by the client id when one is given, else by what it publishes, so that a
    // master started again finds its own presence topic.
    std::string id = o_.client_id;
    if (id.empty() && o_.publish_all) id = "all";
    for (std::size_t i = 0; id.empty() && i < o_.publish.size(); ++i) id += (i ? "," : "") + o_.publish[i];
    presence_topic_ = o_.topic_prefix + presence_level + id;
    if (id.find('/') != std::string::npos || mosquitto_pub_topic_check(presence_topic_.c_str()) != MOSQ_ERR_SUCCESS)
      throw usage_error{"--client-id cannot be part of an MQTT topic (it holds '+', '#' or '/')"};
    // The broker says "offline" for a bridge that vanishes without a clean disconnect.
    const std::string will = presence_payload(false, 0);
    int rc = mosquitto_will_set(mosq_, presence_topic_.c_str(), static_cast<int>(will.size()), will.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) throw usage_error{std::string("cannot set the will: ") + mosquitto_strerror(rc)};
  }
  if (!o_.status_channel.empty()) status_ = std::make_unique<subscriber>(*this, o_.status_channel, true);
  next_seq_ = static_cast<std::uint64_t>(now_us());
  for (const auto& name : o_.subscribe) {
    subscribers_.push_back(std::make_unique<subscriber>(*this, name));
    by_topic_[o_.topic_prefix + name] = subscribers_.back().get();
  }
}

void bridge::mqtt_thread() {
  milliseconds wait = first_pause;
  fault trouble;
  while (!stopping_ && !leaving_) {
    take_library_error();
    {
      std::lock_guard lock(m_);
      refusal_.clear();
    }
    // Not blocking: the loop below takes the connection on, and bounds its wait.
    int rc = mosquitto_connect_async(mosq_, o_.broker.host.c_str(), o_.broker.port, o_.keepalive);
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
      // The loop wakes for the broker, for a publish or the disconnect of another
      // thread, and once a keepalive to ping: an idle bridge does not tick otherwise.
      // A ping still unanswered at the next wake ends the connection.
      // An attempt that no broker has answered within a keepalive is given up and made
      // again: into a path that drops packets it would wait on the kernel's SYN retries
      // (1, 3, 7, 15, 31 s apart), long after the path has healed.
      const auto give_up = began + std::chrono::seconds(o_.keepalive);
      bool unanswered = false;
      do {
        int ms = o_.keepalive * 1000;
        if (session_ == before) {
          const auto left = std::chrono::duration_cast<milliseconds>(give_up - steady::now()).count();
          if (left <= 0) {
            unanswered = true;
            break;
          }
          ms = static_cast<int>(std::min<long long>(ms, left));
        }
        rc = mosquitto_loop(mosq_, ms, 1);
      } while (rc == MOSQ_ERR_SUCCESS && !stopping_);
      err = errno;
      disconnected(0);
      const bool was_connected = session_ != before;
      if (stopping_ || leaving_) break;
      std::string detail = take_library_error();
      std::string refusal;
      {
        std::lock_guard lock(m_);
        refusal = refusal_;
      }
      if (rc == MOSQ_ERR_KEEPALIVE)
        detail = "no answer for " + std::to_string(o_.keepalive) + " s after a ping (the broker or the path hangs)";
      if (unanswered || (rc == MOSQ_ERR_KEEPALIVE && !was_connected))
        detail = "no answer within " + std::to_string(o_.keepalive) + " s (the broker or the path hangs)";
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
  {
    std::lock_guard lock(m_);
    mqtt_ended_ = true;
  }
  cv_.notify_all();
}

int bridge::run() {
  setup();
  std::thread mqtt([this] { mqtt_thread(); });
  if (publisher_) publisher_->start();
  if (status_) {
    status_->start();
    std::lock_guard lock(status_m_);
    if (!broker_since_us_) {
      broker_since_us_ = now_us();
      status_changed();
    }
  }
  {
    std::lock_guard lock(subs_m_);
    for (auto& s : subscribers_) s->start();
  }
  transport::wait_for_stop_request();
  // A clean stop says "offline" itself (the broker sends no will then), and waits for
  // the broker to have it, while the loop still runs.
  const bool was_connected = connected_;
  if (was_connected && !presence_topic_.empty()) {
    const std::string p = presence_payload(false, now_us());
    std::unique_lock lock(mids_m_);
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, presence_topic_.c_str(), static_cast<int>(p.size()), p.data(), 1, true) ==
        MOSQ_ERR_SUCCESS) {
      goodbye_mid_ = mid;
      goodbye_cv_.wait_for(lock, std::chrono::seconds(o_.keepalive), [this] { return goodbye_acked_; });
    }
  }
  // A clean end: the broker is told, so it drops the session and its will. The loop,
  // still running, sends the DISCONNECT and ends with the connection; it is stopped
  // only after that, or after a keepalive when the broker takes nothing.
  leaving_ = true;
  if (mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(o_.keepalive), [this] { return mqtt_ended_; });
  }
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard lock(subs_m_);
    for (auto& s : subscribers_) s->wake();
  }
  if (status_) status_->wake();
  mqtt.join();
  if (was_connected) print_event("Disconnected from the broker " + o_.broker_url);
  // Threads still waiting for a local pipe are left to the exit; no line is cut.
  std::lock_guard lock(subs_m_);
  for (auto& s : subscribers_) s->freeze();
  if (status_) status_->freeze();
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
