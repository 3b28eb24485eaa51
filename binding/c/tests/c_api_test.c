/* The C-callable interface driven from C over the in-process test device. */
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "binding/c/vireo_c.h"

/* Counts failures instead of stopping at the first, and main() turns it into the exit status. It
   has no lock, so only the main thread may use CHECK; worker threads report through their struct. */
static int failures = 0;

/* The do/while makes the macro one statement, usable in an unbraced if. A failed check does not
   leave the function, so the lines after it still run. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static int lastErrorIs(const char* message, int code) {
  /* A value no call reports, so that a code left unwritten shows up as a mismatch. */
  int got = 12345;
  const char* text = vireo_last_error(&got);
  /* None of the failures here is for want of memory. */
  if (text != NULL && strcmp(text, message) == 0 && got == code && !vireo_out_of_memory())
    return 1;
  fprintf(stderr, "  last error is \"%s\" (%d), expected \"%s\" (%d)\n", text ? text : "(null)",
          got, message, code);
  return 0;
}

static int readText(vireo_client* client, const char* path, const char* expected) {
  char buffer[256];
  /* One byte is kept back for the terminator, so at most 255 bytes are compared; longer texts need
     another helper. */
  int n = vireo_client_read_all(client, path, buffer, (int)sizeof buffer - 1);
  if (n < 0) return 0;
  buffer[n] = 0;
  return strcmp(buffer, expected) == 0;
}

/* Every function given a null handle answers its failure value and leaves
 * the last error alone. */
static int stopAtOnce(void* context) {
  (void)context;
  /* Nonzero asks for a stop. The interrupt test installs this and expects the read to end with
     "interrupted". */
  return 1;
}

static void testNullHandles(vireo_client* client) {
  char buffer[8];
  uint16_t count = 4;
  /* Marker values, compared but never dereferenced: refused calls must leave both outputs, and
     count, exactly as they are here. */
  char* out = (char*)1;
  size_t length = 7;

  /* A real failure comes first, and its text is checked again halfway and at the end. A
     null-handle call that recorded an error of its own would replace it, so no other failing call
     may be put in between. */
  CHECK(vireo_directory_new(client, "msg") == NULL); /* a known last error */
  CHECK(lastErrorIs("not a directory", -1));

  CHECK(vireo_usb_connection_search(NULL, 1, 2) == -1);
  CHECK(vireo_usb_connection_search_serial(NULL, 1, 2, "S") == -1);
  CHECK(vireo_usb_list(NULL) == -1);
  CHECK(vireo_usb_connection_packet_size(NULL) == -1);
  CHECK(vireo_usb_connection_speed(NULL) == NULL);
  CHECK(lastErrorIs("not a directory", -1)); /* NULL pointers leave it alone */
  vireo_connection_close(NULL);
  vireo_connection_delete(NULL);
  CHECK(vireo_client_new(NULL) == NULL);
  vireo_client_delete(NULL);
  CHECK(vireo_client_cwd(NULL) == NULL);
  CHECK(vireo_client_setcwd(NULL, "/") == -1);
  /* Questions answer 0 here rather than -1, so a null handle reads the same as "no"; the counts,
     modes and sizes below do likewise. */
  CHECK(vireo_client_is_directory(NULL, "/") == 0);
  CHECK(vireo_client_is_directory(client, NULL) == 0);
  CHECK(vireo_client_write(NULL, "str", "x", 1) == -1);
  CHECK(vireo_client_write(client, NULL, "x", 1) == -1);
  CHECK(vireo_client_write(client, "str", NULL, 1) == -1);
  CHECK(vireo_client_read_all(NULL, "msg", buffer, 4) == -1);
  CHECK(vireo_client_read_all(client, NULL, buffer, 4) == -1);
  /* Refused because the limit is not 0; with a limit of 0 a null buffer is accepted, as
     testReadLimits shows. */
  CHECK(vireo_client_read_all(client, "msg", NULL, 4) == -1);
  CHECK(vireo_client_read_all_alloc(NULL, "msg", 4, &out, &length) == -1);
  CHECK(vireo_client_read_all_alloc(client, NULL, 4, &out, &length) == -1);
  CHECK(vireo_client_read_all_alloc(client, "msg", 4, NULL, &length) == -1);
  CHECK(vireo_client_read_all_alloc(client, "msg", 4, &out, NULL) == -1);
  CHECK(out == (char*)1 && length == 7);
  CHECK(vireo_client_stat(NULL, "msg") == NULL);
  CHECK(vireo_client_stat(client, NULL) == NULL);
  CHECK(vireo_client_open(NULL, "msg", VIREO_READ) == NULL);
  CHECK(vireo_file_open(NULL, "msg", VIREO_READ) == NULL);
  CHECK(vireo_file_open(client, NULL, VIREO_READ) == NULL);
  vireo_free(NULL);
  CHECK(vireo_file_stat(NULL) == NULL);
  CHECK(vireo_file_length(NULL) == -1);
  CHECK(vireo_file_read(NULL, buffer, &count) == -1);
  CHECK(vireo_file_write(NULL, "abcd", &count) == -1);
  CHECK(count == 4);
  vireo_file_delete(NULL);
  CHECK(vireo_directory_new(NULL, "/") == NULL);
  vireo_directory_delete(NULL);
  CHECK(vireo_directory_count(NULL) == 0);
  CHECK(vireo_directory_path(NULL) == NULL);
  CHECK(vireo_directory_entry(NULL, 0) == NULL);
  CHECK(vireo_dirent_name(NULL) == NULL);
  CHECK(vireo_dirent_mode(NULL) == 0);
  CHECK(vireo_dirent_size(NULL) == 0);
  CHECK(vireo_dirent_is_directory(NULL) == 0);
  vireo_dirent_delete(NULL);

  CHECK(lastErrorIs("not a directory", -1));
}

