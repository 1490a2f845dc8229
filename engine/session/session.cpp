/*
 * Keeps the shared state of one transfer session and ends the transfer. State changes of the
 * session and its channels run under the control lock, which traces and posts each real change.
 * session_fail calls the channel state setter with that lock already held, so the lock must let
 * its owner take it again. Received files are reached through handles: session_open_destination
 * has to run first, and the place functions then open a file's parent folder relative to that
 * handle and cache the last one. The verdict functions decide whether an offered item is
 * transferred, and session_close_channel gives up the caller's lock while it waits for a channel.
 */
#include "engine/session/session.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/thread.h"
#include "engine/session/channel.h"
#include "engine/wire/file_item.h"
#include "engine/session/session_record.h"

// ---- File-I/O defaults ----

static int io_default_open(void*, const char* path, int flags, ...) {
  int mode;
  // The interface passes the mode as an optional argument, as open() does, so it has to be picked
  // up here before it can be handed on as a plain parameter.
  XVQ_OPEN_MODE(flags, mode);
  return fs_open(path, flags, mode);
}

static int io_default_open_at(void*, int folder, const char* name, int flags, ...) {
  int mode;
  XVQ_OPEN_MODE(flags, mode);
  return fs_open_at(folder, name, flags, mode);
}

static ssize_t io_default_read(void*, int handle, void* buffer, size_t size) {
  return fs_read(handle, buffer, size);
}

static ssize_t io_default_write(void*, int handle, const void* buffer, size_t size) {
  return fs_write(handle, buffer, size);
}

static int io_default_fstat(void*, const char* path, xvq_stat* status) {
  return fs_stat_info(path, status);
}

static int io_default_truncate(void*, int handle, double size) {
  return fs_ftruncate(handle, size);
}

static int io_default_close(void*, int handle) { return fs_close(handle); }

// The move goes through the digest helper, which gets the caller's digest context along with the
// target offset. The helper takes the digest before the offset, the reverse of this interface.
static double io_default_set_file_pointer(void*, int handle, double offset,
                                          struct evp_md_ctx_st* digest) {
  return fs_digest_to_offset(handle, digest, offset);
}

// Fills the function entries and stores the context, which the default functions ignore. A NULL
// table is left alone.
void io_ops_init_default(jhx_file_io_interface* table, void* context) {
  if (!table) return;
  table->context = context;
  table->xvq_open_function = io_default_open;
  table->xvq_read = io_default_read;
  table->xvq_write = io_default_write;
  table->xvq_fstat = io_default_fstat;
  table->xvq_truncate = io_default_truncate;
  table->xvq_close = io_default_close;
  table->xvq_set_file_pointer = io_default_set_file_pointer;
  table->xvq_open_at = io_default_open_at;
}

// Only the open and write entries are compared, so a table that replaces just another entry, such
// as the read function, still counts as the default. A NULL session gives 0.
int session_io_is_default(const session* s) {
  return s && s->io.xvq_open_function == io_default_open && s->io.xvq_write == io_default_write;
}

// ---- Locks ----

static const lock_trace_texts kListsLockTrace = {
    "Waiting for the session lists lock\n", "Obtained the session lists lock\n",
    "The wait for the session lists lock was aborted\n", "Releasing the session lists lock\n"};
static const lock_trace_texts kControlLockTrace = {
    "Waiting for the session control lock\n", "Obtained the session control lock\n",
    "The wait for the session control lock was aborted\n", "Releasing the session control lock\n"};
static const lock_trace_texts kStatsLockTrace = {
    "Waiting for the session stats lock\n", "Obtained the session stats lock\n",
    "The wait for the session stats lock was aborted\n", "Releasing the session stats lock\n"};
static const lock_trace_texts kDataLockTrace = {
    "Waiting for the session data lock\n", "Obtained the session data lock\n",
    "The wait for the session data lock was aborted\n", "Releasing the session data lock\n"};

// Only THREAD_WAIT_DONE means that the lock is held. A negative lock number stands for a lock that
// does not exist and fails without a wait. The waiting and obtained lines appear only with lock
// tracing on, while a failed wait is traced in either case.
static int session_lock(session* s, int lock, const lock_trace_texts* texts) {
  if (lock < 0) return THREAD_WAIT_FAILED;
  if (s->lock_trace) sinks_trace(s->sinks, "%s", texts->waiting);
  int result = lock_acquire(lock, -1);
  if (result != THREAD_WAIT_DONE)
    sinks_trace(s->sinks, "%s", texts->aborted);
  else if (s->lock_trace)
    sinks_trace(s->sinks, "%s", texts->obtained);
  return result;
}

