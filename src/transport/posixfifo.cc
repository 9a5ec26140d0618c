// SPDX-License-Identifier: MIT
#include "transport/posixfifo.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "transport/client.h"
#include "transport/framing.h"
#include "transport/pipe_names.h"

namespace oq::transport {
namespace {

constexpr const char* reply_suffix = ".reply";
#if defined(__GLIBC__)
constexpr int large_buffer_bytes = 256 * 1024;
#endif
constexpr const char* lock_suffix = ".lock";
// The longest node is NAME.reply.new, and a file name has at most NAME_MAX bytes.
constexpr std::size_t max_pipe_name_bytes = NAME_MAX - std::char_traits<char>::length(".reply.new");

[[noreturn]] void fail(int code, const std::string& what) {
  throw pipe_error(code, what + ": " + error_text(code));
}

int retry_open(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Interrupts a channel end's blocking call when its pipe is stopped (stoppipe). Its
// handler does nothing: the call returns EINTR, and the call's loop sees the stop.
int stop_signal() { return SIGRTMIN + 3; }

// As open_end_for_reading, for a client's own reply FIFO.
int open_for_reading(const std::string& path, int flags) {
#ifdef O_NOATIME
  int fd = retry_open(path, flags | O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
#endif
  return retry_open(path, flags);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool is_fifo(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

struct fifo_pipe final : pipe {
  std::string name, path;
  int in = -1;   // request FIFO, read end, while a client is connected
  int out = -1;  // reply FIFO, write end; -1 when the client reads no replies
  line_buffer buffer;
  // An accepted connection of a shared pipe: its FIFOs are non-blocking, and every wait
  // on them also watches `wake`, which cancelpipe makes readable for good.
  int wake[2] = {-1, -1};
  // The error that left the last connection without a reply stream (the process was
  // out of descriptors); the next connectpipe reports it before it waits again.
  int starved = 0;
  // For stoppipe: the thread in a call on this pipe, and whether it was stopped.
  std::atomic<bool> stopped{false};
  std::mutex calls_m;
  pthread_t caller{};
  int calls = 0;

  ~fifo_pipe() override {
    drop();
    close_fd(wake[0]);
    close_fd(wake[1]);
  }
  void drop() {
    close_fd(in);
    close_fd(out);
    buffer.clear();
  }
  bool accepted() const { return wake[0] >= 0; }
  // Waits until `fd` is ready for `events`; false when the connection was cancelled.
  bool wait(int fd, short events) const {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }
};

fifo_pipe& as_fifo(pipe& p) { return static_cast<fifo_pipe&>(p); }

[[noreturn]] void throw_stopped(const fifo_pipe& p, const char* op) {
  throw pipe_error(ECANCELED, std::string(op) + " " + p.name + ": the pipe was stopped");
}

// A call on a pipe that stoppipe may have to interrupt. The stop is checked after the
// call is counted, so either stoppipe sees the call or the call sees the stop.
class in_call {
 public:
  in_call(fifo_pipe& p, const char* op) : p_(p) {
    std::lock_guard lock(p.calls_m);
    if (p.stopped) throw_stopped(p, op);
    p.caller = ::pthread_self();
    ++p.calls;
  }
  ~in_call() {
    std::lock_guard lock(p_.calls_m);
    --p_.calls;
  }
  in_call(const in_call&) = delete;
  in_call& operator=(const in_call&) = delete;

 private:
  fifo_pipe& p_;
};

// open(2) for a server's end: a blocking open of a FIFO ends when the pipe is stopped.
int open_end(const fifo_pipe& p, const char* op, const std::string& path, int flags) {
  int fd;
  while ((fd = ::open(path.c_str(), flags | O_CLOEXEC)) < 0 && errno == EINTR)
    if (p.stopped) throw_stopped(p, op);
  return fd;
}

// A read of a FIFO marks it accessed, and that is written to its inode (the writer
// changed it since): a disk write's worth of work for every line read. Nobody needs a
// pipe's access time; only its owner may leave it alone, others read as they would.
int open_end_for_reading(const fifo_pipe& p, const char* op, const std::string& path, int flags) {
#ifdef O_NOATIME
  int fd = open_end(p, op, path, flags | O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
#endif
  return open_end(p, op, path, flags);
}

// Puts a new, empty FIFO under `path`; whoever has the old one open keeps it.
void renew_fifo(const std::string& path, const std::string& pipe_name) {
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  if (::mkfifo(fresh.c_str(), 0600) != 0) fail(errno, "connectpipe " + pipe_name + ": mkfifo " + fresh);
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(fresh.c_str());
    fail(e, "connectpipe " + pipe_name + ": rename " + fresh);
  }
}

// The nodes of a server's own pipes: the registration and watch pipes and the
// channel pipes, each with the helper nodes beside it. Nothing else is ever touched.
bool is_server_pipe(std::string_view node) {
  return node == names::registration || node == names::watch || node.substr(0, names::channel_prefix.size()) == names::channel_prefix;
}

// Whether `node` is a server pipe's FIFO or a helper node of one: NAME, NAME.new,
// NAME.reply, NAME.reply.new (FIFOs) or NAME.lock (an empty regular file).
bool is_server_node(int dir, const std::string& node) {
  struct stat st;
  if (::fstatat(dir, node.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  auto ends = [&](std::string_view suffix) {
    return node.size() > suffix.size() && std::string_view(node).substr(node.size() - suffix.size()) == suffix;
  };
  std::string_view base(node);
  if (S_ISREG(st.st_mode)) {
    if (!ends(lock_suffix) || st.st_size != 0) return false;
    base.remove_suffix(std::strlen(lock_suffix));
  } else if (S_ISFIFO(st.st_mode)) {
    for (std::string_view suffix : {".reply.new", ".reply", ".new"})
      if (ends(suffix)) {
        base.remove_suffix(suffix.size());
        break;
      }
  } else {
    return false;
  }
  return is_server_pipe(base);
}

// Run once this process holds the directory: no other server does, so every node of a
// server pipe here is one that a server which has died left behind. Left there, it
// would be listed, and a client would wait on it for its whole time-out.
void clear_ghosts(int dir_fd) {
  int fd = ::dup(dir_fd);
  if (fd < 0) return;
  DIR* entries = ::fdopendir(fd);
  if (!entries) {
    ::close(fd);
    return;
  }
  std::vector<std::string> ghosts;
  while (const dirent* e = ::readdir(entries)) {
    const std::string node = e->d_name;
    if (is_server_node(dir_fd, node)) ghosts.push_back(node);
  }
  ::closedir(entries);
  for (const auto& node : ghosts) ::unlinkat(dir_fd, node.c_str(), 0);
}

// One server per pipe directory: two processes reading the same FIFOs would split
// each other's lines. Held for the life of the process.
std::mutex dir_lock_mutex;
int dir_lock_fd = -1;

void hold_directory(const std::string& pipe_name) {
  std::lock_guard lock(dir_lock_mutex);
  if (dir_lock_fd >= 0) return;
  int fd = retry_open(wine_pipe_root(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;  // no directory yet: connectpipe reports it
  // A client that asks whether a server runs holds a shared lock for an instant; a
  // server holds its lock for its whole life. A few short tries tell the two apart, so
  // that a client's question does not turn a starting server away.
  int tries = 0;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK && ++tries < 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ::close(fd);
    if (e == EWOULDBLOCK)
      throw pipe_error(e, "createpipe " + pipe_name + ": another server holds the pipe directory " +
                              wine_pipe_root());
    return;
  }
  dir_lock_fd = fd;
  clear_ghosts(fd);
}

}  // namespace

std::string error_text(int code) { return std::strerror(code); }

const std::string& wine_pipe_root() {
  static const std::string root = [] {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
      home = pw->pw_dir;
    }
    return home + "/.wine/dosdevices/pipe";
  }();
  return root;
}

transport& platform_transport() {
  static posixfifo instance;
  return instance;
}

posixfifo::posixfifo() {
  // A write to a client that has gone must give false, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Without SA_RESTART, so that the signal ends the blocking call it lands in.
  struct sigaction stop {};
  stop.sa_handler = [](int) {};
  sigemptyset(&stop.sa_mask);
  ::sigaction(stop_signal(), &stop, nullptr);
#if defined(__GLIBC__)
  // A line buffer grows to a mebibyte for a long or refused line. By default glibc
  // raises its mapping threshold after the first such buffer is freed, and from then on
  // keeps freed buffers of that size in each thread's arena, so a server that has seen
  // bad lines on many channels holds megabytes it does not use. A fixed threshold maps
  // each large buffer on its own and unmaps it when it is freed; small allocations, the
  // lines of normal traffic, are not affected.
  ::mallopt(M_MMAP_THRESHOLD, large_buffer_bytes);
#endif
  (void)wine_pipe_root();
}

pipe_handle posixfifo::createpipe(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    throw pipe_error(EINVAL, "createpipe: a pipe name may not contain '/' or NUL");
  if (name.size() > max_pipe_name_bytes)
    throw pipe_error(ENAMETOOLONG, "createpipe: the pipe name is " + std::to_string(name.size()) +
                                       " bytes, more than the " + std::to_string(max_pipe_name_bytes) +
                                       " that a FIFO's file names leave (a channel name at most " +
                                       std::to_string(max_pipe_name_bytes - names::host_pipe("").size()) + ")");
  hold_directory(name);
  auto p = std::make_unique<fifo_pipe>();
  p->name = name;
  p->path = wine_pipe_root() + "/" + name;
  // Nodes that exist already are used as they are; a missing directory shows at connect.
  const bool made = ::mkfifo(p->path.c_str(), 0600) == 0;
  const bool made_reply = ::mkfifo((p->path + reply_suffix).c_str(), 0600) == 0;
  int lock = retry_open(p->path + lock_suffix, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (lock >= 0) {
    ::close(lock);
  } else if (errno != ENOENT) {
    // Without its lock file no client finds the pipe (out of descriptors, most often):
    // nothing this call made stays.
    const int e = errno;
    if (made) ::unlink(p->path.c_str());
    if (made_reply) ::unlink((p->path + reply_suffix).c_str());
    fail(e, "createpipe " + name + ": open " + p->path + lock_suffix);
  }
  return p;
}

void posixfifo::connectpipe(pipe& handle) {
  auto& p = as_fifo(handle);
  in_call call(p, "connectpipe");
  p.drop();
  const std::string reply = p.path + reply_suffix;
  if (const int e = std::exchange(p.starved, 0))
    fail(e, "connectpipe " + p.name + ": open " + reply + " (a client went without replies)");
  // Blocks in the kernel until a writer opens the node.
  int in = open_end_for_reading(p, "connectpipe", p.path, O_RDONLY | O_NOFOLLOW);
  if (in < 0) fail(errno, "connectpipe " + p.name + ": open " + p.path);
  if (!is_fifo(in)) {
    ::close(in);
    throw pipe_error(EINVAL, "connectpipe " + p.name + ": " + p.path + " is not a FIFO");
  }
  p.in = in;
  // A protocol client opened the reply FIFO before the node, so it is there now; a
  // plain writer has none, and its connection has no reply stream.
  int out = retry_open(reply, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
  // Out of descriptors, the connection goes on without replies, so that what a plain
  // writer sent is not lost; a protocol client sees no reply stream and comes again,
  // after the next connectpipe has said why and the caller has waited.
  if (out < 0 && transient_error(errno)) p.starved = errno;
  if (out >= 0 && is_fifo(out)) {
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) & ~O_NONBLOCK);
    p.out = out;
  } else if (out >= 0) {
    ::close(out);
  }
  try {
    renew_fifo(p.path, p.name);
    renew_fifo(reply, p.name);
  } catch (...) {
    p.drop();
    throw;
  }
}

void posixfifo::disconnectpipe(pipe& p) { as_fifo(p).drop(); }

void posixfifo::closepipe(pipe& handle) {
  auto& p = as_fifo(handle);
  p.drop();
  int error = 0;
  std::string failed;
  for (const std::string& path : {p.path, p.path + reply_suffix, p.path + lock_suffix}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !error) {
      error = errno;
      failed = path;
    }
  }
  if (error) fail(error, "closepipe " + p.name + ": unlink " + failed);
}

std::optional<line_fields> posixfifo::readpipe(pipe& handle) {
  auto& p = as_fifo(handle);
  in_call call(p, "readpipe");
  char chunk[16384];
  for (;;) {
    if (auto line = p.buffer.take_line()) return split_line(*line);
    if (p.in < 0) return std::nullopt;
    ssize_t n = ::read(p.in, chunk, sizeof chunk);
    if (n > 0) {
      p.buffer.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      if (p.stopped) throw_stopped(p, "readpipe");
      continue;
    } else if (n < 0 && errno == EAGAIN && p.accepted() && p.wait(p.in, POLLIN)) {
      continue;
    } else {
      p.buffer.clear();  // the client has gone; a partial line goes with it
      return std::nullopt;
    }
  }
}

bool write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool posixfifo::writepipe(pipe& handle, const data_to_write& data) {
  auto& p = as_fifo(handle);
  if (p.out < 0) return false;
  if (!p.accepted()) {
    try {
      in_call call(p, "writepipe");
      const std::string bytes = frame(data);
      std::string_view rest(bytes);
      while (!rest.empty()) {
        ssize_t n = ::write(p.out, rest.data(), rest.size());
        if (n < 0 && errno == EINTR && !p.stopped) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    } catch (const std::exception&) {
      return false;  // stopped, or no memory for the line's framing
    }
  }
  const std::string bytes = frame(data);
  std::string_view rest(bytes);
  while (!rest.empty()) {
    ssize_t n = ::write(p.out, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!p.wait(p.out, POLLOUT)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool posixfifo::trywritepipe(pipe& handle, std::string_view bytes) {
  auto& p = as_fifo(handle);
  if (p.out < 0 || !p.accepted()) return false;
  // Up to PIPE_BUF bytes, a write to a non-blocking FIFO is whole or refused: never a
  // part that would leave the rest to another thread.
  if (bytes.size() > PIPE_BUF) return false;
  ssize_t n;
  do n = ::write(p.out, bytes.data(), bytes.size());
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

bool posixfifo::waitwritable(pipe& handle) {
  auto& p = as_fifo(handle);
  if (p.out < 0 || !p.accepted()) return true;
  return p.wait(p.out, POLLOUT);
}

pipe_handle posixfifo::createsharedpipe(const std::string& name) { return createpipe(name); }

pipe_handle posixfifo::acceptpipe(pipe& handle) {
  auto& p = as_fifo(handle);
  // The renewal in connectpipe hands this client's FIFOs to it alone; the names then
  // lead the next client to fresh ones, so the pipe can take it while this one stays.
  connectpipe(p);
  auto c = std::make_unique<fifo_pipe>();
  c->name = p.name;
  c->in = std::exchange(p.in, -1);
  c->out = std::exchange(p.out, -1);
  if (::pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    c->wake[0] = c->wake[1] = -1;
    fail(e, "acceptpipe " + p.name + ": pipe");
  }
  for (int fd : {c->in, c->out})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef F_SETPIPE_SZ
  // The smallest buffer the kernel gives (a page): what a watcher has not read waits
  // in the server, where a newer change replaces it, not in a FIFO of older lines.
  if (c->out >= 0) ::fcntl(c->out, F_SETPIPE_SZ, 1);
#endif
  return c;
}

bool posixfifo::writeline(pipe& handle, std::string_view head, const line_fields& fields) {
  auto& p = as_fifo(handle);
  if (p.out < 0 || !p.accepted()) return transport::writeline(handle, head, fields);
  // The pieces as they are: the fields stay where the channel keeps them.
  std::vector<iovec> pieces;
  pieces.reserve(2 * fields.size() + 2);
  auto add = [&](const char* data, std::size_t n) {
    if (n) pieces.push_back({const_cast<char*>(data), n});
  };
  static const char tab = '\t';
  add(head.data(), head.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::size_t n = fields[i].size();
    if (i + 1 == fields.size() && n && fields[i].back() == '\n') --n;
    add(&tab, 1);
    add(fields[i].data(), n);
  }
  add("\r\n", 2);
  std::size_t at = 0;
  while (at < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - at, IOV_MAX));
    ssize_t n = ::writev(p.out, pieces.data() + at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!p.wait(p.out, POLLOUT)) return false;
      continue;
    }
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    while (at < pieces.size() && done >= pieces[at].iov_len) done -= pieces[at++].iov_len;
    if (done) {
      pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + done;
      pieces[at].iov_len -= done;
    }
  }
  return true;
}

namespace {

// The pids.max of the cgroup this process runs in, and the file that holds it: of the
// pids controller's hierarchy (cgroup v1) or of the unified one (v2). Nothing without
// such a bound.
std::optional<std::pair<std::size_t, std::string>> pids_limit() {
  std::ifstream self("/proc/self/cgroup");
  for (std::string line; std::getline(self, line);) {
    // "ID:CONTROLLERS:PATH"; v2 has no controllers.
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
    std::string file;
    if (controllers.empty())
      file = "/sys/fs/cgroup" + path + "/pids.max";
    else if (("," + controllers + ",").find(",pids,") != std::string::npos)
      file = "/sys/fs/cgroup/pids" + path + "/pids.max";
    else
      continue;
    std::ifstream max(file);
    unsigned long n = 0;
    if (max >> n) return std::pair{static_cast<std::size_t>(n), file};
  }
  return std::nullopt;
}

}  // namespace

resource_limits posixfifo::limits() {
  resource_limits l;
  l.descriptor_hint = "the open-file limit (ulimit -n in the shell that starts the server, LimitNOFILE= in its unit)";
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      // An unlimited hard limit cannot be the soft one; the kernel's own bound can.
      if (raised.rlim_max == RLIM_INFINITY) {
        raised.rlim_cur = 1 << 20;
        std::ifstream nr_open("/proc/sys/fs/nr_open");
        unsigned long n = 0;
        if (nr_open >> n && n > 0) raised.rlim_cur = n;
      } else {
        raised.rlim_cur = raised.rlim_max;
      }
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur != RLIM_INFINITY) l.descriptors = static_cast<std::size_t>(files.rlim_cur);
  }
  // A thread counts as a process against the user's limit, which other processes
  // share; root is not held to it.
  rlimit procs{};
  if (::getuid() != 0 && ::getrlimit(RLIMIT_NPROC, &procs) == 0 && procs.rlim_cur != RLIM_INFINITY &&
      static_cast<std::size_t>(procs.rlim_cur) < l.threads) {
    l.threads = static_cast<std::size_t>(procs.rlim_cur);
    l.thread_hint = "the user's process limit (ulimit -u, LimitNPROC= in the unit)";
  }
  // A pids cgroup (a unit's TasksMax=) bounds the tasks of all its processes, root's too.
  if (auto group = pids_limit(); group && group->first < l.threads) {
    l.threads = group->first;
    l.thread_hint = "the tasks of the server's cgroup (" + group->second + ", TasksMax= in its unit)";
  }
  return l;
}

std::optional<std::string> posixfifo::unavailable() {
  struct stat st;
  const std::string& root = wine_pipe_root();
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return "the pipe directory " + root + " does not exist: create it ('mkdir -p " + root +
         "', or 'wineboot' to make the Wine prefix), or start the server with scripts/run, which does; "
         "the server waits for it and starts then";
}

void posixfifo::stoppipe(pipe& handle) noexcept {
  auto& p = as_fifo(handle);
  p.stopped = true;
  for (;;) {
    {
      std::lock_guard lock(p.calls_m);
      if (p.calls == 0) return;
      ::pthread_kill(p.caller, stop_signal());
    }
    // A signal that came just before the call blocked ended nothing; the next one does.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool transient_error(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case ENOSPC:
    case EDQUOT:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

void posixfifo::cancelpipe(pipe& handle) noexcept {
  auto& p = as_fifo(handle);
  if (p.wake[1] >= 0) {
    const char byte = 0;
    // Once readable it stays so (nothing reads it): every wait from now on ends at once.
    while (::write(p.wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

void write_console(console_stream s, std::string_view bytes) {
  write_fd(s == console_stream::out ? STDOUT_FILENO : STDERR_FILENO, bytes);
}

// A pipe, socket or terminal that polls writable takes a console line without a wait
// (a pipe has a free page, a terminal fewer than 256 bytes pending, a socket most of its
// buffer free); a file always does.
bool write_console_now(console_stream s, std::string_view bytes) {
  pollfd p{s == console_stream::out ? STDOUT_FILENO : STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
  write_fd(p.fd, bytes);
  return true;
}

// ---- the client side ------------------------------------------------------------

namespace {

// A blocking call that must give up at a deadline: a repeating SIGALRM interrupts it
// (the handler is installed without SA_RESTART), and the caller looks at the clock.
// Where the system can, the signal goes to the waiting thread alone, from a timer of
// its own, so that threads of one program waiting at once do not cut each other's
// waits short or steal each other's signals (the library runs in other programs).
class alarm_timer {
 public:
  explicit alarm_timer(clock::time_point deadline) {
    struct sigaction old {};
    ::sigaction(SIGALRM, nullptr, &old);
    // A program's own handler stays; it must be installed without SA_RESTART.
    if (!(old.sa_flags & SA_SIGINFO) && (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN)) {
      struct sigaction sa {};
      sa.sa_handler = [](int) {};
      ::sigaction(SIGALRM, &sa, nullptr);
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
    if (left.count() < 1) left = std::chrono::microseconds(1);
#ifdef SIGEV_THREAD_ID
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
#ifdef sigev_notify_thread_id
    ev.sigev_notify_thread_id = static_cast<pid_t>(::gettid());
#else
    ev._sigev_un._tid = static_cast<pid_t>(::gettid());
#endif
    if (::timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0) {
      own_timer_ = true;
      itimerspec t{};
      t.it_value.tv_sec = left.count() / 1000000;
      t.it_value.tv_nsec = (left.count() % 1000000) * 1000;
      t.it_interval.tv_nsec = 10000000;  // fires again, in case it hit before the call blocked
      ::timer_settime(timer_, 0, &t, nullptr);
      return;
    }
#endif
    itimerval t{};
    t.it_value.tv_sec = left.count() / 1000000;
    t.it_value.tv_usec = left.count() % 1000000;
    t.it_interval.tv_usec = 10000;
    ::setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~alarm_timer() {
#ifdef SIGEV_THREAD_ID
    if (own_timer_) {
      ::timer_delete(timer_);
      return;
    }
#endif
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
  }
  alarm_timer(const alarm_timer&) = delete;
  alarm_timer& operator=(const alarm_timer&) = delete;

 private:
#ifdef SIGEV_THREAD_ID
  timer_t timer_{};
  bool own_timer_ = false;
#endif
};

int poll_ms(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

class fifo_client final : public client_stream {
 public:
  // `first`: a reply byte that the connection check took, handed out first.
  fifo_client(int lock, int replies, int requests, std::optional<char> first)
      : lock_(lock), replies_(replies), requests_(requests), first_(first) {}
  ~fifo_client() override {
    close_fd(requests_);
    close_fd(replies_);
    close_fd(lock_);  // last: the next client may start only once this one is gone
  }
  bool write_all(std::string_view bytes) override { return requests_ >= 0 && write_fd(requests_, bytes); }
  long read_some(char* buf, std::size_t n, clock::time_point deadline) override {
    if (first_ && n > 0) {
      buf[0] = *first_;
      first_.reset();
      return 1;
    }
    // A read that filled the buffer left more behind, most likely: read again before
    // asking poll, which would only say so.
    if (!emptied_) {
      if (long got = read_now(buf, n); got >= 0) return got;
    }
    for (;;) {
      pollfd pfd{replies_, POLLIN, 0};
      int r = ::poll(&pfd, 1, poll_ms(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return -1;
      ssize_t got = ::read(replies_, buf, n);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      emptied_ = got >= 0 && static_cast<std::size_t>(got) < n;
      return got < 0 ? 0 : static_cast<long>(got);
    }
  }
  // A read of a FIFO takes all it holds up to n bytes, so one that took fewer emptied it.
  long read_now(char* buf, std::size_t n) override {
    if (first_ && n > 0) return read_some(buf, n, clock::now());
    if (emptied_) return -1;
    ssize_t got;
    do got = ::read(replies_, buf, n);
    while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EAGAIN) {
      emptied_ = true;
      return -1;
    }
    emptied_ = got >= 0 && static_cast<std::size_t>(got) < n;
    return got < 0 ? 0 : static_cast<long>(got);
  }
  bool finish(clock::time_point deadline) override {
    close_fd(requests_);  // the server reads what is left, sees the end, and hangs up
    return read_to_end(deadline);
  }

 private:
  int lock_, replies_, requests_;
  std::optional<char> first_;
  bool emptied_ = false;  // the last read took less than it could: the FIFO held no more
};

// The queue of a pipe: an exclusive record lock on the whole NAME.lock, held by the
// open file description. Windows programs under Wine lock the same file with
// LockFileEx, which Wine's server turns into such a lock, so both take turns (flock
// would not see theirs). Falls back to a process-owned lock where there are no OFD
// locks; that one is dropped by any close of the file in this process, but the
// client opens the file only here.
bool take_queue_lock(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
#ifdef F_OFD_SETLKW
  return ::fcntl(fd, F_OFD_SETLKW, &whole) == 0;
#else
  return ::fcntl(fd, F_SETLKW, &whole) == 0;
#endif
}

// Whether the server has swapped fresh FIFOs in under both names since this client
// opened them (or the pipe is gone): from then on no later client can join this
// connection.
bool renewed(const std::string& path, int requests, int replies) {
  struct stat node, mine;
  for (auto [p, fd] : {std::pair{path, requests}, std::pair{path + reply_suffix, replies}}) {
    if (::stat(p.c_str(), &node) != 0) continue;
    if (::fstat(fd, &mine) != 0) return false;
    if (node.st_ino == mine.st_ino && node.st_dev == mine.st_dev) return false;
  }
  return true;
}

// Whether a server holds the pipe directory open as `dir`: a server keeps an exclusive
// flock on it for its whole life, so a shared one is refused. The test takes a shared
// lock and lets go at once (a server starting in that very instant tries again a moment
// later). Nothing where locks fail otherwise: no telling.
std::optional<bool> server_holds(int dir) {
  if (::flock(dir, LOCK_SH | LOCK_NB) == 0) {
    ::flock(dir, LOCK_UN);
    return false;
  }
  if (errno == EWOULDBLOCK) return true;
  return std::nullopt;
}

// Whether surely no server runs on this pipe directory: none holds it, or there is none.
bool surely_no_server() {
  int dir = retry_open(wine_pipe_root(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) return errno == ENOENT || errno == ENOTDIR;
  const std::optional<bool> held = server_holds(dir);
  ::close(dir);
  return held.has_value() && !*held;
}

// Whether a server surely runs on this pipe directory.
bool server_runs() {
  int dir = retry_open(wine_pipe_root(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) return false;
  const bool held = server_holds(dir).value_or(false);
  ::close(dir);
  return held;
}

}  // namespace

std::unique_ptr<client_stream> connect_client(const std::string& name, std::chrono::milliseconds timeout,
                                              const connect_options& options) {
  // A write to a server that has gone must fail, not end the program; a program with a
  // SIGPIPE handler of its own keeps it (the write fails all the same).
  struct sigaction pipe_action {};
  if (::sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_DFL &&
      !(pipe_action.sa_flags & SA_SIGINFO))
    ::signal(SIGPIPE, SIG_IGN);
  const auto deadline = clock::now() + timeout;
  const std::string path = wine_pipe_root() + "/" + name;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", timeout.count() / 1000.0);
  auto no_server = [&] {
    return connect_error("no server took the connection on pipe " + name + " within " + secs + " s (" +
                         path + ")", true);
  };
  if (name.find('/') != std::string::npos) throw connect_error("invalid pipe name: " + name);
  // Without a server nothing would ever take the connection: say so now, not at the
  // deadline. Nodes that a killed server left behind change nothing.
  if (surely_no_server()) throw connect_error::no_server(no_server_text(name, path));
  int lock;
  // The server makes the nodes when it creates the pipe; wait for them, while a server
  // runs only for the grace period that its creation of a pipe may take.
  // The lock test is made seldom: a server starting in that very instant is turned away.
  auto next_probe = clock::now() + missing_pipe_grace;
  while ((lock = retry_open(path + lock_suffix, O_RDWR | O_NOFOLLOW)) < 0) {
    if (errno != ENOENT) throw connect_error("cannot open " + path + lock_suffix + ": " + error_text(errno));
    const auto now = clock::now();
    if (now >= next_probe || now >= deadline) {
      if (server_runs()) throw connect_error::no_such_pipe(no_such_pipe_text(name, path));
      next_probe = now + std::chrono::seconds(1);
    }
    if (now >= deadline) throw no_server();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    alarm_timer timer(deadline);
    while (!take_queue_lock(lock)) {
      if (errno != EINTR || clock::now() >= deadline) {
        ::close(lock);
        // Other clients hold the pipe's queue: the server serves them, not this one.
        throw connect_error("pipe " + name + " is busy: other clients held it for all of " + secs + " s (" +
                                path + ")", true);
      }
    }
  }
  for (;;) {
    int replies = -1, requests = -1;
    {
      alarm_timer timer(deadline);
      replies = open_for_reading(path + reply_suffix, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      if (replies < 0) {
        int e = errno;
        ::close(lock);
        throw connect_error("cannot open " + path + reply_suffix + ": " + error_text(e));
      }
      for (;;) {
        requests = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (requests >= 0) break;
        int e = errno;
        if (e == EINTR && clock::now() < deadline) continue;
        ::close(replies);
        ::close(lock);
        if (e == EINTR) throw no_server();
        throw connect_error("cannot open " + path + ": " + error_text(e));
      }
    }
    // Nothing is sent before the server has renewed the FIFOs of this connection: a
    // client that died before that, with half a line sent, would leave the next client
    // the same FIFOs, and that half line in front of its first line. The server does it
    // right after it takes the connection, so this wait is short.
    while (!renewed(path, requests, replies)) {
      if (clock::now() >= deadline) {
        ::close(requests);
        ::close(replies);
        ::close(lock);
        throw no_server();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A client that died between its open of NAME and the renewal let this one in early,
    // onto its connection, whose reply end the server may have tried to open while no
    // one read it: then that connection has no reply stream, and a reply would never
    // come, nor the hang-up. Before anything is sent, an end of file here says so (the
    // server ends a connection only on what its client sends): leaving it ends it, and
    // the renewed FIFOs give a connection of this client's own.
    char first;
    ssize_t got;
    do got = ::read(replies, &first, 1);
    while (got < 0 && errno == EINTR);
    if (got == 0) {
      ::close(requests);
      ::close(replies);
      continue;
    }
    // The connection keeps the FIFOs it was opened on, so the queue can go at once.
    if (options.shared) close_fd(lock);
    return std::make_unique<fifo_client>(lock, replies, requests,
                                         got == 1 ? std::optional<char>(first) : std::nullopt);
  }
}

std::vector<std::string> list_pipes() {
  const std::string& root = wine_pipe_root();
  int dir = retry_open(root, O_RDONLY | O_DIRECTORY);
  if (dir < 0) {
    if (errno == ENOENT) return {};  // no directory, so no server either
    fail(errno, "list " + root);
  }
  // Nodes outlive a killed server. Where locks fail, there is no telling, and the
  // nodes are listed.
  if (!server_holds(dir).value_or(true)) {
    ::close(dir);
    return {};
  }
  DIR* entries = ::fdopendir(dir);
  if (!entries) {
    int e = errno;
    ::close(dir);
    fail(e, "list " + root);
  }
  auto is = [dir](const std::string& node, mode_t type) {
    struct stat st;
    return ::fstatat(dir, node.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type;
  };
  // createpipe makes a lock file beside every pipe node and beside nothing else, so
  // this tells pipes from helper nodes whatever their names end with.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(entries)) {
    const std::string node = e->d_name;
    if (is(node, S_IFIFO) && is(node + lock_suffix, S_IFREG)) names.push_back(node);
    errno = 0;
  }
  int e = errno;
  ::closedir(entries);
  if (e) fail(e, "list " + root);
  return names;
}

std::string_view forbidden_name_characters() { return "/"; }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

long read_input(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? 0 : static_cast<long>(got);
  }
}

void set_binary_stdio() {}

}  // namespace oq::transport
