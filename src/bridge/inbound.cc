// SPDX-License-Identifier: MIT
#include "bridge/inbound.h"

#include <limits>

#include "bridge/payload.h"
#include "transport/console.h"

namespace oq::bridge {

using transport::print_event;
using transport::printable;
using transport::report_error;

// One local channel kept at what the broker holds for it, by the follower's delivery.
class subscriber {
 public:
  subscriber(delivery& d, std::string name, bool quiet = false) : d_(d), c_(d.add(std::move(name), quiet)) {}
  // Called on the MQTT thread: hands the payload over, never waits for the pipe. A
  // newer payload replaces one not yet sent: only the latest matters.
  void offer(std::string payload) { d_.offer(c_, std::move(payload)); }
  // Offers `line` and waits up to `within` until the channel has it.
  void send_last(std::string line, milliseconds within) { d_.send_last(c_, std::move(line), within); }
  const std::string& name() const { return d_.name(c_); }

 private:
  delivery& d_;
  delivery::channel* c_;
};

inbound::inbound(const options& o, lifetime& life, session& mqtt, state_store& state, const std::vector<key>& keys,
                 const std::vector<key>& encryption_keys)
    : o_(o), life_(life), mqtt_(mqtt), state_(state), keys_(keys), encryption_keys_(encryption_keys),
      delivery_(life, timeout_ms()) {}

// The rewriter is left to the exit, as the subscribers' threads are.
inbound::~inbound() {
  if (rewriter_.joinable()) rewriter_.detach();
}

int inbound::timeout_ms() const {
  return static_cast<int>(std::min<long long>(o_.timeout.count(), std::numeric_limits<int>::max()));
}

void inbound::setup() {
  if (!o_.status_channel.empty()) status_ = std::make_unique<subscriber>(delivery_, o_.status_channel, true);
  for (const auto& name : o_.subscribe) {
    subscribers_.push_back(std::make_unique<subscriber>(delivery_, name));
    by_topic_[o_.topic_prefix + name] = subscribers_.back().get();
  }
  // What an earlier run took: nothing older is taken now.
  const std::string presences = o_.topic_prefix + presence_level;
  for (const auto& [topic, s] : state_.loaded().taken) {
    if (topic.rfind(presences, 0) == 0) {
      presence_stamps_[topic] = s;
      continue;
    }
    std::optional<std::string> name;
    if (auto it = by_topic_.find(topic); it != by_topic_.end()) name = it->second->name();
    else if (o_.subscribe_all) name = name_of_topic(o_.topic_prefix, topic);
    if (!name) continue;
    auto& st = channels_[*name];
    st.last = s;
    st.stamp_us = s.time_us;
  }
}

void inbound::start() {
  if (!active() && !status_) return;
  delivery_.start();
  if (status_) {
    // A line that ages while the bridge lives: one older than two keepalives is left by
    // a bridge that is gone (killed, or hung), whatever it says. Started before the
    // first line, so that a bridge whose line is there has all its threads.
    rewriter_ = std::thread([this] {
      while (life_.pause(std::chrono::seconds(o_.keepalive))) {
        std::lock_guard relock(status_m_);
        status_changed();
      }
    });
    std::lock_guard lock(status_m_);
    if (!broker_since_us_) {
      broker_since_us_ = now_us();
      status_changed();
    }
  }
}

void inbound::connected() {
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
    // A master's heartbeats may have been lost with this follower's link: each gets its
    // full time from now. The broker's copy of a presence taken already is no sign of life.
    connected_at_ = steady::now();
    status_changed();
  }
  for (const auto& topic : filters) {
    int r = mqtt_.subscribe(topic, o_.qos);
    if (r != MOSQ_ERR_SUCCESS) report_error("cannot subscribe to " + printable(topic) + ": " + mosquitto_strerror(r));
  }
}

steady::time_point inbound::silent_at(const std::string& topic, const presence& p) const {
  return std::max(heard_.at(topic), connected_at_) + silence_after(p.heartbeat_s, o_.keepalive);
}

std::optional<steady::time_point> inbound::next_deadline() {
  std::lock_guard lock(status_m_);
  std::optional<steady::time_point> first;
  for (const auto& [topic, held] : held_wills_)
    if (!first || held.second < *first) first = held.second;
  // While the broker is unreachable, what the masters do is not known: no silence.
  if (broker_up_)
    for (const auto& [topic, at] : heard_) {
      auto it = presences_.find(topic);
      if (it == presences_.end() || it->second.silent) continue;
      const auto when = silent_at(topic, it->second);
      if (!first || when < *first) first = when;
    }
  return first;
}