static void session_unlock(session* s, int lock, const lock_trace_texts* texts) {
  if (lock < 0) return;
  // Traced before the release, while the lock is still held, so that this line comes ahead of the
  // next owner's "Obtained" line.
  if (s->lock_trace) sinks_trace(s->sinks, "%s", texts->releasing);
  lock_release(lock);
}

int session_control_lock(session* s) {
  return s ? session_lock(s, s->control_lock, &kControlLockTrace) : THREAD_WAIT_FAILED;
}
void session_control_unlock(session* s) {
  if (s) session_unlock(s, s->control_lock, &kControlLockTrace);
}
int session_lists_lock(session* s) {
  return s ? session_lock(s, s->lists_lock, &kListsLockTrace) : THREAD_WAIT_FAILED;
}
void session_lists_unlock(session* s) {
  if (s) session_unlock(s, s->lists_lock, &kListsLockTrace);
}
int session_stats_lock(session* s) {
  return s ? session_lock(s, s->stats_lock, &kStatsLockTrace) : THREAD_WAIT_FAILED;
}
void session_stats_unlock(session* s) {
  if (s) session_unlock(s, s->stats_lock, &kStatsLockTrace);
}
int session_data_lock(session* s) {
  return s ? session_lock(s, s->data_lock, &kDataLockTrace) : THREAD_WAIT_FAILED;
}
void session_data_unlock(session* s) {
  if (s) session_unlock(s, s->data_lock, &kDataLockTrace);
}

// ---- State ----

const char* session_state_name(int state) {
  // Indexed by the state value itself: the names must stay in the order of the SESSION_STATE_
  // values, with terminating last, because the range check below uses it as the upper bound.
  static const char* const names[] = {"idle",
                                      "initializing",
                                      "active",
                                      "waiting active state completion",
                                      "waiting slave agent completion",
                                      "terminating"};
  if (state < 0 || state > SESSION_STATE_TERMINATING) return "unknown";
  return names[state];
}

// Setting the state the session already has does nothing, so listeners hear of real changes only.
// The notification is posted before the lock is released, which keeps the posts in the order of
// the changes.
void session_set_state(session* s, int state) {
  if (!s) return;
  session_control_lock(s);
  if (s->state != state) {
    s->state = state;
    sinks_trace(s->sinks, "The session state is now: %s\n", session_state_name(state));
    // The state travels by value inside the pointer argument: there is no memory behind it to read
    // or free.
    notification_post(s->notifications, s, (void*)(intptr_t)state, NOTIFICATION_SESSION_STATUS);
  }
  session_control_unlock(s);
}

// ---- Channel states ----

const char* control_state_name(int state) {
  static const char* const names[] = {"disconnect launch",
                                      "waiting SSL disconnect",
                                      "waiting SSL reconnect",
                                      "slave agent inititialization step 1",
                                      "slave agent inititialization step 2",
                                      "slave agent active",
                                      "slave agent post-package",
                                      "being terminated"};
  if (state < CONTROL_STATE_DISCONNECT_LAUNCH || state > CONTROL_STATE_BEING_TERMINATED)
    return "unknown";
  // Channel states count from 1 and the table from 0: state 1 reads names[0], "disconnect launch".
  // A new state needs its name at the matching position.
  return names[state - 1];
}

const char* data_state_name(int state) {
  static const char* const names[] = {"disconnect launch",
                                      "waiting SSL disconnect",
                                      "waiting SSL reconnect",
                                      "waiting for the data channel started message",
                                      "active",
                                      "being terminated"};
  if (state < DATA_STATE_DISCONNECT_LAUNCH || state > DATA_STATE_BEING_TERMINATED) return "unknown";
  return names[state - 1];
}

