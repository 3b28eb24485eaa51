/* vireo_c: a flat C-callable interface over the vireo client library and its
 * connections, for callers that cannot take C++ exceptions (the Python
 * module, C programs).
 *
 * Conventions
 * - No exception leaves any function. Failure is reported by a fixed value:
 *   making functions return NULL, status functions -1, accessors of a count
 *   or number 0 (vireo_file_length -1), accessors of a text NULL; release
 *   functions do nothing for NULL.
 * - A NULL handle or pointer where one is needed fails at once and leaves the
 *   last error as it was. Any other failure is a vireo::Error, which has
 *   recorded itself as the calling thread's last error: read it with
 *   vireo_last_error right after the failing call.
 * - Texts given in are NUL-terminated byte strings; paths use "/" only.
 * - Every handle belongs to the caller until its release function is called
 *   with it, exactly once.
 *
 * Sharing and threads
 * - A connection handle holds the transport and one lock. Every operation of
 *   a client, and of the files made from it, holds its connection's lock for
 *   the whole call, so threads sharing a client (or several clients on one
 *   connection) take turns, one request at a time.
 * - A client keeps its connection's state alive, and a file its client's:
 *   releasing a connection while clients still use it, or a client while
 *   files are still open on it, never leaves them dangling. A released or
 *   closed connection stays closed for its clients: their operations fail
 *   with "not connected".
 * - Directory and entry handles are snapshots; they need nothing after they
 *   are made.
 * - The last error is per thread.
 * - After fork(), the connections inherited by the child are closed there:
 *   their operations fail with "not connected", take no lock and send
 *   nothing, and the parent's use of them goes on unaffected.
 * - Offsets and sizes are 64-bit unsigned.
 */
#ifndef VIREO_C_H
#define VIREO_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(VIREO_C_SHARED) && defined(__GNUC__)
#define VIREO_API __attribute__((visibility("default")))
#else
#define VIREO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vireo_connection vireo_connection;
typedef struct vireo_client vireo_client;
typedef struct vireo_file vireo_file;
typedef struct vireo_directory vireo_directory;
typedef struct vireo_dirent vireo_dirent;

/* Flags of vireo_file_open and vireo_client_open; other bits are ignored. */
#define VIREO_READ 1
#define VIREO_WRITE 2
/* Empties the file as it is opened (with VIREO_WRITE). */
#define VIREO_TRUNCATE 4

/* ---- Connections ---- */

/* The in-process test device; each connection has a device of its own. */
VIREO_API vireo_connection* vireo_local_connection_new(void);
/* A USB transport, not yet attached to a device. */
VIREO_API vireo_connection* vireo_usb_connection_new(void);
/* Finds and opens a device by its ids: 1 if a device is open on return, 0 if
 * none was found, -1 on failure (also for a connection that is not a USB one,
 * "not a USB connection", or one that is closed, "not connected"). */
VIREO_API int vireo_usb_connection_search(vireo_connection* connection, uint16_t vendor,
                                          uint16_t product);
/* The same, taking only a device whose serial number is serial (NULL or ""
 * for any). A device that matches but cannot be opened or claimed is -1,
 * with the reason (permission denied, busy, kernel driver) as last error. */
VIREO_API int vireo_usb_connection_search_serial(vireo_connection* connection, uint16_t vendor,
                                                 uint16_t product, const char* serial);

/* One device on the USB bus, as vireo_usb_list describes it. */
typedef struct vireo_usb_device {
  uint16_t vendor;
  uint16_t product;
  uint8_t bus;
  uint8_t address;
  int can_open;      /* 1 when this process can open it now */
  char serial[128];  /* "" when it has none or cannot be opened */
  char problem[384]; /* why it cannot be opened; "" when it can */
} vireo_usb_device;
/* Every device on the bus, in a new array in *devices (release it with
 * vireo_free): the count, or -1 (no USB support, library not started). */
VIREO_API long vireo_usb_list(vireo_usb_device** devices);
/* What the search found: the packet size by which transfers are measured (0
 * while no device is open), and the speed the device was connected at, as a
 * text such as "high speed (480 Mb/s)" ("unknown speed" while none is open).
 * -1 and null on failure, as for vireo_usb_connection_search. */
VIREO_API int vireo_usb_connection_packet_size(vireo_connection* connection);
VIREO_API const char* vireo_usb_connection_speed(vireo_connection* connection);
/* Shuts the transport now: the device is released and every later operation
 * of a client on this connection fails with "not connected". The handle
 * stays valid until vireo_connection_delete. Closing twice does nothing. */
VIREO_API void vireo_connection_close(vireo_connection* connection);
/* Closes the connection and frees the handle. */
VIREO_API void vireo_connection_delete(vireo_connection* connection);

/* ---- Client ---- */

/* Attaches a client with its working directory at "/". Several clients may
 * share a connection; each sees only its own fids. A refused attach fails
 * with "cannot connect: " and the server's text. */
