#pragma once
// The engine's file-system layer: thin wrappers over the system calls with the
// engine's own status and directory-entry records, the digest helpers used
// when a transfer resumes, and the directory walker.
//
// Sizes and offsets cross this layer as doubles. Unless noted, results are
// those of the system call: -1 with errno set on failure.

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

// Accepted in fs_open flags for compatibility; every descriptor the engine
// opens is close-on-exec anyway.
#define FS_O_CLOEXEC 0x40000000

// File status record filled by fs_stat_info and fs_lstat_info.
typedef struct xvq_stat {
  uint16_t mode;               // file type and permission bits
  uint16_t links;
  int32_t device;
  double inode;
  double size;
  int64_t access_time;         // seconds since 1970-01-01 UTC
  int64_t modification_time;
  int64_t change_time;
  uint32_t user_id;
  uint32_t group_id;
  int32_t reserved;            // always 0
} xvq_stat;

#define XVQ_S_IFMT 0xF000
#define XVQ_S_IFDIR 0x4000
#define XVQ_S_IFLNK 0xA000
#define XVQ_S_ISDIR(mode) (((mode) & XVQ_S_IFMT) == XVQ_S_IFDIR)

enum { FS_NAME_MAX = 1024 };

// Directory entry handed out by fs_readdir (1048 bytes).
typedef struct fs_dir_entry {
  double inode;
  double offset;               // always -1
  uint16_t record_length;      // as the system reports it
  char name[FS_NAME_MAX + 1];
} fs_dir_entry;

// Opens path with the platform's open flags (FS_O_CLOEXEC is stripped) and
// always close-on-exec; mode is used only with O_CREAT.
int fs_open(const char* path, int flags, int mode);
// fs_open of `name` inside the open folder `folder`.
int fs_open_at(int folder, const char* name, int flags, int mode);
int fs_close(int fd);
ssize_t fs_read(int fd, void* buffer, size_t count);
ssize_t fs_write(int fd, const void* data, size_t count);
int fs_mkdir(const char* path, int mode);
int fs_unlink(const char* path);
// Sets access and modification time (seconds); times NULL sets both to now.
int fs_utime(const char* path, const int64_t times[2]);
// fopen, close-on-exec.
FILE* fs_fopen(const char* path, const char* mode);
// size is truncated to a whole byte offset; a negative or non-finite size is EINVAL.
// A writable regular file that already has that length is left as it is
// (its times too).
int fs_ftruncate(int fd, double size);
// Starts length bytes of fd from offset on their way to the disk without
// waiting for them (sync_file_range, SYNC_FILE_RANGE_WRITE): a later flush
// finds less left. Only a start: the flush still decides, so errors are
// ignored.
void fs_start_writeback(int fd, int64_t offset, int64_t length);
// Waits until length bytes of fd from offset are written to the disk (started
// first where they are not yet): keeps what a writer has on its way to the
// disk bounded. Also only a help for the flush, so errors are ignored.
void fs_wait_writeback(int fd, int64_t offset, int64_t length);
// Atomic rename(2); the target's permissions are left as they are.
int fs_rename(const char* from, const char* to);
// The process's file-creation mask, read from /proc/self/status without
// changing it (umask(2) would change it for every thread meanwhile); 077 when
// it cannot be read.
unsigned fs_umask(void);
// The permission bits a received file or folder keeps once it is complete:
// the source's (the permission bits of source_mode) or, when the source
// carries none, 0666 for a file and 0777 for a folder; masked by `mask` and
// never set-id or sticky. A folder keeps its owner's 0700, so what it
// receives can still be written into it.
unsigned fs_received_mode(unsigned source_mode, int directory, unsigned mask);
// Opens the folder that the first `length` bytes of `relative` name below the
// open folder `root`, one part at a time, each relative to the one before and
// never through a symbolic link, so nothing below `root` can lead out of it:
// a descriptor (read-only, close-on-exec) for the caller to close, or -1 with
// errno: ELOOP when a part is a symbolic link, ENOTDIR when it is another
// kind of file, EXDEV for a "." or ".." part or an absolute name, ENOENT when
// one is missing and `make` is negative. With `make` >= 0 a missing part is
// made with that mode (the umask applies). `*reached`, when given, gets how
// many bytes of `relative` were opened before the part that failed (the
// length on success; 0 for a folder missing when nothing is made). Empty
// parts ("a//b") are passed over. Where the kernel has openat2(2) the way
// is taken in one call (RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS), and part by
// part where it has not or the call failed, to say where.
int fs_open_beneath(int root, const char* relative, size_t length, int make, size_t* reached);
// 0 when the path exists (a final symbolic link is not followed), else -1.
int fs_lstat(const char* path);
// 0 and the record filled, or -1 with the record untouched. fs_stat_info
// follows symbolic links, fs_lstat_info does not.
int fs_stat_info(const char* path, xvq_stat* record);
int fs_lstat_info(const char* path, xvq_stat* record);
// fs_lstat_info of `name` inside the open folder `folder`.
int fs_lstat_at(int folder, const char* name, xvq_stat* record);