void inbound::deadline() {
  std::lock_guard lock(status_m_);
  const auto now = steady::now();
  bool changed = false;
  if (broker_up_)
    for (const auto& [topic, at] : heard_) {
      auto it = presences_.find(topic);
      if (it == presences_.end() || it->second.silent || silent_at(topic, it->second) > now) continue;
      it->second.silent = true;
      changed = true;
    }
  for (auto it = held_wills_.begin(); it != held_wills_.end();) {
    if (it->second.second > now) {
      ++it;
      continue;
    }
    presences_[it->first] = std::move(it->second.first);
    it = held_wills_.erase(it);
    changed = true;
  }
  if (changed) status_changed();
}

void inbound::disconnected() {
  std::lock_guard lock(status_m_);
  held_wills_.clear();
  if (!broker_up_ && broker_since_us_) return;
  // What the masters do now is the broker's to say, and it cannot.
  if (broker_up_ && !leaving_ && !presences_.empty())
    report_error("the broker is unreachable: whether the masters are online is not known until it is back");
  broker_up_ = false;
  broker_since_us_ = now_us();
  status_changed();
}

void inbound::say_stopped() {
  if (!status_) return;
  {
    std::lock_guard lock(status_m_);
    stopped_ = true;
  }
  status_->send_last(stopped_line(now_us()), std::chrono::milliseconds(timeout_ms()));
}

void inbound::wake_all() { delivery_.wake(); }

void inbound::freeze_all() { delivery_.freeze(); }

void inbound::status_changed() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(subs_m_);
    for (const auto& s : subscribers_) names.push_back(s->name());
  }
  std::vector<channel_status> line;
  for (const auto& n : names) {
    auto& st = channels_[n];
    const master_state m = master_of(presences_, n);
    const std::string said = m.state + (m.silent ? "/silent" : m.vanished ? "/vanished" : "");
    if (said != st.reported) {
      const std::string who = m.client.empty() ? "" : " (client " + printable(m.client) + ")";
      // A clean stop is news; a master that vanished or fell silent is a fault.
      if (m.state == "online")
        print_event(tag(n) + "the master is online since " + utc_text(m.since_us) + who);
      else if (m.state == "offline" && m.silent)
        report_error(tag(n) + "the master is silent since " + utc_text(m.since_us) + who + ": no presence for " +
                     std::to_string((now_us() - m.since_us + 500000) / 1000000) +
                     " s; a link between brokers may be cut");
      else if (m.state == "offline" && m.vanished)
        report_error(tag(n) + "the master vanished at " + utc_text(m.since_us) + who + ": the broker lost it");
      else if (m.state == "offline")
        print_event(tag(n) + "the master is offline since " + utc_text(m.since_us) + who);
      st.reported = said;
    }
    line.push_back({n, m, st.stamp_us});
  }
  if (status_ && !stopped_)
    status_->offer(status_line(broker_up_, broker_since_us_, std::move(line), !keys_.empty(), now_us(), o_.keepalive));
}

void inbound::presence_message(const std::string& topic, std::string_view payload, const user_properties& props) {
  if (payload.empty()) {
    // The topic was deleted: what it said is forgotten.
    std::lock_guard lock(status_m_);
    held_wills_.erase(topic);
    presence_seq_.erase(topic);
    heard_.erase(topic);
    if (presences_.erase(topic)) status_changed();
    return;
  }
  auto p = decode_presence(payload, now_us());
  if (!p) {
    report_error("ignored a presence message on " + printable(topic) + " that is not one");
    return;
  }
  std::lock_guard lock(status_m_);
  // With keys, checked as a line is: signed for its own topic, and not older than the
  // last. Without, only its stamp is read.
  std::optional<stamp> last;
  if (auto it = presence_stamps_.find(topic); !keys_.empty() && it != presence_stamps_.end()) last = it->second;
  const std::vector<key> none;
  const verdict v = admit(topic, props, payload, {keys_, none, false}, last);
  if (!v.relayed()) {
    report_error("refused a presence message on " + printable(topic) + ": " + v.why);
    return;
  }
  // The current presence again (a replay, or the broker's copy at a reconnect) says
  // nothing new: not that the master lives, nor anything to show.
  if (auto it = presence_seq_.find(topic);
      v.stamped && it != presence_seq_.end() && it->second == v.stamped->seq &&
      (presences_.count(topic) || held_wills_.count(topic)))
    return;
  if (!keys_.empty() && (presence_stamps_.size() < max_presences || presence_stamps_.count(topic))) {
    presence_stamps_[topic] = *v.stamped;
    state_.took(topic, *v.stamped);
  }
  if (presences_.size() >= max_presences && !presences_.count(topic)) {
    if (!presences_full_said_)
      report_error("ignored the presence message on " + printable(topic) + " and any on other new topics: " +
                   std::to_string(max_presences) + " presence topics are known already");
    presences_full_said_ = true;
    return;
  }
  if (v.stamped)
    presence_seq_[topic] = v.stamped->seq;
  else
    presence_seq_.erase(topic);
  if (p->vanished) {
    heard_.erase(topic);
    held_wills_[topic] = {std::move(*p), steady::now() + will_grace};
    return;
  }
  held_wills_.erase(topic);
  p->heard_us = now_us();
  if (p->online && p->heartbeat_s)
    heard_[topic] = steady::now();
  else
    heard_.erase(topic);
  presences_[topic] = std::move(*p);
  status_changed();
}

