// SPDX-License-Identifier: MIT
#include "transport/process.h"

#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace oq::transport {
namespace {

std::mutex m;
std::condition_variable cv;
bool stop = false;

// Runs on a thread of its own, so it may wake the waiting thread. For the close
// event, Windows ends the process once the handler returns: wait a little for the
// program to disconnect first.
BOOL WINAPI on_console_event(DWORD event) {
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(2000);
  return TRUE;
}

}  // namespace

void catch_stop_requests() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void wait_for_stop_request() {
  std::unique_lock lock(m);
  cv.wait(lock, [] { return stop; });
}

std::string errno_text(int err) {
  if (err < 10000) return std::strerror(err);
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(err),
                           0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == '.')) --n;
  return n ? std::string(buf, n) : "socket error " + std::to_string(err);
}

}  // namespace oq::transport