/* Open files need their pointers too, and a null count pointer is refused. */
static void testFileNullPointers(vireo_client* client) {
  /* Opened for both directions, so that a refusal below can only come from the null pointer and
     not from the open mode. */
  vireo_file* file = vireo_file_open(client, "str", VIREO_READ | VIREO_WRITE);
  uint16_t count = 3;
  CHECK(file != NULL);
  CHECK(vireo_file_read(file, NULL, &count) == -1);
  /* The count itself serves as the buffer, so the check that it is still 3 also shows that nothing
     was read into it. */
  CHECK(vireo_file_read(file, (char*)&count, NULL) == -1);
  CHECK(vireo_file_write(file, NULL, &count) == -1);
  CHECK(vireo_file_write(file, "abc", NULL) == -1);
  CHECK(count == 3);
  vireo_file_delete(file);
}

/* Each kind of failure reports its value and its text. */
static void testFailures(vireo_client* client) {
  char buffer[16];
  CHECK(vireo_client_read_all(client, "no/such/file", buffer, 16) == -1);
  CHECK(lastErrorIs("path not found", -1));
  CHECK(vireo_client_stat(client, "nothing") == NULL);
  CHECK(lastErrorIs("path not found", -1));

  CHECK(vireo_directory_new(client, "util/msg") == NULL);
  CHECK(lastErrorIs("not a directory", -1));

  /* A refused change must leave both the reported path and the place where relative paths start;
     the next lines look at each. */
  CHECK(vireo_client_setcwd(client, "msg") == -1);
  CHECK(lastErrorIs("not a directory", -1));
  CHECK(strcmp(vireo_client_cwd(client), "/") == 0);
  CHECK(readText(client, "msg", "orlop test")); /* fid 2 still on "/" */

  /* The file exists but may not be opened, which must be told apart from a path that is not found. */
  CHECK(vireo_file_open(client, "no_open", VIREO_READ) == NULL);
  CHECK(lastErrorIs("permission denied", -1));

  /* A valid handle of the wrong kind: unlike the null handles above, it does record an error. */
  vireo_connection* local = vireo_local_connection_new();
  CHECK(vireo_usb_connection_search(local, 1, 2) == -1);
  CHECK(lastErrorIs("not a USB connection", -1));
  /* The null serial is not what fails here; the kind of connection is reported all the same. */
  CHECK(vireo_usb_connection_search_serial(local, 1, 2, NULL) == -1);
  CHECK(lastErrorIs("not a USB connection", -1));
  CHECK(vireo_usb_connection_packet_size(local) == -1);
  CHECK(vireo_usb_connection_speed(local) == NULL);
  CHECK(lastErrorIs("not a USB connection", -1));
  vireo_connection_delete(local);
}

