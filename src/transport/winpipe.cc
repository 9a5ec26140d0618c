// SPDX-License-Identifier: MIT
// Windows transport: each pipe is the named pipe "\\.\pipe\" + NAME with a single
// instance, so one name is held by one server in the whole system; a second creation
// fails with ERROR_PIPE_BUSY, which is how a second server or a second registration of
// a running name is turned away.
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "transport/client.h"
#include "transport/framing.h"
#include "transport/transport.h"
#include "transport/winfifo.h"

namespace oq::transport {
namespace {

constexpr std::string_view forbidden_in_names("\\/\0", 3);

[[noreturn]] void fail(DWORD code, const std::string& what) {
  throw pipe_error(static_cast<int>(code), what + ": " + error_text(static_cast<int>(code)));
}

// Names travel as UTF-8; the wide-character API takes them as UTF-16.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) fail(::GetLastError(), "pipe name is not valid UTF-8");
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring full_name(const std::string& name) { return L"\\\\.\\pipe\\" + widen(name); }

// The pipes' security: one ACE, full access for the user this process runs as. The
// default descriptor would let every local account, and the anonymous one, connect
// and read what a receiver pipe hands its first client unasked.
class owner_only {
 public:
  owner_only() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      error_ = ::GetLastError();
      return;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    BOOL ok = size && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    error_ = ok ? 0 : ::GetLastError();
    ::CloseHandle(token);
    if (!ok) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
      error_ = ::GetLastError();
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  // Without it no pipe is made: falling back to the default would open the pipes to all.
  SECURITY_ATTRIBUTES* get(const std::string& pipe_name) {
    if (error_) fail(error_, "createpipe " + pipe_name + ": cannot build the security descriptor");
    return &attributes_;
  }

 private:
  DWORD error_ = 0;
  std::string user_, acl_;  // byte buffers with the lifetime of the descriptor
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

struct named_pipe final : pipe {
  std::string name;
  HANDLE h = INVALID_HANDLE_VALUE;
  // Every handle that a call may block on is overlapped, and each such wait also
  // waits on `cancel`, a manual-reset event: set by cancelpipe on an accepted
  // connection, by stoppipe on a pipe of createpipe, it ends every wait from then on.
  // (A thread blocked in a read of a synchronous handle would also hold up a write to
  // it from another thread.) The listening instance of a shared pipe has none.
  bool shared = false;
  HANDLE cancel = nullptr;
  // A pipe of createpipe is used by one thread at a time: its I/O takes this event
  // rather than one made for each call. Accepted connections, read and written by two
  // threads at once, make one per call.
  HANDLE io = nullptr;