void session_set_channel_state(session* s, int which, int state) {
  if (!s) return;
  session_control_lock(s);
  // Any value other than SESSION_CHANNEL_CONTROL selects the data channel, here and in the trace
  // and notification below.
  int* current =
      which == SESSION_CHANNEL_CONTROL ? &s->control_channel_state : &s->data_channel_state;
  if (*current != state) {
    *current = state;
    if (which == SESSION_CHANNEL_CONTROL) {
      sinks_trace(s->sinks, "The session control channel state is now: %s\n",
                  control_state_name(state));
    } else {
      sinks_trace(s->sinks, "The session data channel state is now: %s\n", data_state_name(state));
    }
    notification_post(s->notifications, s, (void*)(intptr_t)state,
                      which == SESSION_CHANNEL_CONTROL ? NOTIFICATION_CONTROL_CHANNEL_STATUS
                                                       : NOTIFICATION_DATA_CHANNEL_STATUS);
  }
  session_control_unlock(s);
}

// ---- Ending the transfer ----

static const char kShutdownReason[] = "The transfer is terminating";

// Ends the transfer once: the first call sets ended, and later calls return without effect,
// whatever their code. The channels are shut down but not closed here, so their slots stay filled
// until session_close_channel empties them.
void session_fail(session* s, int code) {
  if (!s) return;
  session_control_lock(s);
  if (!s->ended) {
    s->ended = 1;
    sinks_trace(s->sinks, "Terminate transfer invoked with completion code %d\n", code);
    // The setter takes the control lock a second time on this thread.
    session_set_channel_state(s, SESSION_CHANNEL_DATA, DATA_STATE_BEING_TERMINATED);
    session_set_channel_state(s, SESSION_CHANNEL_CONTROL, CONTROL_STATE_BEING_TERMINATED);
    channel* channels[] = {s->data_channel, s->control_channel};
    for (channel* ch : channels) {
      if (!ch) continue;
      // The cancel mark has to be on the channel before its shutdown starts; other completion
      // codes shut down without it.
      if (code == SESSION_EXIT_CANCELLED) channel_set_cancel(ch);
      channel_shutdown(ch, kShutdownReason);
    }
    // A TLS renewal runs with the control lock given up and waits on the
    // peer: cut it short rather than let it hold the incoming callback.
    if (s->control_renewing) channel_abort_initialization(s->control_channel);
    // A data channel still being set up is held in a field of its own, which the loop above does
    // not look at.
    if (s->data_channel_connecting) channel_abort_initialization(s->data_channel_connecting);
    // The first failure wins: with completion_code 0 and code 15 the result is 15, but a 38
    // recorded earlier stays 38. SESSION_EXIT_NONE ends the transfer without recording anything.
    if (code != SESSION_EXIT_NONE && s->completion_code == 0) s->completion_code = code;
    // ended and completion_code are already set when the events are aborted, so a thread that then
    // asks session_terminating gets 1 once the lock is free.
    sevAbort(s->events);
  }
  session_control_unlock(s);
}

// Reads the flag under the control lock, so the answer never falls in the middle of session_fail.
// The session must not be NULL here.
int session_terminating(session* s) {
  session_control_lock(s);
  int ended = s->ended;
  session_control_unlock(s);
  return ended;
}

// ---- Setters and accessors ----

void session_set_file_io_ops(session* s, const jhx_file_io_interface* table) {
  if (!s || !table) return;
  session_control_lock(s);
  // The table is copied, so the caller's structure may go away, but the context it points to must
  // outlive its use by the session. Once the session has left idle the call is ignored, which
  // keeps open files on the functions that opened them.
  if (s->state == SESSION_STATE_IDLE) s->io = *table;
  session_control_unlock(s);
}

client_context* session_get_client_context(session* s) { return s ? s->client : NULL; }

SSL_CTX* session_get_ssl_context(session* s) { return s ? s->ssl_context : NULL; }

// Unlike the I/O table, the callback is stored in any session state and without a lock.
void session_set_file_compare_callback(session* s, session_compare_fn callback) {
  if (s) s->compare = callback;
}

void session_set_file_filter_callback(session* s, session_filter_fn callback) {
  if (s) s->filter = callback;
}

// ---- Directories, certificate, verdict ----

static const char* errno_text(int error) {
  return errcode_text(errcode_make((unsigned long)error, ERRCODE_KIND_RUNTIME));
}

