// SPDX-License-Identifier: MIT
// The inbound path of a follower's bridge: a message from the broker -> admission ->
// the local channel that it keeps at what the broker holds. Also the masters'
// presence as the follower sees it, and the status channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/admission.h"
#include "bridge/common.h"
#include "bridge/delivery.h"
#include "bridge/options.h"
#include "bridge/presence.h"
#include "bridge/replay_state.h"
#include "bridge/session.h"

namespace oq::bridge {

class subscriber;

// Locks, in the order they may be taken: status_m_, then subs_m_, then the delivery's
// (delivery.h: its watch_m_, then its m_). status_m_ guards the presences, what each
// channel last took and the broker's state; subs_m_ the subscribers and the topics
// refused. Messages come on the MQTT thread only; the status line is also
// written again every keepalive by a thread of its own, which takes status_m_ (and,
// under it, subs_m_) as the MQTT thread does. The other threads are the delivery's, a
// fixed few for any number of channels.
class inbound {
 public:
  inbound(const options& o, lifetime& life, session& mqtt, state_store& state, const std::vector<key>& keys,
          const std::vector<key>& encryption_keys);
  ~inbound();
  bool active() const { return o_.subscribe_all || !o_.subscribe.empty(); }
  void setup();
  void start();

  // On the MQTT thread.
  void connected();
  void disconnected();
  void message(const std::string& topic, std::string_view payload, const user_properties& props);
  // A will is said a moment after it came, unless this follower's own link fell
  // meanwhile: a broker that goes down sends the wills of all as it goes. A master
  // with a heartbeat that sends no new presence for two of them and the slack (while
  // this follower's own link is up) is silent: offline until its next presence.
  std::optional<steady::time_point> next_deadline();
  void deadline();

  // At the stop: wakes the delivery's threads, then waits until no line is half
  // written, and keeps it so until the exit.
  void wake_all();
  // A clean stop begins: the broker's end that follows is no fault.
  void leaving() { leaving_ = true; }
  // At a clean stop, before wake_all: the status channel says that the bridge stopped.
  void say_stopped();
  void freeze_all();

 private:
  // What a subscribing bridge knows of a channel's master and of its last line.
  struct channel_state {
    std::optional<stamp> last;  // of the last line taken (with keys)
    std::int64_t stamp_us = 0;  // the master's time of the last line taken
    bool unchecked_said = false;
    std::string reported;  // the master's state last said on the console
  };
  // The subscriber of a topic under its name, made for it with --subscribe-all.
  subscriber* subscriber_for(const std::string& topic, const std::string& name);
  // The channel name of a topic that this follower takes, or nothing; says once why a
  // topic under the prefix cannot be one.
  std::optional<std::string> name_for(const std::string& topic);
  void take(const std::string& topic, std::string_view payload, const user_properties& props);
  void presence_message(const std::string& topic, std::string_view payload, const user_properties& props);
  // Says presence changes on the console and writes the status line. Under status_m_.
  void status_changed();
  int timeout_ms() const;
  // When the presence of `topic`, with a heartbeat, makes its master silent. Under status_m_.
  steady::time_point silent_at(const std::string& topic, const presence& p) const;

  const options& o_;
  lifetime& life_;
  session& mqtt_;
  state_store& state_;
  const std::vector<key>& keys_;
  const std::vector<key>& encryption_keys_;
  delivery delivery_;  // after o_, which its time-out comes from

  std::atomic<bool> leaving_{false};
  std::mutex status_m_;
  std::map<std::string, presence> presences_;  // by topic
  static constexpr std::size_t max_presences = 1024;
  std::map<std::string, stamp> presence_stamps_;
  static constexpr auto will_grace = 1s;
  std::map<std::string, std::pair<presence, steady::time_point>> held_wills_;  // by topic
  // Of the presences taken, by topic: the sequence number of the current one (its
  // replay is no news) and, for those with a heartbeat, when it came.
  std::map<std::string, std::uint64_t> presence_seq_;
  std::map<std::string, steady::time_point> heard_;
  steady::time_point connected_at_{};
  bool stopped_ = false;  // the stopped line is written: nothing after it
  bool presences_full_said_ = false;
  std::map<std::string, channel_state> channels_;
  bool broker_up_ = false;
  std::int64_t broker_since_us_ = 0;

  std::mutex subs_m_;
  std::vector<std::unique_ptr<subscriber>> subscribers_;
  std::map<std::string, subscriber*> by_topic_;
  std::set<std::string> refused_topics_;
  static constexpr std::size_t max_refused_topics = 4096;
  std::size_t made_ = 0;   // channels made from topics (--subscribe-all)
  bool cap_said_ = false;  // --max-channels was reached and said
  std::unique_ptr<subscriber> status_;  // set before the threads start
  std::thread rewriter_;                // writes the status line again, changed or not
};

}  // namespace oq::bridge