  // The relay drops handles of ends it did not start; the OS handle goes with them.
  ~named_pipe() override {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (cancel) ::CloseHandle(cancel);
    if (io) ::CloseHandle(io);
  }
  bool cancelled() const { return cancel && ::WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0; }
  // Waits for the overlapped operation `ov`, which the call started (`pending`: it did
  // not complete at once), or for `cancel`; a cancelled one is cancelled in the kernel
  // too, and waited for, as `ov` must outlive it. False when it failed or was cancelled.
  bool finish(OVERLAPPED& ov, bool pending, DWORD& done) {
    if (pending) {
      HANDLE waits[2] = {ov.hEvent, cancel};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    }
    const bool ok = ::GetOverlappedResult(h, &ov, &done, TRUE) != 0;
    const DWORD error = ::GetLastError();
    if (cancelled()) return false;
    ::SetLastError(error);  // the operation's own, for the caller to report
    return ok;
  }
  // One read or write of up to n bytes; false on failure or cancellation.
  bool transfer(bool write, char* buf, DWORD n, DWORD& done) {
    if (!cancel)
      return (write ? ::WriteFile(h, buf, n, &done, nullptr) : ::ReadFile(h, buf, n, &done, nullptr)) != 0;
    if (cancelled()) return false;
    OVERLAPPED ov{};
    ov.hEvent = io ? io : ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return false;
    BOOL ok = write ? ::WriteFile(h, buf, n, nullptr, &ov) : ::ReadFile(h, buf, n, nullptr, &ov);
    bool result = (ok || ::GetLastError() == ERROR_IO_PENDING) && finish(ov, !ok, done);
    if (!io) ::CloseHandle(ov.hEvent);
    return result;
  }
};

// A call on a pipe that stoppipe has stopped, or stops while the call waits.
[[noreturn]] void throw_stopped(const named_pipe& p, const char* op) {
  throw pipe_error(ERROR_OPERATION_ABORTED, std::string(op) + " " + p.name + ": the pipe was stopped");
}

HANDLE new_event(const std::string& what) {
  HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!e) fail(::GetLastError(), what + ": CreateEvent");
  return e;
}

named_pipe& as_named(pipe& p) {
  auto& np = static_cast<named_pipe&>(p);
  if (np.h == INVALID_HANDLE_VALUE) throw pipe_error(ERROR_INVALID_HANDLE, "pipe " + np.name + " is closed");
  return np;
}

// Refused before the platform sees them: path normalisation could otherwise lead a
// registered name to another channel's pipe.
void check_name(const std::string& name) {
  if (name.find_first_of(forbidden_in_names) != std::string::npos)
    throw pipe_error(ERROR_INVALID_NAME, "createpipe: a pipe name may not contain '\\', '/' or NUL");
}

SECURITY_ATTRIBUTES* pipe_security(const std::string& name);

HANDLE shared_instance(const std::string& name, bool first) {
  const std::wstring full = full_name(name);
  HANDLE h = ::CreateNamedPipeW(full.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, 65536, 4096, 0, pipe_security(name));
  if (h == INVALID_HANDLE_VALUE) fail(::GetLastError(), (first ? "createpipe " : "acceptpipe ") + name);
  return h;
}

SECURITY_ATTRIBUTES* pipe_security(const std::string& name) {
  static owner_only security;
  return security.get(name);
}

class winpipe final : public transport {
 public:
  pipe_handle createpipe(const std::string& name) override {
    check_name(name);
    const std::wstring full = full_name(name);
    // Overlapped, so that stoppipe can end a wait for a client, a read or a write.
    HANDLE h = ::CreateNamedPipeW(full.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  1, 256, 256, 0, pipe_security(name));
    if (h == INVALID_HANDLE_VALUE) fail(::GetLastError(), "createpipe " + name);
    auto p = std::make_unique<named_pipe>();
    p->name = name;
    p->h = h;  // closed with p, should an event below fail
    p->cancel = new_event("createpipe " + name);
    p->io = new_event("createpipe " + name);
    return p;
  }

  // The first instance is made with FILE_FLAG_FIRST_PIPE_INSTANCE, so that a name held
  // by another process is refused as a single-instance one is; acceptpipe then makes
  // one more instance for each client.
  pipe_handle createsharedpipe(const std::string& name) override {
    check_name(name);
    auto p = std::make_unique<named_pipe>();
    p->name = name;
    p->shared = true;
    p->h = shared_instance(name, true);
    return p;
  }

  pipe_handle acceptpipe(pipe& handle) override {
    auto& p = static_cast<named_pipe&>(handle);
    // A listener that failed to make the next instance left none; it tries again.
    if (p.h == INVALID_HANDLE_VALUE) p.h = shared_instance(p.name, false);
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!ov.hEvent) fail(::GetLastError(), "acceptpipe " + p.name + ": CreateEvent");
      DWORD e = ERROR_SUCCESS;
      if (!::ConnectNamedPipe(p.h, &ov)) {
        e = ::GetLastError();
        if (e == ERROR_IO_PENDING) {
          DWORD n;
          e = ::GetOverlappedResult(p.h, &ov, &n, TRUE) ? ERROR_SUCCESS : ::GetLastError();
        } else if (e == ERROR_PIPE_CONNECTED) {
          e = ERROR_SUCCESS;
        }
      }
      ::CloseHandle(ov.hEvent);
      if (e == ERROR_NO_DATA) {
        // It came and went before it was taken.
        if (!::DisconnectNamedPipe(p.h)) fail(::GetLastError(), "acceptpipe " + p.name + ": disconnect");
        continue;
      }
      if (e != ERROR_SUCCESS) fail(e, "acceptpipe " + p.name);
      break;
    }
    auto c = std::make_unique<named_pipe>();
    c->name = p.name;
    c->shared = true;
    c->cancel = new_event("acceptpipe " + p.name);
    c->h = std::exchange(p.h, INVALID_HANDLE_VALUE);
    p.h = shared_instance(p.name, false);
    return c;
  }

  void cancelpipe(pipe& handle) noexcept override {
    auto& p = static_cast<named_pipe&>(handle);
    if (p.cancel) ::SetEvent(p.cancel);
  }