static void testWorkingDirectory(vireo_client* client) {
  CHECK(strcmp(vireo_client_cwd(client), "/") == 0);
  /* Null means "stay". At "/" that looks the same as going back to the root, so it is tried again
     from "/util", where the two differ. */
  CHECK(vireo_client_setcwd(client, NULL) == 0);
  CHECK(strcmp(vireo_client_cwd(client), "/") == 0);
  CHECK(vireo_client_setcwd(client, "util") == 0);
  CHECK(strcmp(vireo_client_cwd(client), "/util") == 0);
  CHECK(vireo_client_setcwd(client, NULL) == 0);
  CHECK(strcmp(vireo_client_cwd(client), "/util") == 0);
  /* The same relative name gives "orlop test" at the root, so this text proves that the walk
     starts in the new directory. */
  CHECK(readText(client, "msg", "Do not multiply objects without necessity"));
  CHECK(vireo_client_is_directory(client, "/lg") == 1);
  CHECK(vireo_client_is_directory(client, "msg") == 0);
  CHECK(vireo_client_is_directory(client, "missing") == 0);

  /* A null path and the empty one both list the working directory. */
  vireo_directory* byNull = vireo_directory_new(client, NULL);
  vireo_directory* byEmpty = vireo_directory_new(client, "");
  CHECK(byNull != NULL && byEmpty != NULL);
  /* The root has 6 entries, so 16 can't come from listing it by mistake. */
  CHECK(vireo_directory_count(byNull) == 16);
  CHECK(vireo_directory_count(byEmpty) == 16);
  CHECK(strcmp(vireo_directory_path(byNull), "/util") == 0);
  CHECK(strcmp(vireo_directory_path(byEmpty), "/util") == 0);
  vireo_directory_delete(byNull);
  vireo_directory_delete(byEmpty);

  /* Later tests share this client and use paths relative to the root, so the directory has to be
     put back. */
  CHECK(vireo_client_setcwd(client, "/") == 0);
}

/* Index -1 and count are refused, count-1 is the last entry, and an entry
 * outlives its directory. */
static void testDirectoryEntries(vireo_client* client) {
  vireo_directory* root = vireo_directory_new(client, "/");
  CHECK(root != NULL);
  int count = vireo_directory_count(root);
  CHECK(count == 6);
  CHECK(strcmp(vireo_directory_path(root), "/") == 0);
  CHECK(vireo_directory_entry(root, -1) == NULL);
  CHECK(vireo_directory_entry(root, count) == NULL);

  vireo_dirent* first = vireo_directory_entry(root, 0);
  vireo_dirent* last = vireo_directory_entry(root, count - 1);
  /* Deleted before the entries are looked at; moving this below the checks would no longer show
     that entries own their data. */
  vireo_directory_delete(root);

  CHECK(first != NULL && last != NULL);
  CHECK(strcmp(vireo_dirent_name(first), "util") == 0);
  CHECK(vireo_dirent_is_directory(first) == 1);
  /* The directory flag is the top bit of the mode, which makes the signed value negative. Masking
     with 0777 leaves the permissions alone. */
  CHECK(vireo_dirent_mode(first) < 0);
  CHECK((vireo_dirent_mode(first) & 0777) == 0555);
  CHECK(strcmp(vireo_dirent_name(last), "msg") == 0);
  CHECK(vireo_dirent_is_directory(last) == 0);
  CHECK(vireo_dirent_mode(last) == 0444);
  /* The length of "orlop test"; the 41 below is likewise that of the text in util/msg. */
  CHECK(vireo_dirent_size(last) == 10);
  vireo_dirent_delete(first);
  vireo_dirent_delete(last);

  vireo_dirent* stat = vireo_client_stat(client, "util/msg");
  CHECK(stat != NULL);
  CHECK(strcmp(vireo_dirent_name(stat), "msg") == 0);
  CHECK(vireo_dirent_size(stat) == 41);
  vireo_dirent_delete(stat);
}