// One directory on the way to the destination: kept when it is one, created
// when missing.
static int session_make_dir(session* s, const char* path) {
  xvq_stat status;
  // The look at the path goes through the session's replaceable I/O table, while the directory
  // itself is made with fs_mkdir directly.
  if (s->io.xvq_fstat(s->io.context, path, &status) == 0) {
    if (XVQ_S_ISDIR(status.mode)) return 1;
    // Something else stands where a directory belongs: keep it, never delete it.
    SINKS_MESSAGE(s->sinks, SESSION_MSG_MKDIR_FAILED, 0, "name='%s' err='%s'", path,
                  errno_text(ENOTDIR));
    return 0;
  }
  // A folder on the way: the usual mode (the umask applies); only files are
  // kept private while they are written.
  if (fs_mkdir(path, 0777) == 0) return 1;
  // Saved at once: the second look at the path below may overwrite errno, and the message must
  // give the reason mkdir failed.
  int error = errno;
  if (error == EEXIST && s->io.xvq_fstat(s->io.context, path, &status) == 0 &&
      XVQ_S_ISDIR(status.mode))
    return 1;  // made by someone else meanwhile
  SINKS_MESSAGE(s->sinks, SESSION_MSG_MKDIR_FAILED, 0, "name='%s' err='%s'", path,
                errno_text(error));
  return 0;
}

int session_open_destination(session* s) {
  // The copy is cut at each slash in turn and mended again. For "/a/b//c" the loop makes "/a" and
  // "/a/b", skips the empty component, and the call after the loop makes the full path. The search
  // starts at the second character so that the root is never cut to an empty name. An empty
  // destination makes nothing and opens the current directory.
  char copy[SESSION_PATH_MAX + 1];
  snprintf(copy, sizeof(copy), "%s", s->destination_dir);
  // The folders on the way, then the destination itself.
  for (char* slash = copy[0] ? strchr(copy + 1, '/') : NULL; slash; slash = strchr(slash + 1, '/')) {
    if (slash[-1] == '/') continue;  // an empty component
    *slash = '\0';
    int ok = session_make_dir(s, copy);
    *slash = '/';
    if (!ok) return 0;
  }
  if (copy[0] && !session_make_dir(s, copy)) return 0;
  // A handle from an earlier call is closed first, so repeated calls do not leak it.
  if (s->destination_fd >= 0) fs_close(s->destination_fd);
  s->destination_fd =
      fs_open(s->destination_dir[0] ? s->destination_dir : ".", O_RDONLY | O_DIRECTORY, 0);
  if (s->destination_fd >= 0) return 1;
  SINKS_MESSAGE(s->sinks, SESSION_MSG_MKDIR_FAILED, 0, "name='%s' err='%s'", s->destination_dir,
                errno_text(errno));
  return 0;
}

// Returns a pointer into path, not a copy, or NULL when path is outside. With the destination
// "/data/in/", trailing slashes are dropped first: "/data/in/a/b" gives "a/b", "/data/in" gives
// "", and "/data/input" gives NULL because the character after the match is not a slash. This
// compares text only and resolves neither links nor "..".
const char* session_below_destination(const session* s, const char* path) {
  const char* folder = s->destination_dir;
  size_t length = strlen(folder);
  while (length > 1 && folder[length - 1] == '/') --length;
  if (strncmp(path, folder, length) != 0) return NULL;
  const char* below = path + length;
  // The root keeps its slash as part of the match, so the rest starts without one: "/etc" gives
  // "etc".
  if (length == 1 && folder[0] == '/') return below;
  if (*below == '\0') return below;
  return *below == '/' ? below + 1 : NULL;
}

