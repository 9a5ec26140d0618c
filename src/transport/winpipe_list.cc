// SPDX-License-Identifier: MIT
// Listing the local pipe namespace, for the client tool.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "transport/client.h"
#include "transport/transport.h"
#include "transport/winfifo.h"

namespace oq::transport {
namespace {

std::string utf8(const wchar_t* text) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

std::vector<std::string> list_pipes() {
  // Under Wine next to the Linux server the names are its FIFO nodes, which outlive a
  // server that was killed: none is served then.
  const std::string_view init = names::registration;
  if (wine_fifo_present(L"\\\\.\\pipe\\" + std::wstring(init.begin(), init.end()))) {
    bool known = false;
    if (!wine_fifo_server_runs(&known) && known) return {};
  }
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(L"\\\\.\\pipe\\*", &found);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return names;
    // Wine, for one, does not enumerate its pipes.
    const std::string why = e == ERROR_BAD_DEV_TYPE ? " (this system does not enumerate its pipe namespace)" : "";
    throw pipe_error(static_cast<int>(e),
                     "cannot list the pipes in \\\\.\\pipe\\" + why + ": " + error_text(static_cast<int>(e)));
  }
  do names.push_back(utf8(found.cFileName));
  while (::FindNextFileW(search, &found));
  DWORD e = ::GetLastError();
  ::FindClose(search);
  if (e != ERROR_NO_MORE_FILES)
    throw pipe_error(static_cast<int>(e), "listing the pipes in \\\\.\\pipe\\: " + error_text(static_cast<int>(e)));
  return names;
}

}  // namespace oq::transport
