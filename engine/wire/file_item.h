#pragma once
// File items: one per file or name of a transfer, moved between the session's
// lists as the transfer goes on (engine/session/file_list.h), and the
// descriptor that the manifest carries for it (manifest_element.h). The item
// owns its descriptor and everything the descriptor points to.

#include <stdint.h>

#include "engine/runtime/fs.h"

// Item flags.
enum {
  FILE_ITEM_EXISTS = 0x01,
  FILE_ITEM_VALID_CHECKPOINT = 0x02,
  FILE_ITEM_COMPLETED = 0x04,  // completed processing
  FILE_ITEM_DUMMY = 0x08,      // a "/dev/null/<size>" entry: nothing is read
  FILE_ITEM_CHECKPOINT_RESET = 0x10,
  FILE_ITEM_PERMISSION_ERROR = 0x20,  // the source could not be opened (EACCES)
  FILE_ITEM_CHECKPOINT_WRITTEN = 0x40,
  FILE_ITEM_NAME_NUL = 0x80,  // the received name went on past a NUL
};

// Dispositions.
enum {
  FILE_UNDECIDED = 0,
  FILE_SKIP = 1,  // do not transfer
  FILE_TRANSFER = 2,
  FILE_DELETE = 3,
  FILE_ERROR = 4,  // error found before the transfer
  FILE_SYNC_INFO = 5,
  FILE_DISPOSITION_6 = 6,
  FILE_ATTRIBUTES = 7,
  FILE_SKIP_COUNTED = 8,
  FILE_DONE = 10,
  FILE_SKIPPED = 11,
  FILE_DELETED = 12,
  FILE_FAILED = 13,
  FILE_SKIPPED_ERROR = 14,
  FILE_DISPOSITION_15 = 15,
  FILE_SKIPPED_16 = 16,
  // A name met in a sent folder and not sent (a link not followed, a special
  // file): kept on the restart list so that every attempt counts it missing.
  FILE_NOT_SENT = 17,
  // A name met in a sent folder that could not be read (a folder that cannot
  // be opened, an entry whose status cannot be read): kept on the restart
  // list so that every attempt counts it as failed.
  FILE_UNREADABLE = 18,
  // A received name this side will not write (hidden below the destination,
  // or on its way through a symbolic link): answered as an error, counted
  // failed, and refused again by every attempt.
  FILE_REFUSED = 19,
};

// Overlay states of an item to transfer.
enum {
  FILE_OVERLAY_NORMAL = 1,
  FILE_OVERLAY_DIR_OVER_FILE = 2,  // a directory replaces a non-directory
  FILE_OVERLAY_FILE_OVER_DIR = 3,  // a file replaces a directory
  FILE_OVERLAY_DIR_CREATED = 4,
  FILE_OVERLAY_DIR_FAILED = 5,
};

enum { FILE_LONG_TEXT_SIZE = 384 };

// The end block test of a resumed file, as a manifest response carries it.
typedef struct file_end_block {
  uint64_t start;
  uint32_t length;
  uint32_t digest_id;
  unsigned char digest[32];
} file_end_block;

typedef struct file_descriptor {
  uint32_t mode;
  char* target_name;  // the mapped name, or NULL
  char* extra_text;   // carried through unchanged, or NULL
  int32_t spare;
  double size;
  int64_t access_time;
  int64_t modification_time;
  int32_t spare2;
  // At most FILE_LONG_TEXT_SIZE - 1 characters each; file_item_new points
  // both at one shared empty text, and a received one has its own copy: the
  // lists of a transfer hold an item per file, most with neither text.
  char* long_text1;
  char* long_text2;
  char* platform_text1;
  char* platform_text2;
  unsigned char* blob;  // attribute blob
  uint32_t blob_length;
  int32_t device;
  double inode;
  uint16_t links;
  unsigned char checkpoint_allowed;
  char* path;
} file_descriptor;

typedef struct file_item {
  struct file_item* next;
  uint32_t previous_attempts;  // earlier attempts that found the file done
  uint32_t retries_used;
  uint32_t sequence;
  unsigned char flags;  // FILE_ITEM_*
  unsigned char overlay_state;
  unsigned char disposition;
  double checkpoint_offset;
  uint64_t bytes_done;     // counted in tgtflbytes
  uint64_t bytes_skipped;  // counted in fbdatskp
  uint32_t text_mode;
  file_end_block* end_block;  // or NULL
  file_descriptor* descriptor;
  void* buffer;  // a further owned buffer, or NULL
} file_item;

// The empty long text items start with; never freed.
extern char file_item_no_text[1];

// A new item for path with the fields of status (NULL: zero), or NULL when
// memory is short (nothing leaks).
file_item* file_item_new(const char* path, uint32_t sequence, const xvq_stat* status);
// Frees the item and everything it owns; NULL is ignored.
void file_item_free(file_item* item);
// Frees every item of a list linked through next.
void file_item_list_free(file_item* list);

// File type tests on descriptor mode bits.
static inline int file_mode_type(uint32_t mode) { return (int)(mode & 0xF000); }
enum {
  FILE_MODE_FIFO = 0x1000,
  FILE_MODE_CHAR = 0x2000,
  FILE_MODE_DIR = 0x4000,
  FILE_MODE_BLOCK = 0x6000,
  FILE_MODE_REGULAR = 0x8000,
  FILE_MODE_LINK = 0xA000,
  FILE_MODE_SOCKET = 0xC000,
};
static inline int file_item_is_dir(const file_item* item) {
  return file_mode_type(item->descriptor->mode) == FILE_MODE_DIR;
}
static inline int file_item_is_regular(const file_item* item) {
  return file_mode_type(item->descriptor->mode) == FILE_MODE_REGULAR;
}
