#include "engine/session/received_writer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/runtime/fs.h"
#include "engine/runtime/thread.h"
#include "engine/session/session.h"
#include "engine/session/session_record.h"
#include "engine/wire/file_item.h"

enum {
  CHUNK_SIZE = 1 << 20,
  // In flight at most: enough for receiving and writing to overlap, and the
  // memory stays bounded however far the receiver gets ahead of the disk.
  CHUNKS_MAX = 4,
  // A file up to this size is written by the receiving thread.
  WRITER_MIN_FILE = CHUNK_SIZE,
  // How far behind the writing the writer waits for the disk.
  WRITEBACK_LAG = 8 * CHUNK_SIZE,
  // How often a wait looks whether the session ends.
  WAIT_CHECK_MS = 100,
};

typedef struct write_chunk {
  struct write_chunk* next;
  int stream_id;
  int fd;
  int64_t offset;
  size_t used;
  unsigned char* bytes;
} write_chunk;

typedef struct received_writer {
  int lock;
  int work_event;  // a chunk was queued, or the thread is to stop
  int done_event;  // a chunk came back
  int thread;      // -1 none: chunks are written where they are queued
  unsigned char stopping;
  write_chunk* head;  // queued, in order
  write_chunk* tail;
  write_chunk* spare;
  int allocated;
  write_chunk* filling[2];  // per stream: the chunk being filled, owned by the receiver
  int pending[2];           // per stream: chunks queued or being written
  int error[2];             // per stream: errno of the first failed write of its file
} received_writer;