// Splits path into an open parent folder and a last name for the *at calls. For "a/b/f" below the
// destination, the folder is "a/b" (length 3) and the name "f". With make set, missing folders are
// created. Returns 0, or -1 with errno set. The handle is usually borrowed from the session's
// cache: opening a place in another folder closes it, so finish with it first or take it over with
// session_place_keep.
int session_place_open(session* s, const char* path, int make, session_place* place) {
  // Filled in before anything can fail, so that after an error the place can still be closed or
  // given to session_place_refused.
  place->folder = -1;
  place->name = path;
  place->reached = 0;
  place->owned = 0;
  const char* below = session_below_destination(s, path);
  if (!below || s->destination_fd < 0) {
    // EBADF says that no destination is open, EXDEV that path lies outside it.
    errno = s->destination_fd < 0 ? EBADF : EXDEV;
    return -1;
  }
  const char* last = strrchr(below, '/');
  // The destination itself is its own place.
  place->name = last ? last + 1 : below[0] ? below : ".";
  size_t length = last ? (size_t)(last - below) : 0;
  // The handle check is needed besides the text: an empty cache has the path "", which would match
  // a file directly in the destination, where length is 0.
  if (s->place_fd >= 0 && strlen(s->place_path) == length &&
      memcmp(s->place_path, below, length) == 0) {
    place->folder = s->place_fd;
    place->reached = length;
    return 0;
  }
  int folder = fs_open_beneath(s->destination_fd, below, length, make ? 0777 : -1, &place->reached);
  if (folder < 0) return -1;
  // A folder path too long for the cache is not remembered. The handle then belongs to the place,
  // and session_place_close closes it.
  if (length >= sizeof s->place_path) {
    place->folder = folder;
    place->owned = 1;
    return 0;
  }
  // Only now, with the new folder open, is the old one dropped; a failed open leaves the cache as
  // it was.
  session_place_forget(s);
  s->place_fd = folder;
  memcpy(s->place_path, below, length);
  s->place_path[length] = '\0';
  place->folder = folder;
  return 0;
}

// Closes only a handle the place owns; a borrowed one stays open in the session's cache. The reset
// makes a second call harmless.
void session_place_close(session_place* place) {
  if (place->owned && place->folder >= 0) fs_close(place->folder);
  place->folder = -1;
  place->owned = 0;
}

// Hands the caller a handle it must close itself. An owned one is passed on; a borrowed one is
// duplicated, because the session closes its own when the cache moves on. Returns -1 for an empty
// place or a failed duplicate. The place is empty afterwards, so closing it does nothing.
int session_place_keep(session_place* place) {
  if (place->folder < 0) return -1;
  int kept = place->owned ? place->folder : fcntl(place->folder, F_DUPFD_CLOEXEC, 0);
  place->folder = -1;
  place->owned = 0;
  return kept;
}

void session_place_forget(session* s) {
  if (s->place_fd >= 0) fs_close(s->place_fd);
  s->place_fd = -1;
  s->place_path[0] = '\0';
}

// Reports a path refused with ELOOP and returns 1; for other errors it returns 0 and leaves the
// message to the caller.
int session_place_refused(session* s, const char* path, const session_place* place, int error) {
  if (error != ELOOP) return 0;
  const char* below = session_below_destination(s, path);
  char link[SESSION_PATH_MAX + 1];
  // Without a folder, the walk to it failed, and reached marks the start of the failed part: with
  // "a/link/f" and reached 2, end moves on to 6 and the message names "a/link". With a folder
  // open, the last name itself was refused, so the full path is shown.
  if (below && place->folder < 0) {
    // The part that failed, from the start of the path below the destination.
    size_t end = place->reached;
    while (below[end] && below[end] != '/') ++end;
    snprintf(link, sizeof link, "%.*s", (int)end, below);
  } else {
    snprintf(link, sizeof link, "%s", below ? below : path);
  }
  SINKS_MESSAGE(s->sinks, SESSION_MSG_THROUGH_LINK, 0, "name='%s' link='%s'", path, link);
  return 1;
}

int session_received_unlink(session* s, const char* path) {
  session_place place;
  // A missing parent folder makes the call fail; nothing is created on the way to a removal.
  if (session_place_open(s, path, 0, &place) != 0) return -1;
  int rc = unlinkat(place.folder, place.name, 0);
  // Kept across the close, which may change errno, so that the caller sees the error of the
  // unlink.
  int error = errno;
  session_place_close(&place);
  errno = error;
  return rc;
}

int session_received_lstat(session* s, const char* path, xvq_stat* status) {
  session_place place;
  if (session_place_open(s, path, 0, &place) != 0) return -1;
  int rc = fs_lstat_at(place.folder, place.name, status);
  // As in session_received_unlink, errno must survive the close.
  int error = errno;
  session_place_close(&place);
  errno = error;
  return rc;
}

