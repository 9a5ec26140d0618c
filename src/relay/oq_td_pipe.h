// SPDX-License-Identifier: MIT
// A relay channel: one registered name, a host pipe that sets the latest trading data,
// and a receiver pipe that serves it on "get".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "transport/pipe_names.h"
#include "transport/transport.h"

namespace oq::relay {

// How a registration turned out: the channel started, the name ran already (nothing
// started), or the channel could not start (nothing of it stays; `reason` says why).
struct start_outcome {
  enum class kind { started, running, refused } k = kind::refused;
  std::string reason;
};
using started_callback = std::function<void(const start_outcome&)>;

class oq_td_pipe {
 public:
  static inline const std::string tradingdata_pipe_prefix{transport::names::channel_prefix};

  // Runs the whole channel: creates its pipes, serves both ends until each has ended,
  // then releases them. Returns when the channel has ended. A channel starts whole or
  // not at all: `told` (if set) hears which, once, before the channel serves.
  explicit oq_td_pipe(std::string name, transport::transport& t, started_callback told = {});
  oq_td_pipe(const oq_td_pipe&) = delete;
  oq_td_pipe& operator=(const oq_td_pipe&) = delete;

  // Whether a channel end with this key ("NAME-H" or "NAME-R") is running.
  static bool is_running(const std::string& key);

 private:
  // The empty value (no data yet) is the empty text; host data is line fields. Held
  // immutable and swapped whole, so a reader sees the old value or the new one.
  using channel_data = std::shared_ptr<const transport::data_to_write>;

  transport::pipe_handle create_pipe(const std::string& pipe_name, std::string& failure);
  void host_action();
  void receiver_action();
  // Runs one end until it fails or the channel stops; then stops the channel whole.
  void run_end(void (oq_td_pipe::*action)(), const char* end);
  void stop();
  bool stopping();
  // Waits for the next client. Short of descriptors or memory the end says so once,
  // waits (longer each time, at most a second; the channel's stop ends the wait) and
  // tries again; any other failure ends the channel.
  struct shortage {
    bool said = false;       // said on standard error; until a whole connection after it
    bool connected = false;  // a connection was taken since
    std::chrono::milliseconds pause{50};
  };
  void connect(transport::pipe& p, const char* end);
  // Ends a shortage of `end` that was said, saying so.
  void recovered(shortage& s, const char* end);
  void release(transport::pipe& p, const std::string& key, const char* message);
  channel_data current_data();
  // The next line; nothing when the client has gone or sent a line that was refused.
  std::optional<transport::line_fields> read_line(transport::pipe& p, const char* end);
  // Waits for the next client after a client has gone.
  void next_client(transport::pipe& p);

  // Both keys or neither.
  static bool claim_both(const std::string& a, const std::string& b);
  static void unclaim(const std::string& key);

  static std::mutex working_pipes_lock;
  static std::unordered_set<std::string> working_pipes;

  transport::transport& pipeclass;
  transport::pipe_handle host_pipe;
  transport::pipe_handle receiver_pipe;
  std::string td_pipename;
  std::string td_accounts;
  std::mutex trading_data_lock;
  channel_data trading_data;
  channel_data last_sent_data;
  std::uint64_t watch_id = 0;  // the channel's id for the watch pipe
  std::mutex stop_lock;
  std::condition_variable stop_wake;
  bool stopped = false;
  shortage host_shortage, receiver_shortage;  // each used by its end's thread alone
};

}  // namespace oq::relay
