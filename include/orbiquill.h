// SPDX-License-Identifier: MIT
/*
 * liborbiquill: the client side of Orbiquill Relay Server, with a C interface.
 *
 * Strings are UTF-8 and NUL-terminated. Every call returns OQ_OK (0) or one of the
 * OQ_ERR_* codes; none throws, none keeps global state, and each call that has no
 * connection to report on takes an optional `oq_error *` that receives the code and
 * a one-line message. A call that connects waits up to its time-out for the server to
 * take the connection, except that it gives OQ_ERR_NOSERVER at once when no server
 * runs, and that a pipe which is missing while the server runs is waited for only
 * 0.3 s (the moment a channel registered just before takes to make its pipes), and
 * then gives OQ_ERR_NOTFOUND.
 *
 * A connection (oq_conn) is used by one thread at a time, except that one thread may
 * oq_read while another calls oq_write; different connections are independent.
 *
 * On Windows every function uses the stdcall convention (it only matters for 32-bit
 * programs) and is exported under its plain name, and the calls that take names or
 * return lines also come as UTF-16 (wchar_t) variants with a W at the end.
 *
 * On POSIX systems the library ignores SIGPIPE if the program left it at its default
 * (a write to a server that has gone then fails instead of ending the program), and
 * a wait for a connection is cut at its deadline by a SIGALRM sent to the waiting
 * thread only.
 */
#ifndef ORBIQUILL_H
#define ORBIQUILL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define OQ_CALL __stdcall
#if defined(OQ_BUILDING_LIBRARY)
#define OQ_API __declspec(dllexport)
#elif defined(OQ_STATIC)
#define OQ_API
#else
#define OQ_API __declspec(dllimport)
#endif
#else
#define OQ_CALL
#if defined(OQ_BUILDING_LIBRARY)
#define OQ_API __attribute__((visibility("default")))
#else
#define OQ_API
#endif
#endif

/* Result codes. */
#define OQ_OK 0
#define OQ_ERR_INVALID 1  /* a NULL pointer, a bad name, line or time-out */
#define OQ_ERR_TIMEOUT 2  /* no server took the connection, other clients kept the pipe busy, or
                             no answer came, in time */
#define OQ_ERR_CLOSED 3   /* the server ended the connection */
#define OQ_ERR_BUFFER 4   /* the buffer is too small; *needed says how large it must be */
#define OQ_ERR_SYSTEM 5   /* the pipe could not be opened or used; the message says why */
#define OQ_ERR_NOMEM 6    /* out of memory */
#define OQ_ERR_INTERNAL 7 /* anything else; the message says what */
#define OQ_ERR_NOTFOUND 8 /* the server runs, but the pipe does not exist: a channel that is not
                             registered, or a server without the watch pipe */
#define OQ_ERR_NOSERVER 9 /* no server is running (told at once, not at the time-out); the
                             message says how to start one */
#define OQ_ERR_REFUSED 10 /* the server refused to start the channel or to take the watch; the
                             message says why (a limit of the server, a name it cannot serve) */

/* The longest line, in bytes without its CR LF, that the server takes. */
#define OQ_MAX_LINE 1048575
/* The longest channel name, in bytes (it becomes part of the pipes' names). */
#define OQ_MAX_NAME 232

/* What went wrong in a call that has no connection to hold it. */
typedef struct oq_error {
  int code;
  char message[512]; /* UTF-8, one line, NUL-terminated; cut at a character boundary */
} oq_error;

typedef struct oq_conn oq_conn;

/* "MAJOR.MINOR.PATCH" of the library. */
OQ_API const char *OQ_CALL oq_version(void);
/* A fixed English text for a result code. */
OQ_API const char *OQ_CALL oq_strerror(int code);

/* ---- one-call operations ---- */

/* Announces channel `name` on the registration pipe and waits until the server has
 * taken it and said how it went. The name may not hold '/', NUL, CR, LF or TAB (nor
 * '\' on Windows), must be UTF-8 and at most OQ_MAX_NAME bytes. OQ_ERR_REFUSED: the
 * channel did not start (err's message says why). On OQ_OK, err's message is empty
 * when the channel started now, and otherwise says what else happened: the name ran
 * already (nothing was started), or a server that does not answer registrations took
 * the name. */
OQ_API int OQ_CALL oq_register(const char *name, int timeout_ms, oq_error *err);