/* A limit cuts the read; 0 reads nothing yet still opens the file. */
static void testReadLimits(vireo_client* client) {
  char buffer[16];
  /* The filler shows any byte written past the limit: reading 3 of "hello" must leave "hel###". */
  memset(buffer, '#', sizeof buffer);
  CHECK(vireo_client_write(client, "str", "hello", 5) == 5);
  CHECK(vireo_client_read_all(client, "str", buffer, 3) == 3);
  CHECK(memcmp(buffer, "hel###", 6) == 0);
  CHECK(vireo_client_read_all(client, "str", buffer, 0) == 0);
  CHECK(vireo_client_read_all(client, "str", NULL, 0) == 0);
  CHECK(vireo_client_read_all(client, "str", buffer, -4) == 0);
  /* Fails although nothing would be read, which shows that a limit of 0 does not skip the opening. */
  CHECK(vireo_client_read_all(client, "missing", buffer, 0) == -1);
  CHECK(vireo_client_read_all(client, "msg", buffer, 16) == 10);

  char* out = NULL;
  size_t length = 99;
  /* The answer is a status, 0 for success, and the byte count comes back in length. It starts at
     99 so that the 0 is seen to be written; with no bytes there is no block to free. */
  CHECK(vireo_client_read_all_alloc(client, "msg", 0, &out, &length) == 0);
  CHECK(out == NULL && length == 0);
  CHECK(vireo_client_read_all_alloc(client, "missing", 0, &out, &length) == -1);
  CHECK(vireo_client_read_all_alloc(client, "msg", 4, &out, &length) == 0);
  CHECK(length == 4 && memcmp(out, "orlo", 4) == 0);
  vireo_free(out);
  /* dataout never ends: the limit alone stops the read, well past 32767. */
  CHECK(vireo_client_read_all_alloc(client, "lg/dataout", 100000, &out, &length) == 0);
  CHECK(length == 100000);
  vireo_free(out);
  /* The limit is a ceiling, not a size to be filled: 2^40 against a 10-byte file gives 10. The LL
     is needed because shifting an int by 40 is undefined. */
  CHECK(vireo_client_read_all_alloc(client, "msg", 1LL << 40, &out, &length) == 0);
  CHECK(length == 10);
  vireo_free(out);
}

/* Writes take every byte, NUL bytes included, in as many requests as needed. */
static void testWrites(vireo_client* client) {
  /* 102400 bytes, more than the 65535 that a 16-bit count can hold. */
  enum { big = 100 * 1024 };
  char* data = malloc(big);
  CHECK(data != NULL);
  for (int i = 0; i < big; ++i) data[i] = (char)(i * 7);
  CHECK(vireo_client_write(client, "lg/datain", data, big) == big);
  free(data);

  char buffer[8];
  /* The length is passed and the bytes compared with memcmp, since a string function would stop
     after the "a". */
  CHECK(vireo_client_write(client, "str", "a\0b", 3) == 3);
  /* Three bytes come back although "hello" was stored before, so nothing of the older, longer text
     remains. */
  CHECK(vireo_client_read_all(client, "str", buffer, 8) == 3);
  CHECK(memcmp(buffer, "a\0b", 3) == 0);
  CHECK(vireo_client_write(client, "str", "", 0) == 0);
  CHECK(vireo_client_write(client, "util/u32", "42", 2) == 2);
  CHECK(readText(client, "util/u32", "42"));
  CHECK(vireo_client_write(client, "missing", "x", 1) == -1);
  CHECK(lastErrorIs("path not found", -1));
}

