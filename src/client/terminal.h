// SPDX-License-Identifier: MIT
// The console of a live view: whether there is one, its size, and keys read one at a
// time. Windows consoles take the same ANSI escapes as terminals elsewhere.
#pragma once

#include <cstddef>
#include <string_view>

namespace oq::client::terminal {

bool output_is_terminal();
bool input_is_terminal();

struct size {
  std::size_t cols = 80, rows = 24;
};
size window_size();

// Holds the console for a live view: keys without echo and without Enter, the
// alternate screen, no cursor. Gives it back when it ends, and when a signal (Ctrl-C)
// or the console's closing ends the program.
class session {
 public:
  session();
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Waits for a key and gives its character; `resized` when the window changed size,
  // `no_input` once keys cannot come (the input ended or is no console).
  int read_key();
  static constexpr int resized = -2;
  static constexpr int no_input = -1;

  // Writes a whole frame with one write.
  static void draw(std::string_view frame);
};

}  // namespace oq::client::terminal
