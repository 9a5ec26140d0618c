// SPDX-License-Identifier: MIT
// The bridge's session with the broker: the MQTT client, its connection (TLS, user
// name and password, the will), the keepalive, and the loop that connects again after
// each loss. The other parts hear of it through `session_events`, called on the MQTT
// thread, and publish and subscribe through it from any thread.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/common.h"
#include "bridge/options.h"

namespace oq::bridge {

// Called on the MQTT thread, with the library's own locks held: none may wait for a
// lock that is held around a publish or a subscribe.
class session_events {
 public:
  // Before each connection: the will may be set anew.
  virtual void connecting() = 0;
  virtual void connected() = 0;
  virtual void disconnected() = 0;
  virtual void published(int mid) = 0;
  virtual void message(const std::string& topic, std::string_view payload, const user_properties& props) = 0;
  // When the loop must wake even if the broker says nothing, and what it does then.
  virtual std::optional<steady::time_point> next_deadline() = 0;
  virtual void deadline() = 0;

 protected:
  ~session_events() = default;
};

// Its lock m_ guards the loop's end and the library's last words (its log, the
// broker's refusal); nothing is taken under it.
class session {
 public:
  session(const options& o, lifetime& life, session_events& events) : o_(o), life_(life), events_(events) {}
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Makes the client: its id, the broker's user and password, TLS. Throws usage_error.
  void setup();
  // The broker says this for a bridge that vanishes without a clean disconnect.
  // Between connections only (session_events::connecting). The library's code.
  int set_will(const std::string& topic, std::string_view payload, const user_properties& props);
  const std::string& client_id() const { return client_id_; }
  // Whether the broker has taken the connection and it still runs.
  bool connected() const { return connected_; }

  // Connects, runs the connection, and connects again after each loss until the
  // bridge stops or leaves. The MQTT thread.
  void run();

  // A message; the library's code (MOSQ_ERR_*), and its message id in `mid`.
  int publish(const std::string& topic, std::string_view payload, int qos, bool retain, const user_properties& props,
              int* mid);
  int subscribe(const std::string& filter, int qos);
  // A clean end: the broker is told, so it drops the session and its will. The loop,
  // still running, sends the DISCONNECT and ends with the connection; this waits for
  // that, or a keepalive when the broker takes nothing.
  void leave();

 private:
  static void on_connect(mosquitto*, void* self, int rc) { static_cast<session*>(self)->connect_answer(rc); }
  static void on_disconnect(mosquitto*, void* self, int) { static_cast<session*>(self)->lost(); }
  static void on_publish(mosquitto*, void* self, int mid) { static_cast<session*>(self)->events_.published(mid); }
  static void on_message(mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property* props);
  static void on_log(mosquitto*, void* self, int level, const char* text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) static_cast<session*>(self)->logged(text);
  }
  void connect_answer(int rc);
  void lost();
  void logged(const char* text) {
    std::lock_guard lock(m_);
    library_error_ = text;
  }
  std::string take_library_error() {
    std::lock_guard lock(m_);
    return std::exchange(library_error_, std::string());
  }

  const options& o_;
  lifetime& life_;
  session_events& events_;
  mosquitto* mosq_ = nullptr;
  std::string client_id_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> leaving_{false};  // a clean stop: the loop ends with the connection
  std::atomic<bool> answered_{false};  // the broker took this connection
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;  // the loop has ended
  std::string library_error_, refusal_;
};

}  // namespace oq::bridge
