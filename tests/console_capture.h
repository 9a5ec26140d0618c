// SPDX-License-Identifier: MIT
// The server's console lines as a test in its own process sees them: without their time
// stamps, standard output and standard error apart, with a wait for a line to come.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "relay/console.h"

namespace oq::test {

class console {
 public:
  console() {
    relay::set_console_sink([this](transport::console_stream s, std::string_view line) {
      std::lock_guard lock(m_);
      std::string text(line.substr(0, line.size() - 1));
      if (text != "DEBUG MODE") text = text.substr(text.find(' ', text.find(' ') + 1) + 1);
      (s == transport::console_stream::out ? out_ : err_).push_back(text);
      cv_.notify_all();
    });
  }
  ~console() { relay::set_console_sink(nullptr); }
  console(const console&) = delete;
  console& operator=(const console&) = delete;

  std::vector<std::string> out() {
    std::lock_guard lock(m_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(m_);
    std::string all;
    for (const auto& l : err_) all += l + "\n";
    return all;
  }
  // How many lines of standard output are `message`.
  int count(const std::string& message) {
    std::lock_guard lock(m_);
    return static_cast<int>(std::count(out_.begin(), out_.end(), message));
  }
  // How many lines of standard error hold `part`.
  int count_err(const std::string& part) {
    std::lock_guard lock(m_);
    return static_cast<int>(
        std::count_if(err_.begin(), err_.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
  // Waits, with a generous deadline, until standard output has had `message` `times` times.
  bool wait_for(const std::string& message, int times = 1) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return std::count(out_.begin(), out_.end(), message) >= times; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> out_, err_;
};

}  // namespace oq::test
