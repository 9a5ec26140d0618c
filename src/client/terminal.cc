// SPDX-License-Identifier: MIT
#include "client/terminal.h"

#include <string>

#include "transport/transport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace oq::client::terminal {

namespace {
// Back to the main screen with the cursor shown.
constexpr char leave[] = "\x1b[?25h\x1b[?1049l";
// The alternate screen comes first and the cursor is hidden after it; `leave` undoes the two in
// reverse order.
constexpr char enter[] = "\x1b[?1049h\x1b[?25l";
}  // namespace

void session::draw(std::string_view frame) { transport::write_console(transport::console_stream::out, frame); }

#ifdef _WIN32

namespace {
HANDLE in_handle() { return ::GetStdHandle(STD_INPUT_HANDLE); }
HANDLE out_handle() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }
// Kept outside the session because the control handler is given no pointer to it. A second session
// alive at once would overwrite these with the modes the first one set.
DWORD saved_in = 0, saved_out = 0;
UINT saved_cp = 0;
bool have_in = false;

// Runs from the destructor and from the control handler. The escapes go out before the old output
// mode returns, since they need virtual terminal processing.
void give_back() {
  DWORD n = 0;
  ::WriteFile(out_handle(), leave, sizeof leave - 1, &n, nullptr);
  if (have_in) ::SetConsoleMode(in_handle(), saved_in);
  ::SetConsoleMode(out_handle(), saved_out);
  if (saved_cp) ::SetConsoleOutputCP(saved_cp);
}

BOOL WINAPI on_ctrl(DWORD) {
  give_back();
  ::ExitProcess(130);
}
}  // namespace

bool output_is_terminal() {
  DWORD m;
  // The call fails on a file or a pipe, which is how redirected output is told from a console.
  return ::GetConsoleMode(out_handle(), &m) != 0;
}

bool input_is_terminal() {
  DWORD m;
  return ::GetConsoleMode(in_handle(), &m) != 0;
}

size window_size() {
  size s;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(out_handle(), &info)) {
    // The window's edges are inclusive, so Left 0 and Right 119 make 120 columns.
    const int cols = info.srWindow.Right - info.srWindow.Left + 1, rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (cols > 0) s.cols = static_cast<std::size_t>(cols);
    if (rows > 0) s.rows = static_cast<std::size_t>(rows);
  }
  return s;
}

session::session() {
  ::GetConsoleMode(out_handle(), &saved_out);
  ::SetConsoleMode(out_handle(), saved_out | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  saved_cp = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(CP_UTF8);
  have_in = ::GetConsoleMode(in_handle(), &saved_in) != 0;
  if (have_in)
    ::SetConsoleMode(in_handle(), (saved_in & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE)) |
                                      ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS);
  ::SetConsoleCtrlHandler(on_ctrl, TRUE);
  draw(enter);
}

session::~session() { give_back(); }

int session::read_key() {
  if (!have_in) return no_input;
  for (;;) {
    INPUT_RECORD r;
    DWORD n = 0;
    if (!::ReadConsoleInputW(in_handle(), &r, 1, &n)) return no_input;
    if (n != 1) continue;
    if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) return resized;
    // Key releases and keys without a character, such as a lone Shift, are passed over and the
    // wait goes on.
    if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown && r.Event.KeyEvent.uChar.UnicodeChar)
      return r.Event.KeyEvent.uChar.UnicodeChar;
  }
}

#else

namespace {
termios saved{};
bool have_saved = false;
int wake_pipe[2] = {-1, -1};

// Also called inside signal handlers, so it may use only async-signal-safe calls such as tcsetattr
// and write.
void give_back() {
  if (have_saved) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, leave, sizeof leave - 1);
}

// Exits as shells report a death by signal: SIGINT is 2, which gives 130. _exit skips the exit
// handlers and stdio flushing, which must not run in a signal handler.
void on_end(int sig) {
  give_back();
  ::_exit(128 + sig);
}

// Turns the signal into a byte that poll can see. errno is put back because the handler may run
// between a failed call and the check of its errno.
void on_resize(int) {
  const int e = errno;
  const char c = 'r';
  [[maybe_unused]] auto n = ::write(wake_pipe[1], &c, 1);
  errno = e;
}

void handle(int sig, void (*f)(int)) {
  struct sigaction sa {};
  sa.sa_handler = f;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}
}  // namespace

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }
bool input_is_terminal() { return ::isatty(STDIN_FILENO) != 0; }

size window_size() {
  size s;
  winsize w{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0) {
    // A terminal that does not know its size reports 0, and the defaults of 80 by 24 then stay.
    if (w.ws_col) s.cols = w.ws_col;
    if (w.ws_row) s.rows = w.ws_row;
  }
  return s;
}

session::session() {
  if (input_is_terminal() && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    have_saved = true;
    termios raw = saved;
    // Keys one at a time, unechoed; Ctrl-C still ends the program (ISIG stays).
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  }
  if (::pipe(wake_pipe) == 0) {
    ::fcntl(wake_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(wake_pipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK);
    // Installed only once the pipe exists, because on_resize writes to it.
    handle(SIGWINCH, on_resize);
  }
  handle(SIGINT, on_end);
  handle(SIGTERM, on_end);
  handle(SIGHUP, on_end);
  draw(enter);
}

session::~session() {
  handle(SIGINT, SIG_DFL);
  handle(SIGTERM, SIG_DFL);
  handle(SIGHUP, SIG_DFL);
  give_back();
}

int session::read_key() {
  if (!have_saved) {
    // No keys to read, but a resize still wakes the view.
    for (char c; wake_pipe[0] >= 0;) {
      const auto n = ::read(wake_pipe[0], &c, 1);
      if (n == 1) return resized;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    return no_input;
  }
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    // Without a wake pipe only the first entry is polled, and the second keeps its zero revents.
    if (::poll(fds, wake_pipe[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return no_input;
    }
    // A resize goes before a waiting key, which stays unread for the next call.
    if (fds[1].revents & POLLIN) {
      char c;
      [[maybe_unused]] auto n = ::read(wake_pipe[0], &c, 1);
      return resized;
    }
    // Hang-up and error count as readable, so that the read below meets the end and gives
    // `no_input` instead of poll returning at once forever.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Unsigned, so that byte 0xFF comes back as 255 and not as -1, which is `no_input`.
      unsigned char c;
      const auto n = ::read(STDIN_FILENO, &c, 1);
      if (n == 1) return c;
      if (n < 0 && errno == EINTR) continue;
      return no_input;
    }
  }
}

#endif

}  // namespace oq::client::terminal