/* Connects to channel `name`'s receiver pipe, asks for its latest line, copies it with
 * a terminating NUL into buf, and leaves. An empty line means no data yet. `needed`
 * (may be NULL) receives the size the line takes with its NUL, on OQ_OK and on
 * OQ_ERR_BUFFER (then nothing is copied; ask again with a buffer that large). A host
 * line that ended with a bare LF (written with `echo`) comes without it, as from
 * oq_watch_next. `timeout_ms` bounds the wait for the connection and, again, for the
 * answer. */
OQ_API int OQ_CALL oq_get(const char *name, int timeout_ms, char *buf, size_t size, size_t *needed,
                          oq_error *err);

/* ---- connections that stay open ---- */

/* A connection to channel `name`'s host pipe, for oq_send. A channel serves one host
 * connection at a time: others wait until this one is closed. */
OQ_API int OQ_CALL oq_host_open(const char *name, int timeout_ms, oq_conn **conn, oq_error *err);

/* A connection to channel `name`'s receiver pipe, for repeated oq_request. While it is
 * open it holds the channel's receiver pipe for itself: other receivers wait. */
OQ_API int OQ_CALL oq_receiver_open(const char *name, int timeout_ms, oq_conn **conn, oq_error *err);

/* A connection to any pipe of the server by its full name (e.g. "oq_init_pipe"), for
 * oq_write and oq_read of raw bytes. */
OQ_API int OQ_CALL oq_pipe_open(const char *pipe, int timeout_ms, oq_conn **conn, oq_error *err);

/* Sends one line (no CR or LF inside, UTF-8, at most OQ_MAX_LINE bytes; fields
 * separated by TAB); the library adds CR LF. On a host connection it becomes the
 * channel's latest data. */
OQ_API int OQ_CALL oq_send(oq_conn *conn, const char *line);

/* On a receiver connection: asks for the latest line and copies the answer into buf, as
 * oq_get does. Waits up to the connection's time-out. On OQ_ERR_BUFFER the answer is
 * dropped; ask again with a buffer of *needed bytes. */
OQ_API int OQ_CALL oq_request(oq_conn *conn, char *buf, size_t size, size_t *needed);

/* Raw bytes, on a connection of any kind: oq_write sends all n bytes; oq_read waits up
 * to timeout_ms for what the server writes and gives 1 or more bytes (*got), or
 * OQ_ERR_TIMEOUT when nothing came, or OQ_ERR_CLOSED once the server has ended the
 * connection. oq_request keeps lines it has read but not yet returned, which oq_read
 * does not see: use one or the other on a connection. */
OQ_API int OQ_CALL oq_write(oq_conn *conn, const void *bytes, size_t n);
OQ_API int OQ_CALL oq_read(oq_conn *conn, void *buf, size_t size, size_t *got, int timeout_ms);

/* Says that nothing more will be written and waits, up to the connection's time-out,
 * until the server has taken all that was. */
OQ_API int OQ_CALL oq_finish(oq_conn *conn);

/* Leaves and frees the connection (NULL is allowed). It does not wait for the server:
 * call oq_finish first to know that everything sent was taken. */
OQ_API void OQ_CALL oq_close(oq_conn *conn);

/* ---- watching: every change of channels, the moment it happens ---- */

/* Kinds of watch event. */
#define OQ_EVENT_START 1 /* the channel runs and holds no data yet */
#define OQ_EVENT_DATA 2  /* the channel's latest line */
#define OQ_EVENT_END 3   /* the channel does not run (it ended, or was never registered) */

/* What oq_watch_next says of one event besides the name and the line. */
typedef struct oq_event {
  int kind;                  /* OQ_EVENT_* */
  unsigned long long missed; /* changes of this channel that were replaced by this one
                                before this watcher read them (0: none missed) */
  size_t name_needed;        /* the size the name takes with its NUL */
  size_t line_needed;        /* the size the line takes with its NUL (1 for an empty line,
                                and for START and END, which carry none) */
} oq_event;

/* Opens a watch on the `count` channels in `names` (registered or not), or, with names
 * NULL and count 0, on every channel: those that run now and those registered later.
 * Waits up to timeout_ms until the server has taken it; the first events are then the
 * current state of each watched channel. Any number of watches may be open at once.
 * OQ_ERR_NOTFOUND: the server runs but serves no watches (it is older than this
 * library). OQ_ERR_REFUSED: the server takes no more watchers now (its limit, in the
 * message); try again once others have closed theirs. */
OQ_API int OQ_CALL oq_watch_open(const char *const *names, size_t count, int timeout_ms, oq_conn **conn,
                                 oq_error *err);