VIREO_API vireo_client* vireo_client_new(vireo_connection* connection);
/* Releases the handle; the client clunks its fids once no file made from it
 * is still open. */
VIREO_API void vireo_client_delete(vireo_client* client);
/* The working directory's path. The text is a copy kept per thread: it stays
 * valid until this thread's next vireo_client_cwd call. */
VIREO_API const char* vireo_client_cwd(vireo_client* client);
/* Changes the working directory; 0 on success. A NULL path returns 0 and
 * changes nothing. */
VIREO_API int vireo_client_setcwd(vireo_client* client, const char* path);
/* 1 if the path names a directory, else 0; never fails. */
VIREO_API int vireo_client_is_directory(vireo_client* client, const char* path);
/* Truncates the file at the path and writes all length bytes (NUL bytes
 * included) from offset 0, straight from data, in as many requests as it
 * takes; returns the number the device took, which is less than length
 * only when a request was taken short (no more are sent after it). -1 on
 * failure. */
VIREO_API long long vireo_client_write(vireo_client* client, const char* path, const void* data,
                                       size_t length);
/* Reads at most limit bytes of the file at the path into buffer (which must
 * hold limit bytes); returns their number. A limit of 0 or below reads
 * nothing and returns 0, after opening the file. -1 on failure. */
VIREO_API int vireo_client_read_all(vireo_client* client, const char* path, char* buffer,
                                    int limit);
/* Like vireo_client_read_all, without a caller buffer: reads at most limit
 * bytes into a buffer made with malloc, stored in *out (NULL when nothing
 * was read) with its length in *length; release it with vireo_free. The
 * buffer grows as data arrives, so a large limit costs nothing by itself.
 * 0 on success, -1 on failure, when *out and *length are left unchanged. */
VIREO_API int vireo_client_read_all_alloc(vireo_client* client, const char* path,
                                          long long limit, char** out, size_t* length);
/* The entry of the file or directory at the path; an empty path is the
 * working directory. Release with vireo_dirent_delete. */
VIREO_API vireo_dirent* vireo_client_stat(vireo_client* client, const char* path);
/* The same as vireo_file_open. */
VIREO_API vireo_file* vireo_client_open(vireo_client* client, const char* path, int flags);
/* Frees a buffer handed out by this interface; NULL does nothing. */
VIREO_API void vireo_free(void* buffer);

/* ---- Files ---- */

/* Opens the file at the path: flags VIREO_READ, VIREO_WRITE or both, and
 * VIREO_TRUNCATE. The file keeps a current offset, starting at 0. */
VIREO_API vireo_file* vireo_file_open(vireo_client* client, const char* path, int flags);
/* A new entry holding the open file's stat. */
VIREO_API vireo_dirent* vireo_file_stat(vireo_file* file);
/* The file's length, from a fresh stat; -1 on failure. */
VIREO_API long long vireo_file_length(vireo_file* file);
/* The current offset, and setting it (for reads and writes that follow). */
VIREO_API uint64_t vireo_file_tell(vireo_file* file);
VIREO_API int vireo_file_seek(vireo_file* file, uint64_t offset);
/* One read of up to *count bytes at the current offset into buffer (which
 * must hold *count bytes); *count becomes the number read and the offset
 * advances by it. One request asks for no more than one message of the
 * connection carries, so *count may come back smaller before the end of the
 * file. 0 on success, -1 on failure. */
VIREO_API int vireo_file_read(vireo_file* file, char* buffer, uint16_t* count);
/* One write of *count bytes at the current offset, cut to what one message
 * of the connection carries; *count becomes the number the device took and
 * the offset advances by it. 0 on success, -1 on failure. */
VIREO_API int vireo_file_write(vireo_file* file, const char* data, uint16_t* count);
/* Writes all length bytes at the current offset, straight from data, in as
 * many requests as it takes, and moves the offset past what was taken;
 * returns that number, which is less than length only when a request was
 * taken short (no more are sent after it). -1 on failure. */
VIREO_API long long vireo_file_write_all(vireo_file* file, const void* data, size_t length);
/* Closes the file (clunks its fid) and frees the handle. */
VIREO_API void vireo_file_delete(vireo_file* file);

/* ---- Directories and entries ---- */

/* Reads a listing: a NULL or empty path lists the working directory, a
 * relative one is taken from it. Fails with "not a directory" for a file. */
VIREO_API vireo_directory* vireo_directory_new(vireo_client* client, const char* path);
VIREO_API void vireo_directory_delete(vireo_directory* directory);
/* Number of entries; 0 on failure. */
VIREO_API int vireo_directory_count(vireo_directory* directory);
/* The listed directory's normalised path, valid while the handle lives. */
VIREO_API const char* vireo_directory_path(vireo_directory* directory);
/* A new copy of entry index (from 0); NULL for an index outside 0..count-1. */
VIREO_API vireo_dirent* vireo_directory_entry(vireo_directory* directory, int index);
/* The entry's name, valid while the handle lives. */
VIREO_API const char* vireo_dirent_name(vireo_dirent* entry);
/* The 32-bit mode word; bit 31 marks a directory, so directories are
 * negative. */
