// SPDX-License-Identifier: MIT
#include "bridge/outbound.h"

#include <mosquitto.h>

#include <limits>
#include <vector>

#include "bridge/admission.h"
#include "bridge/payload.h"
#include "bridge/presence.h"
#include "transport/console.h"

namespace oq::bridge {

using transport::print_event;
using transport::report_error;

outbound::outbound(const options& o, lifetime& life, session& mqtt, state_store& state, const std::vector<key>& keys,
                   const std::vector<key>& encryption_keys)
    : o_(o), life_(life), mqtt_(mqtt), state_(state), keys_(keys), encryption_keys_(encryption_keys) {}

// The watch thread is left to the exit: it may wait in the local server's pipe.
outbound::~outbound() {
  if (thread_.joinable()) thread_.detach();
}

int outbound::timeout_ms() const {
  return static_cast<int>(std::min<long long>(o_.timeout.count(), std::numeric_limits<int>::max()));
}

void outbound::setup() {
  if (!active()) return;
  // Keyed by the client id when one is given, else by what it publishes, so that a
  // master started again finds its own presence topic.
  std::string id = o_.client_id;
  if (id.empty() && o_.publish_all) id = "all";
  if (id.empty())
    for (std::size_t i = 0; i < o_.publish.size(); ++i) id += (i ? "," : "") + o_.publish[i];
  presence_topic_ = o_.topic_prefix + presence_level + id;
  if (id.find('/') != std::string::npos || mosquitto_pub_topic_check(presence_topic_.c_str()) != MOSQ_ERR_SUCCESS)
    throw usage_error{"--client-id cannot be part of an MQTT topic (it holds '+', '#' or '/')"};
  first_seq_ = static_cast<std::uint64_t>(now_us());
}

user_properties outbound::presence_props(const std::string& payload, std::uint64_t seq, std::int64_t time_us) const {
  user_properties props{{seq_property, std::to_string(seq)}, {time_property, std::to_string(time_us)}};
  if (!keys_.empty())
    props.emplace_back(sig_property, signature(keys_.front(), presence_topic_, seq, time_us, payload));
  return props;
}

void outbound::connecting() {
  if (!active()) return;
  // The broker says "offline" for a bridge that vanishes without a clean disconnect.
  online_seq_ = state_.next_seq(first_seq_);
  beats_ = 0;
  // Above every heartbeat of the connection, so that the will is newer than the last.
  const std::uint64_t will_seq = state_.next_seq(online_seq_ + heartbeat_room);
  const std::string will = presence_payload(false, 0);
  int rc = mqtt_.set_will(presence_topic_, will, presence_props(will, will_seq, now_us()));
  if (rc != MOSQ_ERR_SUCCESS) report_error("cannot set the will: " + std::string(mosquitto_strerror(rc)));
}

void outbound::start() {
  if (active()) thread_ = std::thread([this] { run(); });
}

std::string outbound::presence_payload(bool online, std::int64_t since_us) const {
  return encode_presence(online, since_us, mqtt_.client_id(), o_.publish_all, o_.publish,
                         online ? o_.heartbeat_s() : 0);
}

void outbound::publish_online(std::uint64_t seq) {
  const std::string p = presence_payload(true, online_since_us_);
  int mid = 0;
  int r = mqtt_.publish(presence_topic_, p, 1, true, presence_props(p, seq, now_us()), &mid);
  if (r != MOSQ_ERR_SUCCESS) {
    if (r != MOSQ_ERR_NO_CONN && r != MOSQ_ERR_CONN_LOST)
      report_error("cannot publish the presence: " + std::string(mosquitto_strerror(r)));
    return;
  }
  std::lock_guard lock(mids_m_);
  if (!early_mids_.erase(mid)) presence_mids_.insert(mid);
}

std::optional<steady::time_point> outbound::next_deadline() {
  std::lock_guard lock(beat_m_);
  if (!beating_) return std::nullopt;
  return next_beat_;
}

void outbound::deadline() {
  std::lock_guard lock(beat_m_);
  if (!beating_ || farewell_ || steady::now() < next_beat_) return;
  // The same "since", a new number and time: a follower hears that the master lives,
  // and a replay of an older one is no news.
  if (++beats_ < heartbeat_room) publish_online(online_seq_ + beats_);
  next_beat_ = steady::now() + std::chrono::seconds(o_.heartbeat_s());
}

void outbound::run() {
  std::vector<const char*> names;
  if (!o_.publish_all)
    for (const auto& n : o_.publish) names.push_back(n.c_str());
  const std::string what = o_.publish_all ? "every local channel" : "the local channels";
  fault trouble;
  milliseconds wait = first_pause;
  while (!life_.stopping()) {
    oq_conn* watch = nullptr;
    oq_error err{};
    int rc = oq_watch_open(o_.publish_all ? nullptr : names.data(), names.size(), timeout_ms(), &watch, &err);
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
      if (life_.stopping()) return;
      // A watch that ran for a while ended for a new reason: start the pauses anew.
      if (steady::now() - began > longest_pause) wait = first_pause;
    }
    trouble.report(why + " (trying again, every " + seconds_text(longest_pause) + " at most)");
    if (!life_.pause(wait)) return;
    wait = grow(wait);
  }
}