/* Adds channels to an open watch; their current state comes as the next events of
 * them. Does not wait for the server; may be called while another thread waits in
 * oq_watch_next. */
OQ_API int OQ_CALL oq_watch_add(oq_conn *conn, const char *const *names, size_t count);

/* Waits up to timeout_ms for the next event and copies the channel's name and the
 * line, each with a terminating NUL, into the caller's buffers (line may be NULL with
 * line_size 0 for START and END). A call that has to read takes all that the pipe
 * holds by then and keeps only the newest event of each channel, counting the others
 * in its `missed`: after a stall the latest state comes first.
 * OQ_ERR_TIMEOUT: nothing happened in time.
 * OQ_ERR_BUFFER: a buffer is too small; `ev` says how large each must be, and the same
 * event is returned by the next call. OQ_ERR_CLOSED: the server ended the watch (it
 * stopped, say); open a new one. */
OQ_API int OQ_CALL oq_watch_next(oq_conn *conn, int timeout_ms, oq_event *ev, char *name, size_t name_size,
                                 char *line, size_t line_size);

/* Flags of oq_watch_open_ex. */
#define OQ_WATCH_TIMES 1u /* ask the server when each line arrived: see oq_watch_times */

/* oq_watch_open with flags (0: the same as oq_watch_open). With OQ_WATCH_TIMES and a
 * server older than that (it ends such a watch), OQ_ERR_CLOSED with a message that says
 * so; open without the flag then. */
OQ_API int OQ_CALL oq_watch_open_ex(const char *const *names, size_t count, unsigned flags, int timeout_ms,
                                    oq_conn **conn, oq_error *err);

/* On a watch opened with OQ_WATCH_TIMES: `*event_us` (may be NULL) receives when the
 * server took the line of the last event oq_watch_next returned (DATA) or when that
 * channel started (START), and -1 for END or before any event; `*server_us` (may be
 * NULL) when the server started. Microseconds since 1970-01-01 00:00 UTC, by the
 * server's clock. OQ_ERR_INVALID on a connection that is not such a watch. */
OQ_API int OQ_CALL oq_watch_times(const oq_conn *conn, long long *event_us, long long *server_us);

/* The code and the message of the connection's last failed call (OQ_OK and "" when
 * none failed). The text stays valid until the next call on the connection. */
OQ_API int OQ_CALL oq_conn_errcode(const oq_conn *conn);
OQ_API const char *OQ_CALL oq_conn_error(const oq_conn *conn);

#if defined(_WIN32)
#include <wchar.h>
/* UTF-16 variants: names and lines as wchar_t strings, answers copied as wchar_t
 * (`size` and `*needed` count wchar_t units, the NUL included). */
OQ_API int OQ_CALL oq_registerW(const wchar_t *name, int timeout_ms, oq_error *err);
OQ_API int OQ_CALL oq_getW(const wchar_t *name, int timeout_ms, wchar_t *buf, size_t size, size_t *needed,
                           oq_error *err);
OQ_API int OQ_CALL oq_host_openW(const wchar_t *name, int timeout_ms, oq_conn **conn, oq_error *err);
OQ_API int OQ_CALL oq_receiver_openW(const wchar_t *name, int timeout_ms, oq_conn **conn, oq_error *err);
OQ_API int OQ_CALL oq_pipe_openW(const wchar_t *pipe, int timeout_ms, oq_conn **conn, oq_error *err);
OQ_API int OQ_CALL oq_sendW(oq_conn *conn, const wchar_t *line);
OQ_API int OQ_CALL oq_requestW(oq_conn *conn, wchar_t *buf, size_t size, size_t *needed);
OQ_API int OQ_CALL oq_watch_openW(const wchar_t *const *names, size_t count, int timeout_ms, oq_conn **conn,
                                  oq_error *err);
OQ_API int OQ_CALL oq_watch_open_exW(const wchar_t *const *names, size_t count, unsigned flags, int timeout_ms,
                                     oq_conn **conn, oq_error *err);
OQ_API int OQ_CALL oq_watch_addW(oq_conn *conn, const wchar_t *const *names, size_t count);
/* name_needed and line_needed count wchar_t units, the NUL included. */
OQ_API int OQ_CALL oq_watch_nextW(oq_conn *conn, int timeout_ms, oq_event *ev, wchar_t *name, size_t name_size,
                                  wchar_t *line, size_t line_size);
#endif

#ifdef __cplusplus
}
#endif

#endif /* ORBIQUILL_H */