VIREO_API int vireo_dirent_mode(vireo_dirent* entry);
/* The length in bytes. */
VIREO_API uint64_t vireo_dirent_size(vireo_dirent* entry);
/* Owner, group and last modifier, valid while the handle lives. */
VIREO_API const char* vireo_dirent_uid(vireo_dirent* entry);
VIREO_API const char* vireo_dirent_gid(vireo_dirent* entry);
VIREO_API const char* vireo_dirent_muid(vireo_dirent* entry);
/* Last access and modification, in seconds since 1970. */
VIREO_API uint32_t vireo_dirent_atime(vireo_dirent* entry);
VIREO_API uint32_t vireo_dirent_mtime(vireo_dirent* entry);
/* The qid: the server's unique path, its version and its type bits. */
VIREO_API uint64_t vireo_dirent_qid_path(vireo_dirent* entry);
VIREO_API uint32_t vireo_dirent_qid_version(vireo_dirent* entry);
VIREO_API int vireo_dirent_qid_type(vireo_dirent* entry);
VIREO_API int vireo_dirent_is_directory(vireo_dirent* entry);
VIREO_API void vireo_dirent_delete(vireo_dirent* entry);

/* ---- Errors ---- */

/* The calling thread's last error: its message, and its code stored through
 * code unless that is NULL. Reading does not clear it; "no error", 0 before
 * any failure. The text stays valid until this thread's next error. */
VIREO_API const char* vireo_last_error(int* code);
/* 1 if the calling thread's most recent call that ran a library operation
 * failed for want of memory, else 0. Such a failure records no last error,
 * so vireo_last_error still describes an older one. */
VIREO_API int vireo_out_of_memory(void);

/* ---- Interruption ---- */

/* Asked between the messages of an operation that sends many (whole-file
 * reads and writes, listings), on whichever thread runs it: a nonzero
 * answer ends the operation with "interrupted". NULL removes the check. One
 * check serves the whole process. */
typedef int (*vireo_interrupt_check)(void* context);
VIREO_API void vireo_set_interrupt_check(vireo_interrupt_check check, void* context);

/* Stops the operation waiting on the connection (or the client's), from
 * any thread: the device is told (Tflush), what the operation made is
 * clunked, and it fails with "cancelled". Does nothing when no operation is
 * under way; the connection stays usable. */
VIREO_API void vireo_connection_cancel(vireo_connection* connection);
VIREO_API void vireo_client_cancel(vireo_client* client);
/* The operations this thread starts from now on stop as a cancel does once
 * ms milliseconds have passed, failing with "timed out waiting for the
 * reply"; a negative ms removes the limit. */
VIREO_API void vireo_set_call_timeout(int ms);

/* ---- Pipelining and bulk transfers ---- */

/* Whether path operations send their dependent requests back to back.
 * In-process and USB connections do by default; a socket connection only
 * when asked, since a server may handle requests in any order (wicket's own
 * answers in order). 0 on success, -1 for a null handle. */
VIREO_API int vireo_connection_set_pipelining(vireo_connection* connection, int on);
/* 1 or 0; -1 for a null handle. */
VIREO_API int vireo_connection_pipelining(vireo_connection* connection);
/* The most Treads or Twrites of one bulk transfer in flight, 1 to 64. -1
 * with the last error set for a count outside that. */
VIREO_API int vireo_connection_set_window(vireo_connection* connection, int messages);
VIREO_API int vireo_connection_window(vireo_connection* connection);

/* Makes the caller's buffer at least size bytes, keeping what it holds, and
 * returns its start (which may move); NULL when it cannot. Called only between messages, never while data is being
 * received into the buffer. */
typedef void* (*vireo_grow)(void* context, size_t size);
/* Reads up to limit bytes of the file at path straight into the caller's
 * memory; returns the number read, -1 on failure. The data goes to first
 * (first_size bytes of room) while it fits; beyond that grow is called once
 * per enlargement, the bytes in first are copied to its buffer, and the
 * data is there. So a short file costs no call of grow. */
VIREO_API long long vireo_client_read_all_into(vireo_client* client, const char* path,
                                               long long limit, void* first, size_t first_size,
                                               vireo_grow grow, void* context);
/* The same from an open file's offset, which moves past what was read; it
 * reads until limit bytes have come or a read returns nothing. */
VIREO_API long long vireo_file_read_into(vireo_file* file, long long limit, void* first,
                                         size_t first_size, vireo_grow grow, void* context);

/* One Tread of at most one message at the file's offset, received straight
 * into buffer; the offset moves past what came. Returns the bytes read, 0 at
 * the end of the file, -1 on failure. */
VIREO_API long long vireo_file_read_once(vireo_file* file, void* buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* VIREO_C_H */
