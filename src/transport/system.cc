// SPDX-License-Identifier: MIT
#include "transport/system.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace oq::transport {

namespace {
// A path from UTF-8 text (std::filesystem takes char as the ANSI code page on Windows).
std::filesystem::path fs_path(const std::string& utf8) {
#ifdef _WIN32
  // The first call has no output buffer and only returns the number of UTF-16 units needed. The
  // length is passed explicitly, so no terminating NUL is counted: the two bytes of "é" give a
  // string of one unit. Empty text gives a count of 0 and so an empty path.
  std::wstring w(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                                              nullptr, 0)),
                 L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), static_cast<int>(w.size()));
  return std::filesystem::path(w);
#else
  return std::filesystem::path(utf8);
#endif
}
}  // namespace

#ifdef _WIN32
namespace {
std::string system_text(DWORD err) {
  char buf[512];
  // IGNORE_INSERTS is needed because no arguments are passed for placeholders such as %1. System
  // messages usually end in a period and CR LF, which the loop below strips so that the text fits
  // inside a longer message.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, buf,
                           sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == '.')) --n;
  return n ? std::string(buf, n) : "system error " + std::to_string(err);
}
}  // namespace
#endif

std::tm utc_calendar(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

// Reads the fields as UTC, where mktime would apply the local zone. The conversion may normalise
// the fields it is given, which changes only this by-value copy.
std::time_t utc_seconds(std::tm tm) {
#ifdef _WIN32
  return _mkgmtime(&tm);
#else
  return timegm(&tm);
#endif
}

std::optional<private_check> not_private(const std::string& path) {
#ifndef _WIN32
  struct stat st {};
  // Any failure of stat sets `missing`, a directory that may not be searched as well as an absent
  // file. A symbolic link is followed, so the mode judged is its target's.
  if (::stat(path.c_str(), &st) != 0) return private_check{true, std::strerror(errno)};
  // The mask keeps the group and other bits: 0600 gives 0 and passes, 0644 gives 044 and is
  // reported.
  if (st.st_mode & 077) {
    char mode[8];
    // Masking with 07777 drops the file type, so 0100644 prints as "0644".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return private_check{false, mode};
  }
  return std::nullopt;
#else
  if (GetFileAttributesW(fs_path(path).c_str()) == INVALID_FILE_ATTRIBUTES)
    return private_check{true, system_text(GetLastError())};
  return std::nullopt;
#endif
}

std::optional<std::string> write_private_file(const std::string& path, std::string_view content, bool durable) {
  const std::string tmp = path + ".tmp";
#ifndef _WIN32
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + tmp + ": " + std::strerror(errno);
  // An older temporary file of other rights keeps them through O_TRUNC.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  // One write may take fewer bytes than asked. If 4 of 10 bytes go out, the next call starts at
  // offset 4 with 6 left. Empty content skips the loop and leaves an empty file.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied first, because close and unlink may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return "cannot write " + tmp + ": " + why;
    }
    done += static_cast<std::size_t>(n);
  }
  if ((durable && ::fsync(fd) != 0) || ::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return "cannot write " + tmp + ": " + why;
  }
  // The rename replaces the old file in one step, so it must come after the content is complete.
  // If it fails, the old file stays as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return "cannot replace " + path + ": " + why;
  }
  return std::nullopt;
#else
  const auto wtmp = fs_path(tmp), wpath = fs_path(path);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "cannot create " + tmp + ": " + system_text(GetLastError());
  DWORD wrote = 0;
  const bool ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr) &&
                  wrote == content.size() && (!durable || FlushFileBuffers(h));
  // Fetched before CloseHandle, which could replace the error code.
  const DWORD err = GetLastError();
  // The handle was opened without sharing, so the delete or move below would fail while it is
  // still open.
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(wtmp.c_str());
    return "cannot write " + tmp + ": " + system_text(err);
  }
  if (!MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD e = GetLastError();
    DeleteFileW(wtmp.c_str());
    return "cannot replace " + path + ": " + system_text(e);
  }
  return std::nullopt;
#endif
}

std::optional<std::string> make_private_dirs(const std::string& path) {
  // The last component counts as the file name: "/a/b/c" gives "/a/b", and a bare "c" gives an
  // empty parent with nothing to make.
  const auto dir = fs_path(path).parent_path();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  // A directory that already exists is accepted with its rights unchanged.
  if (std::filesystem::is_directory(dir, ec)) return std::nullopt;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot make the directory " + dir.string() + ": " + ec.message();
#ifndef _WIN32
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
#endif
  return std::nullopt;
}

std::string state_directory() {
#ifdef _WIN32
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (!local || !*local) return {};
  // A length of -1 makes the count include the terminating NUL, which the resize to strlen below
  // cuts off again. If the conversion fails, the single NUL in the buffer becomes an empty result.
  const int n = WideCharToMultiByte(CP_UTF8, 0, local, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, local, -1, out.data(), n, nullptr, nullptr);
  out.resize(std::strlen(out.c_str()));
  return out;
#else
  // Only an absolute path counts, as the XDG rules say.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') return x;
  // Also reached when XDG_STATE_HOME is relative. The path is only composed here, not created.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state";
  return {};
#endif
}

}  // namespace oq::transport