/* An open file reads and writes at its own offset. */
static void testFiles(vireo_client* client) {
  vireo_file* file = vireo_file_open(client, "str", VIREO_READ | VIREO_WRITE);
  CHECK(file != NULL);
  /* The count goes both ways: the bytes wanted on the way in, the bytes moved on the way out. It
     has to be set again before each call. */
  uint16_t count = 6;
  CHECK(vireo_file_write(file, "abcdef", &count) == 0);
  CHECK(count == 6);
  CHECK(vireo_file_length(file) == 6);
  vireo_dirent* entry = vireo_file_stat(file);
  CHECK(entry != NULL && strcmp(vireo_dirent_name(entry), "str") == 0);
  CHECK(vireo_dirent_size(entry) == 6);
  vireo_dirent_delete(entry);
  vireo_file_delete(file);

  char buffer[8];
  file = vireo_client_open(client, "str", VIREO_READ);
  CHECK(file != NULL);
  count = 4;
  CHECK(vireo_file_read(file, buffer, &count) == 0);
  CHECK(count == 4 && memcmp(buffer, "abcd", 4) == 0);
  /* Asks for more than is left: 4 of the 6 bytes are gone, so 2 arrive. The read after it succeeds
     with a count of 0, which is how the end of the file is told from a failure. */
  count = 8;
  CHECK(vireo_file_read(file, buffer, &count) == 0);
  CHECK(count == 2 && memcmp(buffer, "ef", 2) == 0);
  count = 8;
  CHECK(vireo_file_read(file, buffer, &count) == 0);
  CHECK(count == 0);
  CHECK(vireo_file_tell(file) == 6);
  /* Back from 6 to 1; the 3 bytes read next are "bcd" and leave the offset at 1 + 3 = 4. */
  CHECK(vireo_file_seek(file, 1) == 0 && vireo_file_tell(file) == 1);
  count = 3;
  CHECK(vireo_file_read(file, buffer, &count) == 0);
  CHECK(count == 3 && memcmp(buffer, "bcd", 3) == 0 && vireo_file_tell(file) == 4);
  vireo_file_delete(file);
  CHECK(vireo_file_seek(NULL, 0) == -1 && vireo_file_tell(NULL) == 0);

  /* Truncation empties the file as it is opened. */
  file = vireo_file_open(client, "str", VIREO_WRITE | VIREO_TRUNCATE);
  CHECK(file != NULL && vireo_file_length(file) == 0);
  vireo_file_delete(file);

  /* Opened for writing only, so the read must be refused. */
  file = vireo_file_open(client, "lg/datain", VIREO_WRITE);
  CHECK(file != NULL);
  count = 3;
  CHECK(vireo_file_read(file, buffer, &count) == -1);
  vireo_file_delete(file);
}

/* Closing a connection turns its clients' requests into "not connected";
 * releasing handles in any order never dangles. */