std::optional<std::string> inbound::name_for(const std::string& topic) {
  std::lock_guard lock(subs_m_);
  if (auto it = by_topic_.find(topic); it != by_topic_.end()) return it->second->name();
  if (!o_.subscribe_all || refused_topics_.count(topic)) return std::nullopt;
  auto name = name_of_topic(o_.topic_prefix, topic);
  if (!name) return std::nullopt;
  std::optional<std::string> why = channel_name_fault(*name);
  // The bridge's own names are never a topic's: two writers would fight over one pipe.
  if (!why && *name == o_.status_channel) why = "it is this bridge's status channel";
  if (!why && (*name)[0] == '$') why = "a name that starts with '$' is the bridge's own";
  if (why) {
    // Each said once, while the set of them is bounded; then it starts anew.
    if (refused_topics_.size() >= max_refused_topics) refused_topics_.clear();
    refused_topics_.insert(topic);
    report_error("not subscribed to topic " + printable(topic) + ": '" + printable(*name) +
                 "' cannot be a channel: " + *why);
    return std::nullopt;
  }
  return name;
}

subscriber* inbound::subscriber_for(const std::string& topic, const std::string& name) {
  std::lock_guard lock(subs_m_);
  if (auto it = by_topic_.find(topic); it != by_topic_.end()) return it->second;
  if (made_ >= o_.max_channels) {
    if (!cap_said_)
      report_error("not subscribed to topic " + printable(topic) + " nor to any other new one: the bridge has made " +
                   std::to_string(made_) + " channels, the most that --max-channels allows (give a larger one)");
    cap_said_ = true;
    return nullptr;
  }
  // Nothing here starts a thread: the channel is one more for the delivery's few.
  auto s = std::make_unique<subscriber>(delivery_, name);
  ++made_;
  subscribers_.push_back(std::move(s));
  subscriber* p = subscribers_.back().get();
  by_topic_[topic] = p;
  print_event(tag(name) + "new channel from topic " + printable(topic));
  return p;
}

void inbound::message(const std::string& topic, std::string_view payload, const user_properties& props) {
  // Whatever a broker user sends, the bridge goes on.
  try {
    take(topic, payload, props);
  } catch (const std::exception& e) {
    report_error("cannot take a message from the broker on " + printable(topic) + ": " + e.what());
  }
}

void inbound::take(const std::string& topic, std::string_view payload, const user_properties& props) {
  if (topic.rfind(o_.topic_prefix + presence_level, 0) == 0) {
    presence_message(topic, payload, props);
    return;
  }
  if (payload.empty()) return;  // an empty payload deletes a retained value: no line
  const auto name = name_for(topic);
  if (!name) return;
  std::optional<stamp> last;
  {
    std::lock_guard lock(status_m_);
    if (auto it = channels_.find(*name); it != channels_.end()) last = it->second.last;
  }
  // Nothing is made for a topic before its message is admitted.
  verdict v = admit(topic, props, payload, {keys_, encryption_keys_, o_.encrypt}, last);
  if (!v.relayed()) {
    report_error(tag(*name) + v.text());
    return;
  }
  subscriber* s = subscriber_for(topic, *name);
  if (!s) return;
  // The line goes to its channel first: what the follower keeps of it (a file written)
  // and the status line come after it, and delay no signal. A stop between the two
  // leaves the file at the line before, so that only this line can be taken again,
  // never an older one.
  s->offer(v.line);
  {
    std::lock_guard lock(status_m_);
    auto& st = channels_[*name];
    if (v.signed_unchecked && !st.unchecked_said) {
      // Said once: without a key the bridge cannot tell a signed line from a forged one.
      st.unchecked_said = true;
      report_error(tag(*name) + "the lines come signed, but without --key-file they are relayed unchecked");
    }
    const auto before = st.stamp_us;
    if (v.checked) {
      st.last = v.stamped;
      state_.took(topic, *v.stamped);
    }
    if (v.stamped) st.stamp_us = v.stamped->time_us;
    if (st.stamp_us != before || !before) status_changed();
  }
}

}  // namespace oq::bridge