// Returns 1 when the folder of path is there or was made, else 0 with a message written and errno
// set.
int session_make_parent_dirs(session* s, const char* path) {
  if (!s || !path) return 0;
  const char* last = strrchr(path, '/');
  // The length of the folder part: 10 for "/data/in/a/f", which is then compared with the
  // remembered "/data/in/a".
  size_t folder = last ? (size_t)(last - path) : 0;
  // Files come folder by folder: the folder of the last one is there already.
  if (folder > 0 && strlen(s->parents_made) == folder && strncmp(s->parents_made, path, folder) == 0)
    return 1;
  session_place place;
  if (session_place_open(s, path, 1, &place) != 0) {
    // Saved before the reporting calls, which may change errno; it is put back before the return.
    int error = errno;
    // Forgets the last success, so the next file is checked anew even if it belongs to that
    // folder.
    s->parents_made[0] = '\0';
    if (!session_place_refused(s, path, &place, error)) {
      const char* below = session_below_destination(s, path);
      char failed[SESSION_PATH_MAX + 1];
      size_t end = place.reached;
      while (below && below[end] && below[end] != '/') ++end;
      // Names the folder that failed, with the destination in front. For "/data/in/a/b/f", below
      // starts at 9; with reached 2, end becomes 3, and 12 characters are printed: "/data/in/a/b".
      // A path outside the destination shows its whole folder part.
      snprintf(failed, sizeof failed, "%.*s", (int)(below ? (below - path) + end : folder), path);
      SINKS_MESSAGE(s->sinks, SESSION_MSG_MKDIR_FAILED, 0, "name='%s' err='%s'", failed,
                    errno_text(error));
    }
    errno = error;
    return 0;
  }
  session_place_close(&place);
  // A folder too long for the buffer is cut. Its length then no longer matches in the check above,
  // so such files merely go through the full check each time.
  snprintf(s->parents_made, sizeof s->parents_made, "%.*s", (int)folder, path);
  return 1;
}

int session_load_ca_certificate(session* s) {
  if (!s) return 0;
  const char* value = prop_get(s->properties, PROP_ENGINE_PREFIX "ca_certificate");
  if (!value) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_NO_CA_CERTIFICATE, 0, "");
    return 0;
  }
  // The property holds the PEM text itself, not a file name. The BIO reads that text in place, so
  // it is freed before the value can go away.
  BIO* bio = BIO_new_mem_buf(value, -1);
  if (!bio) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_CA_NO_MEMORY, 0, "");
    return 0;
  }
  X509* certificate = PEM_read_bio_X509(bio, NULL, NULL, NULL);
  BIO_free(bio);
  if (!certificate) {
    // OpenSSL keeps errors in a queue per thread; an entry left here could be mistaken for the
    // failure of a later TLS call on this thread.
    ERR_clear_error();
    SINKS_MESSAGE(s->sinks, SESSION_MSG_BAD_CA_CERTIFICATE, 0, "");
    return 0;
  }
  // OpenSSL fills a certificate's cached fields on first use under the
  // certificate's lock; later users skip the lock through an atomic that
  // ThreadSanitizer does not see in the uninstrumented library. Filled here,
  // before the session's channels share it, it is only read by handshakes
  // running at once. An invalid extension is left for the verification to
  // report.
  X509_check_purpose(certificate, -1, 0);
  ERR_clear_error();
  // The former certificate is released only after the new one has been parsed, so a failed load
  // leaves it in use. X509_free accepts NULL on the first load.
  X509_free(s->ca_certificate);
  s->ca_certificate = certificate;
  return 1;
}

// The verdict alone says skip, as for a file that is up to date; the disposition is what marks it
// as an error.
static int session_refuse_type(session* s, unsigned int id, const char* path, int* disposition) {
  SINKS_MESSAGE(s->sinks, id, 0, "file='%s'", path);
  if (disposition) *disposition = SESSION_DISPOSITION_ERROR;
  return SESSION_VERDICT_SKIP;
}