static void testClose(void) {
  /* A connection of its own, because closing the shared one would end the tests that follow. */
  vireo_connection* connection = vireo_local_connection_new();
  vireo_client* client = vireo_client_new(connection);
  vireo_client* second = vireo_client_new(connection);
  CHECK(client != NULL && second != NULL);
  vireo_file* file = vireo_file_open(client, "msg", VIREO_READ);
  CHECK(file != NULL);
  vireo_client_delete(client); /* the open file keeps its client */
  char buffer[16];
  uint16_t count = 16;
  CHECK(vireo_file_read(file, buffer, &count) == 0 && count == 10);

  vireo_connection_close(connection);
  /* Closing twice must be harmless. */
  vireo_connection_close(connection);
  count = 16;
  CHECK(vireo_file_read(file, buffer, &count) == -1);
  CHECK(lastErrorIs("not connected", -1));
  CHECK(vireo_client_read_all(second, "msg", buffer, 16) == -1);
  CHECK(lastErrorIs("not connected", -1));
  CHECK(vireo_client_setcwd(second, "util") == -1);
  CHECK(lastErrorIs("not connected", -1));
  CHECK(vireo_directory_new(second, "/") == NULL);
  CHECK(lastErrorIs("not connected", -1));
  /* The connection handle is still valid memory after the close, so this failure is reported with
     an error, unlike a null handle. */
  CHECK(vireo_client_new(connection) == NULL);
  CHECK(lastErrorIs("not connected", -1));

  /* Frees the handle only: the second client holds its own share of the closed connection, so its
     next request still gets an answer. */
  vireo_connection_delete(connection);
  CHECK(vireo_client_read_all(second, "msg", buffer, 16) == -1);
  CHECK(lastErrorIs("not connected", -1));
  /* The file is the last owner of the client deleted earlier, so that client is destroyed here,
     after its connection was closed and its handle freed. */
  vireo_file_delete(file);
  vireo_client_delete(second);

  /* A USB connection that never found a device: its client cannot attach. */
  vireo_connection* usb = vireo_usb_connection_new();
  CHECK(usb != NULL);
  CHECK(vireo_client_new(usb) == NULL);
  CHECK(lastErrorIs("cannot connect: not connected", -1));
  /* Open but without a device, the answers are 0 and "unknown speed"; once closed, the same calls
     give -1 and null and record an error. */
  CHECK(vireo_usb_connection_packet_size(usb) == 0);
  CHECK(strcmp(vireo_usb_connection_speed(usb), "unknown speed") == 0);
  vireo_connection_close(usb);
  CHECK(vireo_usb_connection_search(usb, 1, 2) == -1);
  CHECK(lastErrorIs("not connected", -1));
  CHECK(vireo_usb_connection_packet_size(usb) == -1);
  CHECK(vireo_usb_connection_speed(usb) == NULL);
  CHECK(lastErrorIs("not connected", -1));
  vireo_connection_delete(usb);
}

/* One per thread. A worker writes only its own and the main thread reads it after the join, so no
   lock is needed. */
struct Worker {
  vireo_client* client;
  int good;
  int clean;
};

static void* work(void* argument) {
  struct Worker* worker = argument;
  int code = 1;
  /* A fresh thread has no error of its own yet. */
  worker->clean = strcmp(vireo_last_error(&code), "no error") == 0 && code == 0;
  /* A round counts only if both reads give the right text, so a reply handed to the wrong thread
     would leave good below 500. */
  for (int i = 0; i < 500; ++i) {
    if (readText(worker->client, "msg", "orlop test") &&
        readText(worker->client, "/util/msg", "Do not multiply objects without necessity"))
      ++worker->good;
  }
  return NULL;
}

/* Threads sharing one client take turns; each keeps its own last error. */
static void testThreads(vireo_client* client) {
  /* Sets the main thread's last error before the workers start. Each worker must not see it, and
     it must still be there after they end. */
  CHECK(vireo_directory_new(client, "msg") == NULL);
  struct Worker workers[4];
  pthread_t threads[4];
  for (int i = 0; i < 4; ++i) {
    workers[i].client = client;
    workers[i].good = 0;
    workers[i].clean = 0;
    CHECK(pthread_create(&threads[i], NULL, work, &workers[i]) == 0);
  }
  /* Every thread is joined before the function returns, since the workers use structs on this
     stack. */
  for (int i = 0; i < 4; ++i) {
    pthread_join(threads[i], NULL);
    CHECK(workers[i].good == 500);
    CHECK(workers[i].clean);
  }
  CHECK(lastErrorIs("not a directory", -1));
}

/* Every field of an entry; whole writes from the caller's buffer that move
 * the offset; an interrupt check that ends a long read. */
