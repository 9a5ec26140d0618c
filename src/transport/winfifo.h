// SPDX-License-Identifier: MIT
// Windows clients under Wine next to the Linux server: while the Wine prefix has a
// dosdevices/pipe directory, Wine resolves \\.\pipe\NAME to the file of that name
// there, which is a FIFO of the FIFO transport. Such a client then speaks the FIFO
// protocol (docs/protocol.md) through the Win32 file API.
#pragma once

#include <memory>
#include <string>

#include "transport/client.h"

namespace oq::transport {

// Whether \\.\pipe\NAME is a FIFO of the FIFO transport: its NAME.lock is a file.
bool wine_fifo_present(const std::wstring& full_name);

// Whether \\.\pipe\ is Wine's pipe directory. Then every name there is a node of the
// FIFO transport, never a named pipe: a node without its NAME.lock belongs to a pipe that
// the server is making or removing, and must not be opened as a named pipe (Wine would
// open the request FIFO for reading and writing, and the client would read back its own
// request).
bool wine_pipe_directory();

// Whether the Linux server surely runs on Wine's pipe directory (it holds a lock on the
// directory for as long as it runs). False where that cannot be told; `known` (may be
// null) is then false.
bool wine_fifo_server_runs(bool* known = nullptr);

// Connects through the FIFO protocol; nothing when the deadline passed first. Throws
// connect_error when a node cannot be opened for another reason. `shared`: the queue
// lock goes once the connection is taken.
std::unique_ptr<client_stream> connect_wine_fifo(const std::wstring& full_name, const std::string& name,
                                                 clock::time_point deadline, bool shared = false);

}  // namespace oq::transport
