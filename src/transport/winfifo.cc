// SPDX-License-Identifier: MIT
#include "transport/winfifo.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "transport/transport.h"

namespace oq::transport {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD ms_left(clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

void close_handle(HANDLE& h) {
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

std::string utf8(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

[[noreturn]] void cannot_open(const std::wstring& path) {
  DWORD e = ::GetLastError();
  throw connect_error("cannot open " + utf8(path) + ": " + error_text(static_cast<int>(e)));
}

// Waits that have no event to wait for (a lock that another process holds, a server
// that has not renewed its FIFOs yet) look again after a pause that grows to 10 ms.
class backoff {
 public:
  // False once the deadline has passed.
  bool pause(clock::time_point deadline) {
    if (clock::now() >= deadline) return false;
    ::Sleep(std::min(ms_, ms_left(deadline)));
    ms_ = std::min<DWORD>(ms_ * 2, 10);
    return true;
  }

 private:
  DWORD ms_ = 1;
};

// The file behind a name or a handle (Wine gives the inode).
bool file_id(HANDLE h, FILE_ID_INFO& id) {
  return ::GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id) != 0;
}

bool same_file(const FILE_ID_INFO& a, const FILE_ID_INFO& b) {
  return a.VolumeSerialNumber == b.VolumeSerialNumber &&
         std::equal(std::begin(a.FileId.Identifier), std::end(a.FileId.Identifier), std::begin(b.FileId.Identifier));
}

// Whether the server has swapped fresh FIFOs in under both names since they were
// opened (or a name is gone). Opening a name for its attributes only moves no data.
bool renewed(const std::wstring& full, HANDLE requests, HANDLE replies) {
  for (auto [path, mine] : {std::pair{full, requests}, std::pair{full + L".reply", replies}}) {
    HANDLE node = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    if (node == INVALID_HANDLE_VALUE) continue;
    FILE_ID_INFO a{}, b{};
    bool same = file_id(node, a) && file_id(mine, b) && same_file(a, b);
    ::CloseHandle(node);
    if (same) return false;
  }
  return true;
}

class wine_fifo_client final : public client_stream {
 public:
  wine_fifo_client(HANDLE lock, HANDLE replies, HANDLE requests)
      : lock_(lock), replies_(replies), requests_(requests), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~wine_fifo_client() override {
    if (pending_) {
      ::CancelIoEx(replies_, &read_);
      DWORD n;
      ::GetOverlappedResult(replies_, &read_, &n, TRUE);
    }
    close_handle(requests_);
    close_handle(replies_);
    close_handle(lock_);  // last: the next client may start only once this one is gone
    if (event_) ::CloseHandle(event_);
  }

  // Hands the queue lock back, for a client that must connect again.
  HANDLE release_lock() {
    HANDLE h = lock_;
    lock_ = INVALID_HANDLE_VALUE;
    return h;
  }

  // Starts a read; whether the connection may still give bytes (an end of file or a
  // failure ends it).
  bool start_read() {
    read_ = OVERLAPPED{};
    read_.hEvent = event_;
    DWORD got = 0;
    if (::ReadFile(replies_, chunk_.bytes, sizeof chunk_.bytes, &got, &read_)) {
      // Done at once; the event is set as well, and the result is taken as usual.
      pending_ = true;
      return true;
    }
    if (::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    return false;
  }

  // The result of the read that was started: bytes, 0 at the end, -1 still pending.
  long collect(DWORD wait_ms) {
    if (::WaitForSingleObject(event_, wait_ms) == WAIT_TIMEOUT) return -1;
    DWORD got = 0;
    BOOL ok = ::GetOverlappedResult(replies_, &read_, &got, FALSE);
    pending_ = false;
    if (!ok || got == 0) return 0;  // a FIFO's end of file: the server has hung up
    chunk_.filled(got);
    return static_cast<long>(got);
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (requests_ == INVALID_HANDLE_VALUE) return false;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20)), n = 0;
      if (!::WriteFile(requests_, bytes.data(), chunk, &n, nullptr) || n == 0) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  long read_some(char* buf, std::size_t n, clock::time_point deadline) override {
    for (;;) {
      if (!chunk_.empty()) return chunk_.take(buf, n);
      if (ended_) return 0;
      // A read that timed out stays pending for the next call, so no byte is lost.
      if (!pending_ && !start_read()) {
        ended_ = true;
        return 0;
      }
      long got = collect(ms_left(deadline));
      if (got < 0) return -1;
      if (got == 0) {
        ended_ = true;
        return 0;
      }
    }
  }

  bool finish(clock::time_point deadline) override {
    close_handle(requests_);  // the server reads what is left, sees the end, and hangs up
    return read_to_end(deadline);
  }

 private:
  HANDLE lock_, replies_, requests_, event_;
  OVERLAPPED read_{};
  bool pending_ = false, ended_ = false;
  read_chunk chunk_;
};

}  // namespace

bool wine_fifo_present(const std::wstring& full_name) {
  DWORD a = ::GetFileAttributesW((full_name + L".lock").c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Wine resolves \\.\pipe\ itself to the pipe directory (a directory on disk); on
// Windows and under Wine without one it is the named-pipe device's root, of no disk type.
bool wine_pipe_directory() {
  HANDLE dir = ::CreateFileW(L"\\\\.\\pipe\\", FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool on_disk = ::GetFileType(dir) == FILE_TYPE_DISK && ::GetFileInformationByHandle(dir, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  ::CloseHandle(dir);
  return on_disk;
}

// The Linux server holds an exclusive flock on the pipe directory, which the Win32 API
// cannot test, but Linux lists every lock in /proc/locks, which Wine opens under its
// \\?\unix\ prefix: "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END", with
// the directory's inode, its file id here (waiters show "->" before FLOCK; Wine's
// volume serial number is not the device number, so the inode alone is compared).
bool wine_fifo_server_runs(bool* known_out) {
  bool unknown = false;
  if (!known_out) known_out = &unknown;
  *known_out = false;
  HANDLE dir = ::CreateFileW(L"\\\\.\\pipe\\", FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  FILE_ID_INFO id{};
  const bool known = file_id(dir, id);
  ::CloseHandle(dir);
  if (!known) return false;
  unsigned long long inode = 0;
  static_assert(sizeof id.FileId.Identifier >= sizeof inode);
  std::memcpy(&inode, id.FileId.Identifier, sizeof inode);
  HANDLE locks = ::CreateFileW(L"\\\\?\\unix\\proc\\locks", GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  if (locks == INVALID_HANDLE_VALUE) return false;
  *known_out = true;
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (text.size() < (1u << 24) && ::ReadFile(locks, chunk, sizeof chunk, &got, nullptr) && got > 0)
    text.append(chunk, got);
  ::CloseHandle(locks);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    char kind[16] = "", mode[16] = "";
    unsigned major = 0, minor = 0;
    unsigned long long node = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %15s %*d %x:%x:%llu", kind, mode, &major, &minor, &node) == 5 &&
        std::strcmp(kind, "FLOCK") == 0 && std::strcmp(mode, "WRITE") == 0 && node == inode)
      return true;
  }
  return false;
}

std::unique_ptr<client_stream> connect_wine_fifo(const std::wstring& full, const std::string& name,
                                                 clock::time_point deadline, bool shared) {
  (void)name;
  const std::wstring lock_path = full + L".lock";
  HANDLE lock;
  // The server makes the nodes when it creates the pipe; wait for them.
  while ((lock = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, 0,
                               nullptr)) == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) cannot_open(lock_path);
    if (clock::now() >= deadline) return nullptr;
    ::Sleep(std::min<DWORD>(20, ms_left(deadline)));
  }
  // The queue: Wine turns this lock into a record lock on the file, which the native
  // clients take too. A wait cannot be given a deadline, so a busy queue is looked at
  // again after short pauses.
  for (backoff b;;) {
    OVERLAPPED first_byte{};
    if (::LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) break;
    DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_SHARING_VIOLATION && e != ERROR_IO_PENDING) {
      ::CloseHandle(lock);
      throw connect_error("cannot lock " + utf8(lock_path) + ": " + error_text(static_cast<int>(e)));
    }
    if (!b.pause(deadline)) {
      ::CloseHandle(lock);
      return nullptr;
    }
  }
  for (;;) {
    // Under Wine neither open waits (a FIFO is opened without blocking), so the
    // renewal below is what shows that the server has taken the connection.
    const std::wstring reply_path = full + L".reply";
    HANDLE replies = ::CreateFileW(reply_path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
    if (replies == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      ::CloseHandle(lock);
      ::SetLastError(e);
      cannot_open(reply_path);
    }
    HANDLE requests = ::CreateFileW(full.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    if (requests == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      ::CloseHandle(replies);
      ::CloseHandle(lock);
      ::SetLastError(e);
      cannot_open(full);
    }
    for (backoff b; !renewed(full, requests, replies);) {
      if (!b.pause(deadline)) {
        ::CloseHandle(requests);
        ::CloseHandle(replies);
        ::CloseHandle(lock);
        return nullptr;
      }
    }
    auto client = std::make_unique<wine_fifo_client>(lock, replies, requests);
    // An end of file before anything was sent: this came in on the connection of a
    // client that died before the renewal, which has no reply stream. Leaving it ends
    // it, and the renewed FIFOs give a connection of this client's own.
    if (client->start_read() && client->collect(0) != 0) {
      // The connection keeps the FIFOs it was opened on, so the queue can go at once.
      if (shared) ::CloseHandle(client->release_lock());
      return client;
    }
    // (the client goes, its FIFOs with it, but not the lock)
    lock = client->release_lock();
  }
}

}  // namespace oq::transport