static void testEntriesOffsetsAndInterrupts(vireo_client* client) {
  vireo_dirent* entry = vireo_client_stat(client, "msg");
  CHECK(entry != NULL);
  CHECK(vireo_dirent_size(entry) == 10);
  CHECK(strcmp(vireo_dirent_uid(entry), "nobody") == 0);
  CHECK(strcmp(vireo_dirent_gid(entry), "nobody") == 0);
  CHECK(strcmp(vireo_dirent_muid(entry), "nobody") == 0);
  /* Type 0 marks a plain file. The path must not be 0, as that is what a null entry answers. */
  CHECK(vireo_dirent_qid_type(entry) == 0 && vireo_dirent_qid_path(entry) != 0);
  vireo_dirent_delete(entry);
  CHECK(vireo_dirent_uid(NULL) == NULL && vireo_dirent_qid_path(NULL) == 0);

  vireo_file* file = vireo_file_open(client, "str", VIREO_READ | VIREO_WRITE);
  CHECK(file != NULL);
  /* The two writes follow each other without a seek: "hello" fills 0 to 4 and "!" lands at 5, so
     reading 5 bytes from offset 1 gives "ello!". */
  CHECK(vireo_file_write_all(file, "hello", 5) == 5);
  CHECK(vireo_file_tell(file) == 5);
  CHECK(vireo_file_write_all(file, "!", 1) == 1);
  CHECK(vireo_file_seek(file, 1) == 0);
  char buffer[8];
  uint16_t count = 5;
  CHECK(vireo_file_read(file, buffer, &count) == 0 && count == 5 && memcmp(buffer, "ello!", 5) == 0);
  CHECK(vireo_file_write_all(NULL, "x", 1) == -1 && vireo_file_write_all(file, NULL, 1) == -1);
  vireo_file_delete(file);

  /* The check stays installed until it is replaced, so it must be taken out again before the next
     long read. */
  vireo_set_interrupt_check(stopAtOnce, NULL);
  char* out = NULL;
  size_t length = 0;
  CHECK(vireo_client_read_all_alloc(client, "lg/dataout", 1 << 20, &out, &length) == -1);
  CHECK(lastErrorIs("interrupted", -1));
  vireo_set_interrupt_check(NULL, NULL);
  /* The same read now runs to its full length, which shows that the interrupted one left the
     connection usable. */
  CHECK(vireo_client_read_all_alloc(client, "lg/dataout", 1 << 20, &out, &length) == 0);
  CHECK(length == 1 << 20);
  vireo_free(out);
}

/* A forked child finds the connection closed and touches nothing of the
 * parent's, which goes on. */