// Reads the next entry of the stream into *entry, allocating the record on
// first use: 1. At the end of the directory or on error the record is freed,
// *entry becomes NULL and the result is 0 (also for NULL arguments).
int fs_readdir(DIR* dir, fs_dir_entry** entry);

// Moves the file position of fd to offset. With a digest context and a
// positive offset the bytes from the current position up to the offset are
// read and fed into the digest (OpenSSL EVP_DigestUpdate) on the way. Returns
// the position reached: the offset, or the end of the file when it ends before
// the offset while digesting (the digest then covers everything up to the
// end); -1 with errno on failure (EINVAL for a negative offset, ENOMEM).
struct evp_md_ctx_st;
double fs_digest_to_offset(int fd, struct evp_md_ctx_st* digest, double offset);

// Digest (EVP name such as "SHA1") of length bytes of the file from offset
// into out (64 bytes, zeroed first): the digest length, or -1 with errno
// (ENOMEM for an unknown digest).
int fs_range_digest(const char* path, const char* digest_name, double length, unsigned char* out,
                    double offset);

// printf-style trace output of the session sinks (context, format, ...).
typedef int (*fs_trace_fn)(void* context, const char* format, ...);

// Called for each reported entry with its path (directory "/" name) and its
// status (symbolic links followed). Returns non-zero to go on, 0 to stop.
typedef int (*dir_walk_callback)(void* context, const char* path, const xvq_stat* status);

// Called for an entry below the walked directory that cannot be read: a
// subdirectory that cannot be opened (status: its own) or an entry whose
// status cannot be read (status NULL), with the errno that said so. Returns
// non-zero to go on with the rest of the walk, 0 to stop.
typedef int (*dir_walk_unreadable_callback)(void* context, const char* path, const xvq_stat* status,
                                            int error);

// Flags of dir_walk's recursive argument.
enum {
  DIR_WALK_RECURSIVE = 1,
  // A symbolic link to a directory is reported with its own status (not
  // followed) and not walked into.
  DIR_WALK_LINKS_UNFOLLOWED = 2,
};

// Reports the entries of directory whose names match the wildcard pattern
// (path_wildcard_match; NULL matches everything). Not recursive: files and
// directories in directory order. Recursive: first the files of a directory,
// then each subdirectory's contents followed by the subdirectory itself when
// its name matches. A subdirectory that is one of its own ancestors (a
// symbolic-link loop) is skipped and traced through trace (may be NULL), as
// is an entry whose path would not fit in FS_NAME_MAX bytes. What cannot be
// read below directory goes to unreadable and the walk goes on; without
// that callback an entry whose status cannot be read is skipped and a
// subdirectory that cannot be opened stops the walk (errno says why). An
// entry that vanished while the walk ran is skipped either way. Returns 1
// when the walk completed, 0 when directory cannot be opened or a callback
// stopped it.
int dir_walk(const char* directory, const char* pattern, int recursive, dir_walk_callback callback,
             dir_walk_unreadable_callback unreadable, void* context, fs_trace_fn trace,
             void* trace_context);
