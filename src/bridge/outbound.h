// SPDX-License-Identifier: MIT
// The outbound path of a master's bridge: a watch on the local channels -> a stamp
// (sequence number, time) for each change -> signed, and encrypted with --encrypt ->
// published retained. Also the master's presence and its will.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "bridge/common.h"
#include "bridge/options.h"
#include "bridge/replay_state.h"
#include "bridge/session.h"
#include "bridge/signing.h"

namespace oq::bridge {

// Locks, in the order they may be taken: beat_m_ or values_m_ (never both), then
// (inside the library's publish) mids_m_. beat_m_ guards whether the presence is
// published ("online" at a connection, and the heartbeat) and is held around that
// publish, so that none follows the clean stop's "offline"; values_m_ guards the
// published values, the next sequence number and the session count; mids_m_ the
// message ids that the broker has not acknowledged yet and the goodbye's. The MQTT
// thread's callbacks take mids_m_ only.
class outbound {
 public:
  outbound(const options& o, lifetime& life, session& mqtt, state_store& state, const std::vector<key>& keys,
           const std::vector<key>& encryption_keys);
  ~outbound();
  // Whether there is anything to publish.
  bool active() const { return o_.publish_all || !o_.publish.empty(); }
  // The presence topic and the will. Throws usage_error. After session::setup.
  void setup();
  void start();

  // On the MQTT thread.
  void connecting();
  void connected();
  void disconnected() {
    connected_ = false;
    std::lock_guard lock(beat_m_);
    beating_ = false;
  }
  void published(int mid);
  // The heartbeat: the presence again, newly numbered, every --heartbeat seconds.
  std::optional<steady::time_point> next_deadline();
  void deadline();
  // A clean stop says "offline" itself (the broker sends no will then), and waits for
  // the broker to have it, while the loop still runs.
  void say_goodbye();

  // The latest line of a published channel: published retained now when the broker
  // is connected and does not hold it yet, or else at the next connection.
  void offer_value(const std::string& name, const std::string& line);

 private:
  struct published_value {
    std::string latest;
    std::optional<std::string> sent;  // the last that the broker was given, in session `session`
    std::uint64_t session = 0;
    std::uint64_t seq = 0;  // stamped when the line changed: a publish again keeps them
    std::int64_t time_us = 0;
  };
  // Publishes retained; true when the library took the message. Under values_m_.
  bool publish(const std::string& name, const published_value& v);
  std::string presence_payload(bool online, std::int64_t since_us) const;
  // Publishes "online" since the connection, numbered `seq` and stamped now. On the
  // MQTT thread, under beat_m_.
  void publish_online(std::uint64_t seq);
  // The properties of a presence message: stamped, and with a key signed as a line is.
  user_properties presence_props(const std::string& payload, std::uint64_t seq, std::int64_t time_us) const;
  // The watch.
  void run();
  // Reads the events of an open watch until it ends; its last failure then.
  std::string follow(oq_conn* watch);
  void event(const oq_event& ev, const std::string& name, const std::string& line);
  int timeout_ms() const;

  const options& o_;
  lifetime& life_;
  session& mqtt_;
  state_store& state_;
  const std::vector<key>& keys_;
  const std::vector<key>& encryption_keys_;
  std::string presence_topic_;
  // The sequence number of the next connection's "online", reserved below its will's
  // so that the will, when the broker sends it, is the newer. The MQTT thread's.
  std::uint64_t online_seq_ = 0;
  // The heartbeats of a connection are numbered from online_seq_ up, below the will's
  // number: room for this many, more than any connection lives to send.
  static constexpr std::uint64_t heartbeat_room = std::uint64_t{1} << 32;
  std::mutex beat_m_;
  std::uint64_t beats_ = 0;
  std::int64_t online_since_us_ = 0;
  bool beating_ = false;
  bool farewell_ = false;  // the clean stop began: no "online" any more
  steady::time_point next_beat_{};
  std::thread thread_;
  // The watch thread's own.
  std::map<std::string, fault> absent_;  // named channels that do not run
  std::set<std::string> refused_;        // channels whose name can be no topic

  // What is published, and the broker's session: a value published in an earlier
  // session is published again, since a broker that restarted may have lost it.
  std::mutex values_m_;
  std::map<std::string, published_value> values_;
  std::uint64_t session_ = 0;
  // Set under values_m_ with a new session; read alone too (a library callback must
  // not wait for values_m_ while the library holds its own locks).
  std::atomic<bool> connected_{false};
  std::uint64_t first_seq_ = 0;  // the clock's microseconds at the start

  std::mutex mids_m_;
  std::map<int, std::string> mids_;
  std::set<int> early_mids_;  // acknowledged before their publish call had returned
  std::set<int> presence_mids_;  // presence messages not acknowledged yet: no line's
  int goodbye_mid_ = -1;      // the clean stop's "offline"
  bool goodbye_acked_ = false;
  std::condition_variable goodbye_cv_;
};

}  // namespace oq::bridge
