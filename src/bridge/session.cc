// SPDX-License-Identifier: MIT
#include "bridge/session.h"

#include <mqtt_protocol.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "bridge/secrets.h"
#include "transport/console.h"
#include "transport/process.h"

namespace oq::bridge {

using transport::print_event;
using transport::report_error;

session::~session() {
  if (mosq_) mosquitto_destroy(mosq_);
}

void session::setup() {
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
}

int session::set_will(const std::string& topic, std::string_view payload, const user_properties& props) {
  mosquitto_property* list = nullptr;
  for (const auto& [k, v] : props) mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY, k.c_str(), v.c_str());
  // The library keeps the properties when it takes the will.
  int rc = mosquitto_will_set_v5(mosq_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true, list);
  if (rc != MOSQ_ERR_SUCCESS) mosquitto_property_free_all(&list);
  return rc;
}

void session::on_message(mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property* props) {
  user_properties list;
  for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
    if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
    char *k = nullptr, *v = nullptr;
    if (!mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &k, &v, false)) continue;
    list.emplace_back(k ? k : "", v ? v : "");
    std::free(k);
    std::free(v);
  }
  const std::string_view payload(static_cast<const char*>(msg->payload),
                                 msg->payloadlen > 0 ? static_cast<std::size_t>(msg->payloadlen) : 0);
  static_cast<session*>(self)->events_.message(msg->topic, payload, list);
}

void session::connect_answer(int rc) {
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
  answered_ = true;
  print_event("Connected to the broker " + o_.broker_url);
  connected_ = true;
  events_.connected();
}

void session::lost() {
  connected_ = false;
  events_.disconnected();
}

int session::publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                     const user_properties& props, int* mid) {
  mosquitto_property* list = nullptr;
  for (const auto& [k, v] : props) mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY, k.c_str(), v.c_str());
  int rc = mosquitto_publish_v5(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain,
                                list);
  mosquitto_property_free_all(&list);
  return rc;
}

int session::subscribe(const std::string& filter, int qos) { return mosquitto_subscribe(mosq_, nullptr, filter.c_str(), qos); }

void session::run() {
  milliseconds wait = first_pause;
  fault trouble;
  while (!life_.stopping() && !leaving_) {
    take_library_error();
    {
      std::lock_guard lock(m_);
      refusal_.clear();
    }
    answered_ = false;
    events_.connecting();
    // Not blocking: into a path that drops packets a blocking connect waits on the
    // kernel's SYN retries (1, 3, 7, 15, 31 s apart), long after the path has healed;
    // the loop below takes the connection on and bounds its wait.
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
      // The loop wakes for the broker, for a publish or the disconnect of another
      // thread, and once a keepalive to ping: an idle bridge does not tick otherwise.
      // A ping still unanswered at the next wake ends the connection.
      // An attempt that no broker has answered within a keepalive is given up and made
      // again.
      const auto give_up = began + std::chrono::seconds(o_.keepalive);
      do {
        int wait_ms = o_.keepalive * 1000;
        if (auto at = events_.next_deadline()) {
          const auto left = std::chrono::duration_cast<milliseconds>(*at - steady::now()).count() + 1;
          wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
        }
        if (!answered_) {
          const auto left = std::chrono::duration_cast<milliseconds>(give_up - steady::now()).count();
          if (left <= 0) {
            rc = MOSQ_ERR_KEEPALIVE;
            break;
          }
          wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
        }
        rc = mosquitto_loop(mosq_, wait_ms, 1);
        events_.deadline();
      } while (rc == MOSQ_ERR_SUCCESS && !life_.stopping());
      err = errno;
      lost();
      const bool was_connected = answered_;
      if (life_.stopping() || leaving_) break;
      std::string detail = take_library_error();
      std::string refusal;
      {
        std::lock_guard lock(m_);
        refusal = refusal_;
      }
      // Before the broker's answer to the connection no ping was sent: it is that
      // answer that did not come.
      if (rc == MOSQ_ERR_KEEPALIVE)
        detail = was_connected ? "no answer for " + std::to_string(o_.keepalive) +
                                     " s after a ping (the broker or the path hangs)"
                               : "no answer to the connection within " + std::to_string(o_.keepalive) +
                                     " s (the broker or the path hangs)";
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
    if (!life_.pause(wait)) break;
    wait = grow(wait);
  }
  {
    std::lock_guard lock(m_);
    ended_ = true;
  }
  cv_.notify_all();
}

void session::leave() {
  leaving_ = true;
  if (mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(o_.keepalive), [this] { return ended_; });
  }
}

}  // namespace oq::bridge
