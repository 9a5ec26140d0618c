// SPDX-License-Identifier: MIT
// The names of the server's pipes, as every peer spells them: the server, the library
// and the client tool take them from here, so they cannot drift apart.
#pragma once

#include <string>
#include <string_view>

namespace oq::transport::names {

// Where a client announces a channel; a running server holds it for its whole life.
inline constexpr const char* registration = "oq_init_pipe";
// Where watchers hear of changes; any number of clients at once.
inline constexpr const char* watch = "oq_watch_pipe";
// Every channel pipe's name starts so; the registered name and the end follow.
inline constexpr std::string_view channel_prefix = "oq_td_pipe-";
// The ends of a channel, as they close its pipe names and its registry keys.
inline constexpr std::string_view host_end = "-H";
inline constexpr std::string_view receiver_end = "-R";

inline std::string host_key(std::string_view name) { return std::string(name) + std::string(host_end); }
inline std::string receiver_key(std::string_view name) { return std::string(name) + std::string(receiver_end); }
inline std::string host_pipe(std::string_view name) { return std::string(channel_prefix) + host_key(name); }
inline std::string receiver_pipe(std::string_view name) {
  return std::string(channel_prefix) + receiver_key(name);
}

}  // namespace oq::transport::names