static int write_chunk_out(const write_chunk* c) {
  size_t done = 0;
  while (done < c->used) {
    ssize_t n = pwrite(c->fd, c->bytes + done, c->used - done, (off_t)(c->offset + (int64_t)done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno ? errno : EIO;
    if (n == 0) return EIO;
    done += (size_t)n;
  }
  // Started on its way to the disk at once, and the chunk written a few
  // before it waited for: the disk works while the file is written, and the
  // flush before the file counts finds only the last few MiB left instead of
  // whatever the system let pile up. Only a help: the flush decides.
  fs_start_writeback(c->fd, c->offset, (int64_t)c->used);
  if (c->offset >= WRITEBACK_LAG) fs_wait_writeback(c->fd, c->offset - WRITEBACK_LAG, CHUNK_SIZE);
  return 0;
}

// Writer lock held: a chunk written (or skipped) comes back.
static void chunk_done(received_writer* w, write_chunk* c, int error) {
  if (error != 0 && w->error[c->stream_id] == 0) w->error[c->stream_id] = error;
  w->pending[c->stream_id]--;
  c->used = 0;
  c->next = w->spare;
  w->spare = c;
}

static int writer_main(void* argument) {
  received_writer* w = (received_writer*)argument;
  lock_acquire(w->lock, -1);
  for (;;) {
    write_chunk* c = w->head;
    if (!c) {
      if (w->stopping) break;
      lock_release(w->lock);
      event_wait(w->work_event, -1);
      lock_acquire(w->lock, -1);
      continue;
    }
    w->head = c->next;
    if (!w->head) w->tail = NULL;
    // After a failed write the rest of the file is not written: it is given up.
    int skip = w->error[c->stream_id] != 0;
    lock_release(w->lock);
    int error = skip ? 0 : write_chunk_out(c);
    lock_acquire(w->lock, -1);
    chunk_done(w, c, error);
    event_set(w->done_event);
  }
  lock_release(w->lock);
  return 0;
}

static void writer_free(received_writer* w) {
  for (int i = 0; i < 2; ++i) {
    if (!w->filling[i]) continue;
    w->filling[i]->next = w->spare;
    w->spare = w->filling[i];
  }
  while (w->spare) {
    write_chunk* next = w->spare->next;
    free(w->spare->bytes);
    free(w->spare);
    w->spare = next;
  }
  if (w->work_event >= 0) event_destroy(w->work_event);
  if (w->done_event >= 0) event_destroy(w->done_event);
  if (w->lock >= 0) lock_destroy(w->lock);
  free(w);
}

static received_writer* writer_of(session* s) {
  if (s->writer) return s->writer;
  received_writer* w = (received_writer*)calloc(1, sizeof *w);
  if (!w) return NULL;
  w->lock = lock_create(0);
  w->work_event = event_create();
  w->done_event = event_create();
  w->thread = -1;
  if (w->lock < 0 || w->work_event < 0 || w->done_event < 0) {
    writer_free(w);
    return NULL;
  }
  // Without a thread the chunks are written where they are queued, as a
  // small file is.
  w->thread = thread_create(writer_main, w);
  s->writer = w;
  return w;
}

int received_writer_wanted(session_stream* stream) {
  session* s = stream->session;
  file_item* item = stream->current;
  return session_io_is_default(s) && item && !(item->flags & FILE_ITEM_DUMMY) &&
         item->descriptor->size > (double)WRITER_MIN_FILE;
}

// Writer lock held, on the receiving thread: an empty chunk, waiting for one
// to come back when all are in flight. NULL with *error set.
static write_chunk* take_chunk(received_writer* w, session* s, int id, int* error) {
  for (;;) {
    if (w->error[id] != 0) {
      *error = w->error[id];
      return NULL;
    }
    if (w->spare) {
      write_chunk* c = w->spare;
      w->spare = c->next;
      return c;
    }
    if (w->allocated < CHUNKS_MAX) {
      write_chunk* c = (write_chunk*)calloc(1, sizeof *c);
      if (c) c->bytes = (unsigned char*)malloc(CHUNK_SIZE);
      if (!c || !c->bytes) {
        free(c);
        *error = ENOMEM;
        return NULL;
      }
      w->allocated++;
      return c;
    }
    lock_release(w->lock);
    int ending = session_terminating(s);
    if (!ending) event_wait(w->done_event, WAIT_CHECK_MS);
    lock_acquire(w->lock, -1);
    if (ending) {
      *error = ECANCELED;
      return NULL;
    }
  }
}

// Writer lock held: the stream's chunk goes to the thread (or is written here
// when there is none).
static void queue_chunk(received_writer* w, write_chunk* c) {
  c->next = NULL;
  w->pending[c->stream_id]++;
  if (w->thread < 0) {
    int error = w->error[c->stream_id] != 0 ? 0 : write_chunk_out(c);
    chunk_done(w, c, error);
    return;
  }
  if (w->tail)
    w->tail->next = c;
  else
    w->head = c;
  w->tail = c;
  event_set(w->work_event);
}

// Writer lock held: the chunk the stream was filling goes to the thread, or
// back to the spares when it holds nothing.
static void hand_over_filling(received_writer* w, int id) {
  write_chunk* c = w->filling[id];
  w->filling[id] = NULL;
  if (!c) return;
  if (c->used > 0) {
    queue_chunk(w, c);
    return;
  }
  c->next = w->spare;
  w->spare = c;
}

int received_writer_append(session_stream* stream, const unsigned char* bytes, int length) {
  session* s = stream->session;
  received_writer* w = writer_of(s);
  if (!w) return ENOMEM;
  int id = stream->id;
  if (!w->filling[id] && stream->write_offset < 0) {
    // The file's first bytes go where the file stands (a resume moved it).
    off_t at = lseek(stream->file, 0, SEEK_CUR);
    if (at < 0) return errno ? errno : EIO;
    stream->write_offset = (int64_t)at;
  }
  while (length > 0) {
    write_chunk* c = w->filling[id];
    if (!c) {
      int error = 0;
      lock_acquire(w->lock, -1);
      c = take_chunk(w, s, id, &error);
      lock_release(w->lock);
      if (!c) return error;
      c->stream_id = id;
      c->fd = stream->file;
      c->offset = stream->write_offset;
      c->used = 0;
      w->filling[id] = c;
    }
    size_t room = CHUNK_SIZE - c->used;
    size_t n = (size_t)length < room ? (size_t)length : room;
    memcpy(c->bytes + c->used, bytes, n);
    c->used += n;
    stream->write_offset += (int64_t)n;
    bytes += n;
    length -= (int)n;
    if (c->used == CHUNK_SIZE) {
      w->filling[id] = NULL;
      lock_acquire(w->lock, -1);
      queue_chunk(w, c);
      lock_release(w->lock);
    }
  }
  lock_acquire(w->lock, -1);
  int error = w->error[id];
  lock_release(w->lock);
  return error;
}

int received_writer_finish(session_stream* stream) {
  session* s = stream->session;
  received_writer* w = s->writer;
  if (!w) return 0;
  int id = stream->id;
  lock_acquire(w->lock, -1);
  hand_over_filling(w, id);
  int error = 0;
  while (w->pending[id] > 0 && error == 0) {
    lock_release(w->lock);
    if (session_terminating(s))
      error = ECANCELED;
    else
      event_wait(w->done_event, WAIT_CHECK_MS);
    lock_acquire(w->lock, -1);
  }
  if (error == 0) error = w->error[id];
  lock_release(w->lock);
  return error;
}

void received_writer_release(session_stream* stream) {
  stream->write_offset = -1;
  received_writer* w = stream->session->writer;
  if (!w) return;
  int id = stream->id;
  lock_acquire(w->lock, -1);
  hand_over_filling(w, id);
  // Bounded: a few chunks at most, each a single write as the receiving
  // thread's own would be; the session's end does not cut it short, so that
  // the work file keeps every byte taken for a resume.
  while (w->pending[id] > 0) {
    lock_release(w->lock);
    event_wait(w->done_event, WAIT_CHECK_MS);
    lock_acquire(w->lock, -1);
  }
  w->error[id] = 0;
  lock_release(w->lock);
}

void received_writer_close(session* s) {
  received_writer* w = s->writer;
  if (!w) return;
  s->writer = NULL;
  lock_acquire(w->lock, -1);
  w->stopping = 1;
  lock_release(w->lock);
  if (w->thread >= 0) {
    event_set(w->work_event);
    thread_join(w->thread, NULL, -1);
  }
  writer_free(w);
}