  // A pipe of createpipe, stopped: every wait on it ends, and so does every later one.
  void stoppipe(pipe& handle) noexcept override {
    auto& p = static_cast<named_pipe&>(handle);
    if (p.cancel && !p.shared) ::SetEvent(p.cancel);
  }
  bool stops() const override { return true; }

  void connectpipe(pipe& handle) override {
    auto& p = as_named(handle);
    for (;;) {
      if (p.cancelled()) throw_stopped(p, "connectpipe");
      OVERLAPPED ov{};
      ov.hEvent = p.io;
      ::ResetEvent(p.io);
      DWORD e = ERROR_SUCCESS;
      if (!::ConnectNamedPipe(p.h, &ov)) {
        e = ::GetLastError();
        if (e == ERROR_IO_PENDING) {
          DWORD n;
          e = p.finish(ov, true, n) ? ERROR_SUCCESS : ::GetLastError();
          if (p.cancelled()) throw_stopped(p, "connectpipe");
        }
      }
      // ERROR_PIPE_CONNECTED: it came before the call and is still there.
      if (e == ERROR_SUCCESS || e == ERROR_PIPE_CONNECTED) return;
      if (e != ERROR_NO_DATA) fail(e, "connectpipe " + p.name);
      // A client came before the call and has closed again. What it wrote is still in
      // the pipe and is read as from any client; one that wrote nothing is let go, as
      // the pipe must not die of a client that merely passed by.
      DWORD waiting = 0;
      if (::PeekNamedPipe(p.h, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) return;
      if (!::DisconnectNamedPipe(p.h)) fail(::GetLastError(), "connectpipe " + p.name + ": disconnect");
    }
  }

  void disconnectpipe(pipe& handle) override {
    auto& p = as_named(handle);
    if (!::DisconnectNamedPipe(p.h)) fail(::GetLastError(), "disconnectpipe " + p.name);
  }

  void closepipe(pipe& handle) override {
    auto& p = as_named(handle);
    HANDLE h = p.h;
    p.h = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) fail(::GetLastError(), "closepipe " + p.name);
  }

  std::optional<line_fields> readpipe(pipe& handle) override {
    auto& p = static_cast<named_pipe&>(handle);
    // Nothing past the LF is taken, so no state is kept between lines: a peek shows
    // what is waiting, and the read takes it up to the first LF. With nothing waiting,
    // a one-byte read blocks until the client writes. Reading one byte per call would
    // cost a round trip per byte, which under Wine is some 80 s for a 1 MiB line.
    line_buffer line;  // never more than one line: the reads stop at its LF
    char buf[65536];
    for (;;) {
      DWORD want = 1, peeked = 0;
      if (::PeekNamedPipe(p.h, buf, sizeof buf, &peeked, nullptr, nullptr) && peeked > 0) {
        auto* lf = static_cast<char*>(std::memchr(buf, '\n', peeked));
        want = lf ? static_cast<DWORD>(lf - buf + 1) : peeked;
      }
      DWORD got = 0;
      if (!p.transfer(false, buf, want, got)) {
        if (!p.shared && p.cancelled()) throw_stopped(p, "readpipe");
        return std::nullopt;
      }
      if (got == 0) continue;  // a zero-length write by the client
      line.append(buf, got);
      // The framing's own bound check; it throws bad_line for a line over the bound.
      if (auto whole = line.take_line()) return split_line(*whole);
    }
  }

  // Small pieces go out together; a long field is written from where it lies, so a
  // host line that watchers share is not copied for each of them.
  bool writeline(pipe& handle, std::string_view head, const line_fields& fields) override {
    auto& np = static_cast<named_pipe&>(handle);
    if (np.h == INVALID_HANDLE_VALUE) return false;
    std::string small;
    auto send = [&](std::string_view bytes) {
      for (std::size_t at = 0; at < bytes.size();) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1 << 20));
        if (!np.transfer(true, const_cast<char*>(bytes.data()) + at, chunk, n) || n == 0) return false;
        at += n;
      }
      return true;
    };
    auto add = [&](std::string_view bytes) {
      if (small.size() + bytes.size() <= 65536) {
        small += bytes;
        return true;
      }
      if (!small.empty() && !send(std::exchange(small, std::string()))) return false;
      if (bytes.size() <= 65536) {
        small = bytes;
        return true;
      }
      return send(bytes);
    };
    bool ok = add(head);
    for (std::size_t i = 0; ok && i < fields.size(); ++i) {
      std::string_view f(fields[i]);
      if (i + 1 == fields.size() && !f.empty() && f.back() == '\n') f.remove_suffix(1);
      ok = add("\t") && add(f);
    }
    return ok && add("\r\n") && send(small);
  }

  bool writepipe(pipe& handle, const data_to_write& data) override {
    auto& np = static_cast<named_pipe&>(handle);
    if (np.h == INVALID_HANDLE_VALUE) return false;
    std::string bytes = frame(data);
    for (std::size_t at = 0; at < bytes.size();) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1 << 20));
      if (!np.transfer(true, bytes.data() + at, chunk, n) || n == 0) return false;
      at += n;
    }
    return true;
  }
};