std::string outbound::follow(oq_conn* watch) {
  std::string name, line;
  for (;;) {
    oq_event ev;
    int rc = next_watch_event(watch, ev, name, line);
    if (rc != OQ_OK) {
      const std::string text = library_text(rc, oq_conn_error(watch));
      return rc == OQ_ERR_CLOSED ? "the local server ended the watch: " + text
                                 : "lost the watch of the local channels: " + text;
    }
    // The line whole, as long as the library says: a NUL inside is no end of it.
    const std::size_t length = ev.line_needed ? std::min(ev.line_needed - 1, line.size()) : 0;
    event(ev, std::string(name.c_str()), ev.kind == OQ_EVENT_DATA ? line.substr(0, length) : std::string());
  }
}

void outbound::event(const oq_event& ev, const std::string& name, const std::string& line) {
  if (o_.publish_all) {
    if (refused_.count(name)) return;
    // Any local name that MQTT takes as one topic level is published.
    const std::string topic = o_.topic_prefix + name;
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
  if (ev.kind != OQ_EVENT_DATA || line.empty()) return;
  // Published as it is or not at all: a follower would cut the line at a NUL.
  if (auto why = payload_fault(line)) {
    report_error(tag(name) + "not published: the line cannot be relayed whole: " + *why);
    return;
  }
  offer_value(name, line);
}

void outbound::offer_value(const std::string& name, const std::string& line) {
  std::lock_guard lock(values_m_);
  auto& v = values_[name];
  if (v.latest != line || !v.seq) {
    // The sequence number goes on from the clock's microseconds at the start, or from
    // above the last of an earlier run when that is higher (the clock went back), so
    // that a master started again still numbers above what its followers last took.
    v.seq = state_.next_seq(first_seq_);
    v.time_us = now_us();
  }
  v.latest = line;
  if (!connected_ || (v.sent == v.latest && v.session == session_)) return;
  if (publish(name, v)) {
    v.sent = v.latest;
    v.session = session_;
  }
}

bool outbound::publish(const std::string& name, const published_value& v) {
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
  user_properties props{{seq_property, std::to_string(v.seq)}, {time_property, std::to_string(v.time_us)}};
  // What is sent is signed: a follower checks the signature before it decrypts.
  if (!keys_.empty()) props.emplace_back(sig_property, signature(keys_.front(), topic, v.seq, v.time_us, payload));
  if (o_.encrypt) props.emplace_back(enc_property, enc_scheme);
  int rc = mqtt_.publish(topic, payload, o_.qos, true, props, &mid);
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

void outbound::published(int mid) {
  std::lock_guard lock(mids_m_);
  if (mid == goodbye_mid_) {
    goodbye_acked_ = true;
    goodbye_cv_.notify_all();
    return;
  }
  if (presence_mids_.erase(mid)) return;
  auto it = mids_.find(mid);
  if (it == mids_.end()) {
    early_mids_.insert(mid);
    return;
  }
  print_event(tag(it->second) + "signal published");
  mids_.erase(it);
}

void outbound::connected() {
  if (!active()) return;
  {
    std::lock_guard lock(mids_m_);
    mids_.clear();
    early_mids_.clear();
    presence_mids_.clear();
  }
  {
    std::lock_guard lock(beat_m_);
    if (!farewell_) {
      online_since_us_ = now_us();
      publish_online(online_seq_);
      beating_ = true;
      next_beat_ = steady::now() + std::chrono::seconds(o_.heartbeat_s());
    }
  }
  // A new session: every value is published again (it finds the latest), and from now
  // on offer_value publishes at once.
  std::lock_guard lock(values_m_);
  ++session_;
  connected_ = true;
  for (auto& [name, v] : values_)
    if (publish(name, v)) {
      v.sent = v.latest;
      v.session = session_;
    }
}

void outbound::say_goodbye() {
  if (!active()) return;
  {
    // Waits for a heartbeat on its way: the "offline" is the last presence published.
    std::lock_guard lock(beat_m_);
    farewell_ = true;
    beating_ = false;
  }
  if (!mqtt_.connected()) return;
  const std::int64_t t = now_us();
  const std::string p = presence_payload(false, t);
  const user_properties props = presence_props(p, state_.next_seq(first_seq_), t);
  std::unique_lock lock(mids_m_);
  int mid = 0;
  if (mqtt_.publish(presence_topic_, p, 1, true, props, &mid) == MOSQ_ERR_SUCCESS) {
    goodbye_mid_ = mid;
    goodbye_cv_.wait_for(lock, std::chrono::seconds(o_.keepalive), [this] { return goodbye_acked_; });
  }
}

}  // namespace oq::bridge