static void testFork(vireo_client* client) {
  /* Runs after the worker threads were joined, so the main thread is the only one of this
     program's own at the fork. */
  pid_t pid = fork();
  if (pid == 0) {
    char buffer[16];
    int ok = vireo_client_read_all(client, "msg", buffer, 16) == -1 &&
             strcmp(vireo_last_error(NULL), "not connected") == 0;
    /* Destroying a client normally ends its fids on the connection; in the child this must send
       nothing, or the parent's read below would suffer. */
    vireo_client_delete(client);
    /* The child's copy of the failure counter is lost to the parent, so the exit status carries
       the result. _exit also keeps the child from flushing output buffers inherited from the
       parent. */
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  /* The pid is tested first, because waitpid with -1 would wait for any child. */
  CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char buffer[16];
  CHECK(vireo_client_read_all(client, "msg", buffer, 16) == 10);
}

/* A caller's buffer grown by realloc, as vireo_grow asks. */
struct grown {
  char* bytes;
  size_t size;
  int calls;
};

static void* growBuffer(void* context, size_t size) {
  struct grown* g = context;
  /* Kept apart from g->bytes until it is known to be good: when realloc fails the old block stays
     valid and still has to be freed. The first call passes null, which makes realloc allocate. */
  char* bytes = realloc(g->bytes, size);
  if (bytes == NULL) return NULL;
  g->bytes = bytes;
  g->size = size;
  ++g->calls;
  return bytes;
}

static void testReadsIntoTheCallersMemory(vireo_client* client) {
  char first[1000];
  struct grown g = {NULL, 0, 0};
  /* A short file stays in the first room (room for the read that asks for
   * the whole limit): grow is never called. */
  CHECK(vireo_client_read_all_into(client, "msg", 100, first, sizeof first, growBuffer, &g) == 10);
  CHECK(memcmp(first, "orlop test", 10) == 0 && g.calls == 0);
  /* A longer one moves to the grown buffer, the first bytes with it. */
  CHECK(vireo_client_read_all_into(client, "util/msg", 100, first, 4, growBuffer, &g) == 41);
  CHECK(g.calls >= 1 && g.size >= 41 && memcmp(g.bytes, "Do not multiply", 15) == 0);
  CHECK(vireo_client_read_all_into(client, "nothere", 100, first, sizeof first, growBuffer, &g) ==
        -1);
  /* A null callback is refused before any reading. */
  CHECK(vireo_client_read_all_into(client, "msg", 100, NULL, 0, NULL, &g) == -1);

  vireo_file* file = vireo_client_open(client, "util/msg", VIREO_READ);
  CHECK(file != NULL);
  /* The limit of 7 stops the first read at "Do not ". The next one goes on from there and gets the
     other 41 - 7 = 34 bytes, and the one after that finds the end. */
  CHECK(vireo_file_read_into(file, 7, first, sizeof first, growBuffer, &g) == 7);
  CHECK(memcmp(first, "Do not ", 7) == 0 && vireo_file_tell(file) == 7);
  CHECK(vireo_file_read_into(file, 1000, first, sizeof first, growBuffer, &g) == 34);
  CHECK(vireo_file_read_into(file, 1000, first, sizeof first, growBuffer, &g) == 0);
  vireo_file_delete(file);
  free(g.bytes);

  /* A fresh connection, so that its defaults are seen and the shared client's settings stay
     untouched. */
  vireo_connection* connection = vireo_local_connection_new();
  CHECK(vireo_connection_pipelining(connection) == 1 && vireo_connection_window(connection) == 1);
  /* One above the largest window; the refusal must come with a text, and the valid 8 is then
     accepted. */
  CHECK(vireo_connection_set_window(connection, 65) == -1);
  CHECK(lastErrorIs("window must be 1 to 64 messages", -1));
  CHECK(vireo_connection_set_window(connection, 8) == 0 && vireo_connection_window(connection) == 8);
  CHECK(vireo_connection_set_pipelining(connection, 0) == 0);
  CHECK(vireo_connection_pipelining(connection) == 0);
  CHECK(vireo_connection_set_pipelining(NULL, 1) == -1 && vireo_connection_window(NULL) == -1);
  vireo_connection_delete(connection);
}

int main(void) {
  int code = 1;
  /* Has to come before any failing call on this thread. The code starts at 1 so that the 0 is seen
     to be written. */
  CHECK(strcmp(vireo_last_error(&code), "no error") == 0 && code == 0);
  CHECK(strcmp(vireo_last_error(NULL), "no error") == 0);

  vireo_connection* connection = vireo_local_connection_new();
  CHECK(connection != NULL);
  vireo_client* client = vireo_client_new(connection);
  CHECK(client != NULL);
  /* Without a client the tests would only meet null handles, so the run ends here. */
  if (client == NULL) return 1;

  /* The tests share one client and its files, and each expects the working directory to be "/"
     when it starts. */
  testNullHandles(client);
  testFileNullPointers(client);
  testFailures(client);
  testWorkingDirectory(client);
  testDirectoryEntries(client);
  testReadLimits(client);
  testWrites(client);
  testFiles(client);
  testClose();
  testThreads(client);
  testEntriesOffsetsAndInterrupts(client);
  testFork(client);
  testReadsIntoTheCallersMemory(client);

  vireo_client_delete(client);
  vireo_connection_delete(connection);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