DWORD ms_until(clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// Whether a server surely runs: its registration pipe exists, listening or busy.
// WaitNamedPipe tells without connecting; it fails with ERROR_FILE_NOT_FOUND when no
// such pipe exists. Under Wine next to the Linux server the name is a FIFO of its
// transport, and that server is asked after the way of its own.
bool server_runs() {
  const std::wstring init = full_name(registration_pipe);
  if (wine_fifo_present(init)) return wine_fifo_server_runs();
  if (::WaitNamedPipeW(init.c_str(), 1)) return true;
  const DWORD e = ::GetLastError();
  return e == ERROR_SEM_TIMEOUT || e == ERROR_PIPE_BUSY;
}

// Whether surely no server runs: neither a Windows server's registration pipe exists
// nor a Linux server holds Wine's pipe directory.
bool surely_no_server() {
  const std::wstring init = full_name(registration_pipe);
  if (wine_fifo_present(init)) {
    bool known = false;
    const bool runs = wine_fifo_server_runs(&known);
    return known && !runs;
  }
  if (::WaitNamedPipeW(init.c_str(), 1)) return false;
  return ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace

std::string error_text(int code) {
  char* text = nullptr;
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out(text ? text : "", n);
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = "Windows error";
  return out + " (" + std::to_string(code) + ")";
}

bool transient_error(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_DISK_FULL:
      return true;
    default:
      return false;
  }
}

transport& platform_transport() {
  static winpipe instance;
  return instance;
}

void write_console(console_stream s, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(s == console_stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// A console, pipe or file cannot tell whether a write would wait (a console with a
// selection in it waits until the selection ends): lines go through the writer thread.
bool write_console_now(console_stream, std::string_view) { return false; }

// ---- the client side ------------------------------------------------------------

namespace {

// The handle is overlapped so that a read can give up at a deadline.
class pipe_client final : public client_stream {
 public:
  explicit pipe_client(HANDLE h)
      : h_(h), read_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        write_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~pipe_client() override {
    if (read_pending_) {
      ::CancelIoEx(h_, &read_);
      DWORD n;
      ::GetOverlappedResult(h_, &read_, &n, TRUE);
    }
    ::CloseHandle(h_);
    ::CloseHandle(read_event_);
    ::CloseHandle(write_event_);
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = write_event_;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20)), n = 0;
      if (!::WriteFile(h_, bytes.data(), chunk, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) return false;
      if (!::GetOverlappedResult(h_, &ov, &n, TRUE)) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  long read_some(char* buf, std::size_t n, clock::time_point deadline) override {
    for (;;) {
      if (!chunk_.empty()) return chunk_.take(buf, n);
      // A read that timed out stays pending and is picked up by the next call, so no
      // byte is lost between calls.
      if (!read_pending_) {
        read_ = OVERLAPPED{};
        read_.hEvent = read_event_;
        if (!::ReadFile(h_, chunk_.bytes, sizeof chunk_.bytes, nullptr, &read_) && ::GetLastError() != ERROR_IO_PENDING)
          return 0;  // the server has ended the connection
        read_pending_ = true;
      }
      if (::WaitForSingleObject(read_event_, ms_until(deadline)) == WAIT_TIMEOUT) return -1;
      DWORD got = 0;
      BOOL ok = ::GetOverlappedResult(h_, &read_, &got, FALSE);
      read_pending_ = false;
      if (!ok) return 0;
      chunk_.filled(got);
    }
  }

  // Waits until the server has read all that was written, or has ended the connection.
  bool finish(clock::time_point deadline) override {
    struct flush_call {
      HANDLE h;
      static DWORD WINAPI run(void* self) {
        ::FlushFileBuffers(static_cast<flush_call*>(self)->h);
        return 0;
      }
    } call{h_};
    // FlushFileBuffers takes no time-out: it runs on a thread of its own, cancelled at
    // the deadline.
    HANDLE thread = ::CreateThread(nullptr, 0, &flush_call::run, &call, 0, nullptr);
    if (!thread) {
      ::FlushFileBuffers(h_);
      return true;
    }
    bool done = ::WaitForSingleObject(thread, ms_until(deadline)) == WAIT_OBJECT_0;
    if (!done) {
      ::CancelSynchronousIo(thread);
      ::WaitForSingleObject(thread, INFINITE);
    }
    ::CloseHandle(thread);
    return done;
  }

 private:
  HANDLE h_, read_event_, write_event_;
  OVERLAPPED read_{};
  bool read_pending_ = false;
  read_chunk chunk_;
};

}  // namespace

std::unique_ptr<client_stream> connect_client(const std::string& name, std::chrono::milliseconds timeout,
                                              const connect_options& options) {
  const auto deadline = clock::now() + timeout;
  if (name.find_first_of(forbidden_in_names) != std::string::npos)
    throw connect_error("invalid pipe name: " + name);
  std::wstring full;
  try {
    full = full_name(name);
  } catch (const pipe_error& e) {
    throw connect_error(e.what());
  }
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", static_cast<double>(timeout.count()) / 1000.0);
  const std::string where = "\\\\.\\pipe\\" + name;
  auto no_server = [&] {
    return connect_error("no server took the connection on pipe " + name + " within " + secs + " s (" + where + ")",
                         true);
  };
  // A pipe that is missing while a server runs is waited for only as long as the
  // server's creation of a new channel's pipes may take.
  const auto grace_end = clock::now() + missing_pipe_grace;
  for (;;) {
    // Under Wine next to the Linux server the name leads to a FIFO of its transport.
    if (wine_fifo_present(full)) {
      // Nodes that a killed Linux server left behind: nobody would ever take them.
      bool known = false;
      if (!wine_fifo_server_runs(&known) && known) throw connect_error::no_server(no_server_text(name, where));
      if (auto fifo = connect_wine_fifo(full, name, deadline, options.shared)) return fifo;
      throw no_server();
    }
    // A node of Wine's pipe directory whose NAME.lock is not there (yet) is no pipe to
    // connect to: it is waited for like a pipe that does not exist.
    DWORD e = ERROR_FILE_NOT_FOUND;
    if (!wine_pipe_directory()) {
      // Identification only: a process that squats on the name cannot act as this user.
      HANDLE h = ::CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      e = ::GetLastError();
      if (h != INVALID_HANDLE_VALUE) {
        DWORD flags = 0;
        // Should the pipe directory have come meanwhile, the handle is a FIFO, not a pipe.
        if (::GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr)) return std::make_unique<pipe_client>(h);
        ::CloseHandle(h);
        e = ERROR_FILE_NOT_FOUND;
      }
    }
    DWORD left = ms_until(deadline);
    if (e == ERROR_PIPE_BUSY) {
      // Another client has it, or the server has not listened again yet.
      if (left == 0)
        throw connect_error("pipe " + name + " is busy: other clients held it for all of " + secs + " s (" + where +
                                ")",
                            true);
      ::WaitNamedPipeW(full.c_str(), left);
    } else if (e == ERROR_FILE_NOT_FOUND) {
      // No server has made the pipe yet, or the server that runs has none of that name.
      if (surely_no_server()) throw connect_error::no_server(no_server_text(name, where));
      if ((left == 0 || clock::now() >= grace_end) && server_runs())
        throw connect_error::no_such_pipe(no_such_pipe_text(name, where));
      if (left == 0) throw no_server();
      ::Sleep(std::min<DWORD>(left, 20));
    } else {
      throw connect_error("cannot open pipe " + name + ": " + error_text(static_cast<int>(e)));
    }
  }
}

std::string_view forbidden_name_characters() { return "/\\"; }

std::optional<std::string> utf8_from_utf16(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int len = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> utf16_from_utf8(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int len = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, wide.data(), n);
  return wide;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, a.data(), size, nullptr, nullptr);
    a.pop_back();  // the terminating NUL
    args.push_back(std::move(a));
  }
  ::LocalFree(wide);
  return args;
}

long read_input(char* buf, std::size_t n) {
  DWORD got = 0;
  // A pipe's writer that has gone reads as a failure: the end of the input, too.
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20)), &got,
                  nullptr))
    return 0;
  return static_cast<long>(got);
}

void set_binary_stdio() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

}  // namespace oq::transport