// Works from the sender's mode, size and time. target is read only when target_exists is set, so
// it may be NULL otherwise. disposition is written only on a refusal, so the caller must give it a
// starting value.
int session_verdict_for(session* s, const char* path, uint32_t mode, double size,
                        int64_t modification_time, int target_exists, const xvq_stat* target,
                        int* disposition) {
  if (S_ISFIFO(mode)) return session_refuse_type(s, SESSION_MSG_FIFO, path, disposition);
  if (S_ISCHR(mode)) return session_refuse_type(s, SESSION_MSG_CHARACTER_DEVICE, path, disposition);
  if (S_ISBLK(mode)) return session_refuse_type(s, SESSION_MSG_BLOCK_DEVICE, path, disposition);
  if (S_ISLNK(mode)) return session_refuse_type(s, SESSION_MSG_SYMBOLIC_LINK, path, disposition);
  if (S_ISDIR(mode)) {
    sinks_trace(s->sinks, "Checking to see if directory \"%s\" should be sent\n", path);
    if (!target_exists) {
      sinks_trace(s->sinks, "\tYes, the directory does not exist here.\n");
      return SESSION_VERDICT_TRANSFER;
    }
    if (S_ISDIR(target->mode)) {
      sinks_trace(s->sinks, "\tNo, directory already exists on this target\n");
      return SESSION_VERDICT_SKIP;
    }
    // Something other than a directory stands at this path, so the directory still has to be sent.
    return SESSION_VERDICT_TRANSFER;
  }
  if (!S_ISREG(mode))
    return session_refuse_type(s, SESSION_MSG_UNSUPPORTED_TYPE, path, disposition);

  sinks_trace(s->sinks, "Checking to see if regular file \"%s\" should be sent\n", path);
  if (!target_exists) {
    sinks_trace(s->sinks, "\tYes, the file does not exist on this target\n");
    return SESSION_VERDICT_TRANSFER;
  }
  if (!S_ISREG(target->mode)) {
    sinks_trace(s->sinks, "\tYes - target is not a regular file or a directory\n");
    return SESSION_VERDICT_TRANSFER;
  }
  // Both must be equal, and an older time counts as a difference just like a newer one: equal
  // sizes with times 1000 and 1001 mean a transfer. The contents are not compared. Sizes are
  // doubles, which hold whole numbers exactly up to 2 to the power of 53.
  if (target->size == size && target->modification_time == modification_time) {
    sinks_trace(s->sinks, "\tNo - timestamps and sizes match\n");
    return SESSION_VERDICT_SKIP;
  }
  sinks_trace(s->sinks, "\tYes - timestamps or sizes don't match\n");
  return SESSION_VERDICT_TRANSFER;
}

// Folds the two results of session_verdict_for into one: a refused type returns the error
// disposition instead of its skip verdict. A NULL target means that nothing exists here yet.
int session_should_send(session* s, file_item* item, const xvq_stat* target) {
  const file_descriptor* d = item->descriptor;
  int disposition = 0;
  int verdict = session_verdict_for(s, d->path, d->mode, d->size, d->modification_time,
                                    target != NULL, target, &disposition);
  return disposition == SESSION_DISPOSITION_ERROR ? SESSION_DISPOSITION_ERROR : verdict;
}

// ---- Target naming ----

target_naming session_target_naming(session* s) {
  // The values are matched by position, so their order must follow the members of target_naming.
  return {s->dir_handling, s->strip_target_prefix, s->properties, s->sinks};
}

// ---- Channels ----

// Stops reading, gives back the partly read message and closes the channel
// with the lock released: the close waits for the channel's threads, whose
// callbacks take session locks. The slot is cleared first, so that no other
// thread reaches a channel being closed.
void session_close_channel(session* s, channel** slot, channel_line_record** partial,
                           void (*unlock)(session*), int (*relock)(session*)) {
  // The caller must hold the lock that unlock releases, and holds it again on return. In between
  // other threads may change the session, so anything read earlier under the lock must be read
  // again.
  channel* ch = *slot;
  if (!ch) {
    // Closed earlier without its partial line given back (the end of a
    // transfer closes the data channel under the control lock, while the
    // line belongs to the data lock): the record outlived its channel.
    if (partial && *partial) {
      // With no channel left to take the record back, its memory is released directly.
      free(*partial);
      *partial = NULL;
    }
    return;
  }
  *slot = NULL;
  // Reading stops before the partial line is given back, and the line goes back while the channel
  // is still open to receive it.
  channel_disable_incoming(ch, "Session is terminating");
  if (partial && *partial) {
    channel_line_record_put(ch, *partial);
    *partial = NULL;
  }
  unlock(s);
  channel_close(ch);
  relock(s);
}
