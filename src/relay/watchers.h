// SPDX-License-Identifier: MIT
// The watch pipe: any number of clients at once, each told every change of the channels
// it watches as it happens. A slow watcher is sent only the latest state of each
// channel (with a count of what it missed), so nothing it does can hold up a host, a
// receiver or another watcher, and what it can make the server hold is bounded by one
// waiting line per watched channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.h"

namespace oq::relay {

inline constexpr const char* watch_pipename = "oq_watch_pipe";

// A channel's data as the channel holds it: the empty text (no data yet) or host fields.
using watched_data = std::shared_ptr<const transport::data_to_write>;

// What the channels tell the watchers. Each running channel has an id of its own, so
// that the end of a channel is never taken for the end of a later one of the same name.
std::uint64_t watch_channel_started(const std::string& name, watched_data empty);
void watch_channel_data(const std::string& name, std::uint64_t id, watched_data data);
void watch_channel_ended(const std::string& name, std::uint64_t id);

// Starts the watch listener once per process: it creates the watch pipe and takes
// watchers for as long as the process runs, trying again once a second after a
// failure.
void start_watch_listener(transport::transport& t);

// A watcher's request, as read from its pipe.
struct watch_request {
  enum class kind { names, all, bad } k = kind::bad;
  std::vector<std::string> names;
  std::string error;  // for kind::bad: what is wrong with it
};
watch_request parse_watch_request(const transport::line_fields& fields);

// The line that tells a watcher of a change, without its CR LF. `data` is the empty
// text for a channel without data; null for a channel that does not run.
std::string watch_event_line(const std::string& name, const transport::data_to_write* data, std::uint64_t missed);

}  // namespace oq::relay
