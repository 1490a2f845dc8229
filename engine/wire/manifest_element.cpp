// Manifest entries and the context that compresses and decompresses them.
//
// Every number is unsigned big-endian. Entries follow one another in the
// uncompressed stream; an entry may span two elements.
//
// File descriptor entry, length rounded up to a multiple of 8 with zeros:
// clang-format off
//   offset  width  content
//   0       4      entry length, this field and the padding included
//   4       1      version 1
//   5       1      kind: 0 file header, 1 name entry (name NUL-terminated at 6)
//   6       1      checkpoint allowed (file header from here on)
//   7       1      permission error: the source could not be opened (EACCES)
//   8       4      sequence number
//   12      4      access time, seconds (low 32 bits)
//   16      4      modification time, seconds (low 32 bits)
//   20      4      spare value
//   24      8      size, at most MANIFEST_SIZE_MAX (2^53)
//   32      8      inode
//   40      2      mode
//   42      2      link count
//   44      4      device
//   48      4      spare value 2
//   52      2      offset of the extra text, or 0
//   54      2      offset of long text 1, or 0 (long form)
//   56      2      offset of long text 2, or 0 (long form)
//   58      2      offset of platform text 1, or 0
//   60      2      offset of platform text 2, or 0
//   62      2      offset of the attribute blob, or 0 (short form)
//   64      4      length of the attribute blob
//   68      n      path (the target name when one is set), NUL-terminated
//   68+n    ...    the optional parts; their offsets count from byte 68
// clang-format on
//
// File response entry:
// clang-format off
//   0       2      entry length: 16 (version 1) or 64 (version 2)
//   2       1      response code
//   3       1      version: 2 when an end block follows, else 1
//   4       4      sequence number
//   8       8      checkpoint offset, never negative
//   16      48     version 2: end block start (8), length (4), digest id (4), digest (32)
// clang-format on

#include "engine/wire/manifest_element.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "engine/runtime/byte_order.h"
#include "engine/runtime/path.h"

enum {
  FLUSH_MARKER_ROOM = 6,
  SMALLEST_FLUSHED_ELEMENT = 16,  // an element with fewer bytes is kept on a flush
  DEFLATE_LEVEL = 4,
};

struct manifest_context {
  const session_sinks* sinks;
  int long_form;
  z_stream deflater;
  z_stream inflater;
  int deflater_open;
  int inflater_open;
  int inflate_ended;  // the peer's stream reached its end
  data_element* out;  // current output element
  int out_used;
  int error;
  int flags;
  int flush_limit;
  int descriptors_since_flush;
  int responses_since_flush;
  int preemptive_off;
  int decoded_this_element;
  unsigned char* work;  // decoded bytes waiting to be parsed
  int work_used;
  unsigned char* entry;  // one entry being built
};

// Sizes and inodes are doubles in memory; a negative one travels as 0.
static uint64_t wire_count(double value) { return value > 0 ? (uint64_t)value : 0; }

// ---- Context ----

manifest_context* manifest_context_create(const session_sinks* sinks, int long_form,
                                          int flush_limit, int flags) {
  manifest_context* c = (manifest_context*)calloc(1, sizeof *c);
  if (!c) return NULL;
  c->sinks = sinks;
  c->long_form = long_form;
  c->flags = flags;
  c->flush_limit = flush_limit > 0 ? flush_limit : 0;
  c->preemptive_off = c->flush_limit == 0;
  c->entry = (unsigned char*)malloc(MANIFEST_WORK_SIZE);
  c->deflater_open = c->entry && deflateInit(&c->deflater, DEFLATE_LEVEL) == Z_OK;
  c->inflater_open = c->deflater_open && inflateInit(&c->inflater) == Z_OK;
  if (!c->inflater_open) {
    SINKS_MESSAGE(sinks, MANIFEST_MSG_NO_MEMORY, 0, "");
    manifest_context_free(c);
    return NULL;
  }
  return c;
}

void manifest_context_free(manifest_context* c) {
  if (!c) return;
  if (c->deflater_open) deflateEnd(&c->deflater);
  if (c->inflater_open) inflateEnd(&c->inflater);
  free(c->work);
  free(c->entry);
  free(c);
}

int manifest_preemptive_flushing(const manifest_context* c) { return c && !c->preemptive_off; }

// ---- Encoding ----

int manifest_response_code(const file_item* item) {
  switch (item->disposition) {
    case FILE_TRANSFER:
      return (item->flags & FILE_ITEM_COMPLETED) ? MANIFEST_DONEFILE : MANIFEST_SENDFILE;
    case FILE_ATTRIBUTES:
      return MANIFEST_SENDATTRIBUTES;
    case FILE_SKIP:
    case FILE_SKIP_COUNTED:
      return MANIFEST_SKIPFILE;
    default:
      return MANIFEST_SKIPFILE_ERROR;
  }
}

const char* manifest_response_code_name(int code) {
  switch (code) {
    case MANIFEST_SENDFILE:
      return "sendfile";
    case MANIFEST_SENDATTRIBUTES:
      return "sendattributes";
    case MANIFEST_SKIPFILE:
      return "skipfile";
    case MANIFEST_SKIPFILE_ERROR:
      return "skipfile_error";
    case MANIFEST_DONEFILE:
      return "donefile";
    default:
      return "bad disposition code";
  }
}

// Appends a NUL-terminated text at *at: its offset from the path, or 0 when
// there is none; -1 when the entry would be too long.
static int append_text(unsigned char* entry, size_t* at, const char* text) {
  if (!text) return 0;
  size_t length = strlen(text) + 1;
  if (*at + length > MANIFEST_WORK_SIZE) return -1;
  size_t offset = *at - MANIFEST_DESCRIPTOR_HEADER;
  if (offset > 0xFFFF) return -1;
  memcpy(entry + *at, text, length);
  *at += length;
  return (int)offset;
}

// Builds the descriptor entry of item into entry: its length, or 0 when it
// does not fit an entry.
static size_t build_descriptor(const manifest_context* c, const file_item* item,
                               unsigned char* entry) {
  const file_descriptor* d = item->descriptor;
  memset(entry, 0, MANIFEST_DESCRIPTOR_HEADER);
  entry[4] = 1;
  size_t at;
  if (item->disposition != FILE_UNDECIDED && item->disposition != FILE_TRANSFER) {
    entry[5] = 1;
    size_t length = strlen(d->path) + 1;
    if (6 + length > MANIFEST_WORK_SIZE - 8) return 0;
    memcpy(entry + 6, d->path, length);
    at = 6 + length;
  } else {
    entry[6] = d->checkpoint_allowed;
    entry[7] = (item->flags & FILE_ITEM_PERMISSION_ERROR) ? 1 : 0;
    be32_write(entry + 8, item->sequence);
    be32_write(entry + 12, (uint32_t)d->access_time);
    be32_write(entry + 16, (uint32_t)d->modification_time);
    be32_write(entry + 20, (uint32_t)d->spare);
    be64_write(entry + 24, wire_count(d->size));
    be64_write(entry + 32, wire_count(d->inode));
    be16_write(entry + 40, d->mode);
    be16_write(entry + 42, d->links);
    be32_write(entry + 44, (uint32_t)d->device);
    be32_write(entry + 48, (uint32_t)d->spare2);
    at = MANIFEST_DESCRIPTOR_HEADER;
    const char* name = d->target_name ? d->target_name : d->path;
    if (append_text(entry, &at, name) < 0) return 0;
    int offsets[3] = {append_text(entry, &at, d->extra_text), 0, 0};
    if (c->long_form) {
      offsets[1] = d->long_text1 && d->long_text1[0] ? append_text(entry, &at, d->long_text1) : 0;
      offsets[2] = d->long_text2 && d->long_text2[0] ? append_text(entry, &at, d->long_text2) : 0;
    }
    for (int i = 0; i < 3; ++i) {
      if (offsets[i] < 0) return 0;
      be16_write(entry + 52 + 2 * i, (uint32_t)offsets[i]);
    }
    if (!c->long_form && d->blob && d->blob_length > 0) {
      size_t offset = at - MANIFEST_DESCRIPTOR_HEADER;
      if (offset > 0xFFFF || at + d->blob_length > MANIFEST_WORK_SIZE - 8) return 0;
      memcpy(entry + at, d->blob, d->blob_length);
      at += d->blob_length;
      be16_write(entry + 62, (uint32_t)offset);
      be32_write(entry + 64, d->blob_length);
    }
  }
  size_t padded = (at + 7) & ~(size_t)7;
  memset(entry + at, 0, padded - at);
  be32_write(entry, (uint32_t)padded);
  return padded;
}

static size_t build_response(const file_item* item, unsigned char* entry) {
  const file_end_block* block = item->end_block;
  size_t length = block ? MANIFEST_RESPONSE_V2 : MANIFEST_RESPONSE_V1;
  memset(entry, 0, length);
  be16_write(entry, (uint32_t)length);
  entry[2] = (unsigned char)manifest_response_code(item);
  entry[3] = block ? 2 : 1;
  be32_write(entry + 4, item->sequence);
  be64_write(entry + 8, (uint64_t)(int64_t)item->checkpoint_offset);
  if (block) {
    be64_write(entry + 16, block->start);
    be32_write(entry + 24, block->length);
    be32_write(entry + 28, block->digest_id);
    memcpy(entry + 32, block->digest, sizeof block->digest);
  }
  return length;
}

static int element_type(int responses) {
  return responses ? MANIFEST_TYPE_RESPONSES : MANIFEST_TYPE_DESCRIPTORS;
}

// Hands the current element (or none) to the provider and takes the next one.
static int next_element(manifest_context* c, int responses, manifest_provider_fn provider,
                        void* provider_context) {
  if (c->out) {
    sinks_trace(c->sinks, "Flushing manifest element (current deflation count is %d)",
                responses ? c->responses_since_flush : c->descriptors_since_flush);
    c->out->payload_length = c->out_used;
  }
  int request = (c->flags & MANIFEST_FORCE_ELEMENTS) ? PROVIDER_NEXT_FORCED : PROVIDER_NEXT;
  c->out = provider(provider_context, c->out, request);
  c->out_used = 0;
  if (!c->out) {
    // The provider hands out nothing once its transfer ends: no fault here.
    c->error = MANIFEST_ERROR_HALTED;
    return 0;
  }
  c->out->bytes[0] = (unsigned char)element_type(responses);
  c->out->payload_length = 0;
  return 1;
}

static void deflate_failed(manifest_context* c, int responses, int rc) {
  c->error = rc;
  SINKS_MESSAGE(c->sinks,
                responses ? MANIFEST_MSG_RESPONSE_DEFLATE : MANIFEST_MSG_DESCRIPTOR_DEFLATE, 0,
                "error='%d'", rc);
}

// Deflates input into elements. With Z_SYNC_FLUSH, more than the flush
// marker's room is left in the element afterwards.
static int deflate_into_elements(manifest_context* c, int responses, const unsigned char* input,
                                 size_t length, int mode, manifest_provider_fn provider,
                                 void* provider_context) {
  z_stream* z = &c->deflater;
  z->next_in = (Bytef*)input;
  z->avail_in = (uInt)length;
  int keep = mode == Z_SYNC_FLUSH ? FLUSH_MARKER_ROOM : 0;
  for (;;) {
    if (!c->out || MANIFEST_ELEMENT_ROOM - c->out_used <= keep) {
      if (!next_element(c, responses, provider, provider_context)) return 0;
    }
    int room = MANIFEST_ELEMENT_ROOM - c->out_used - keep;
    z->next_out = c->out->bytes + DATA_ELEMENT_HEADER_SIZE + c->out_used;
    z->avail_out = (uInt)room;
    int rc = deflate(z, mode);
    c->out_used += room - (int)z->avail_out;
    c->out->payload_length = c->out_used;
    if (rc == Z_STREAM_END) return 1;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      deflate_failed(c, responses, rc);
      return 0;
    }
    if (z->avail_in == 0 && z->avail_out > 0 && mode != Z_FINISH) return 1;
  }
}

static int encode_entry(manifest_context* c, const file_item* item, int responses,
                        manifest_provider_fn provider, void* provider_context) {
  if (c->error) return c->error;
  if (!item) {
    if (!deflate_into_elements(c, responses, NULL, 0, Z_FINISH, provider, provider_context))
      return c->error;
    if (c->out) c->out->payload_length = c->out_used;
    provider(provider_context, c->out, PROVIDER_LAST);
    c->out = NULL;
    c->out_used = 0;
    return 0;
  }
  size_t length = responses ? build_response(item, c->entry) : build_descriptor(c, item, c->entry);
  if (length == 0) {  // cannot be described within one entry
    c->error = MANIFEST_ERROR_STOPPED;
    SINKS_MESSAGE(c->sinks, MANIFEST_MSG_NO_MEMORY, 0, "");
    return c->error;
  }
  int* count = responses ? &c->responses_since_flush : &c->descriptors_since_flush;
  int flush = 0;
  if (c->flush_limit > 0 && (!responses || !c->preemptive_off)) flush = ++*count >= c->flush_limit;
  if (!deflate_into_elements(c, responses, c->entry, length, flush ? Z_SYNC_FLUSH : Z_NO_FLUSH,
                             provider, provider_context))
    return c->error;
  const file_descriptor* d = item->descriptor;
  if (responses)
    sinks_trace(c->sinks, "Deflated file response for %s: disposition=%s, sequence=%d, chkpt_off=%.0f\n",
                d->path, manifest_response_code_name(manifest_response_code(item)),
                (int)item->sequence, item->checkpoint_offset);
  else
    sinks_trace(c->sinks, "Deflated file descriptor for %s: size=%.0f: sequence=%d, chkpt_off=%.0f\n",
                d->path, d->size, (int)item->sequence, item->checkpoint_offset);
  if (flush) {
    if (c->out_used >= SMALLEST_FLUSHED_ELEMENT) {
      if (!next_element(c, responses, provider, provider_context)) return c->error;
    } else {
      sinks_trace(c->sinks, "Skipping manifest element flush because there is not enough output data");
    }
    *count = 0;
  }
  return 0;
}

int manifest_encode_descriptor(manifest_context* c, const file_item* item,
                               manifest_provider_fn provider, void* provider_context) {
  if (!c) return MANIFEST_ERROR_STOPPED;
  return encode_entry(c, item, 0, provider, provider_context);
}

int manifest_encode_response(manifest_context* c, const file_item* item,
                             manifest_provider_fn provider, void* provider_context) {
  if (!c) return MANIFEST_ERROR_STOPPED;
  return encode_entry(c, item, 1, provider, provider_context);
}

// ---- Parsing ----

// A NUL-terminated text of at most max characters at offset (from byte 68) of
// a descriptor entry of that length: the text, or NULL when it is malformed.
static const char* entry_text(const unsigned char* entry, size_t length, uint32_t offset,
                              size_t max) {
  size_t at = MANIFEST_DESCRIPTOR_HEADER + (size_t)offset;
  if (at >= length) return NULL;
  const void* end = memchr(entry + at, '\0', length - at);
  if (!end || (size_t)((const unsigned char*)end - (entry + at)) > max) return NULL;
  return (const char*)entry + at;
}

static int copy_text(char** out, const char* text) {
  if (!text) return 1;
  *out = strdup(text);
  return *out != NULL;
}

// A long text of the entry (checked to fit FILE_LONG_TEXT_SIZE) replaces the
// shared empty one; none keeps it.
static int copy_long_text(char** out, const char* text) {
  if (!text || !text[0]) return 1;
  char* copy = strdup(text);
  if (!copy) return 0;
  if (*out != file_item_no_text) free(*out);
  *out = copy;
  return 1;
}

static int set_path(file_descriptor* d, const char* name) {
  char normalised[PATH_NORMALIZE_MAX];
  path_normalize_ex(name, normalised, 1, 1);
  return copy_text(&d->path, normalised);
}

// 1 when only zeros follow the path's NUL up to the next part of the entry
// (or its end): a name that goes on past a NUL was cut, and is not the name sent.
static int path_ends_at_nul(const unsigned char* e, size_t length, const char* path,
                            const uint32_t offsets[5], uint32_t blob_offset) {
  size_t end = length;
  for (int i = 0; i < 5; ++i)
    if (offsets[i] != 0 && MANIFEST_DESCRIPTOR_HEADER + (size_t)offsets[i] < end)
      end = MANIFEST_DESCRIPTOR_HEADER + offsets[i];
  if (blob_offset != 0 && MANIFEST_DESCRIPTOR_HEADER + (size_t)blob_offset < end)
    end = MANIFEST_DESCRIPTOR_HEADER + blob_offset;
  for (size_t at = (size_t)((const unsigned char*)path - e) + strlen(path) + 1; at < end; ++at)
    if (e[at] != 0) return 0;
  return 1;
}

// Result of reading one descriptor entry.
enum { ENTRY_OK, ENTRY_MALFORMED, ENTRY_NO_MEMORY, ENTRY_REFUSED };

// A size travels unsigned: with the top bit set it was negative where it was
// written, and beyond MANIFEST_SIZE_MAX no double holds it to the byte (the
// totals counted from it would overflow). 1 when it is a file's size.
static int size_acceptable(const manifest_context* c, const char* path, uint64_t size) {
  if (size <= (uint64_t)MANIFEST_SIZE_MAX) return 1;
  SINKS_MESSAGE(c->sinks, MANIFEST_MSG_BAD_SIZE, 0, "name='%s' size='%lld'", path,
                (long long)(int64_t)size);
  return 0;
}

static int read_file_header(const manifest_context* c, const unsigned char* e, size_t length,
                            file_item* item) {
  file_descriptor* d = item->descriptor;
  const char* path = entry_text(e, length, 0, PATH_NORMALIZE_MAX - 1);
  if (!path) return ENTRY_MALFORMED;
  d->checkpoint_allowed = e[6];
  if (e[7]) item->flags |= FILE_ITEM_PERMISSION_ERROR;
  item->sequence = be32_read(e + 8);
  d->access_time = be32_read(e + 12);
  d->modification_time = be32_read(e + 16);
  d->spare = (int32_t)be32_read(e + 20);
  uint64_t size = be64_read(e + 24);
  if (!size_acceptable(c, path, size)) return ENTRY_REFUSED;
  d->size = (double)size;
  d->inode = (double)(int64_t)be64_read(e + 32);
  d->mode = be16_read(e + 40);
  d->links = (uint16_t)be16_read(e + 42);
  d->device = (int32_t)be32_read(e + 44);
  d->spare2 = (int32_t)be32_read(e + 48);
  uint32_t offsets[5];
  for (int i = 0; i < 5; ++i) offsets[i] = be16_read(e + 52 + 2 * i);
  const char* texts[5] = {};
  size_t limits[5] = {MANIFEST_WORK_SIZE, FILE_LONG_TEXT_SIZE - 1, FILE_LONG_TEXT_SIZE - 1,
                      MANIFEST_WORK_SIZE, MANIFEST_WORK_SIZE};
  for (int i = 0; i < 5; ++i) {
    if (offsets[i] == 0) continue;
    texts[i] = entry_text(e, length, offsets[i], limits[i]);
    if (!texts[i]) return ENTRY_MALFORMED;
  }
  uint32_t blob_offset = be16_read(e + 62);
  uint32_t blob_length = be32_read(e + 64);
  if (blob_offset != 0 &&
      (size_t)MANIFEST_DESCRIPTOR_HEADER + blob_offset + blob_length > length)
    return ENTRY_MALFORMED;
  if (!path_ends_at_nul(e, length, path, offsets, blob_offset)) item->flags |= FILE_ITEM_NAME_NUL;
  if (!copy_long_text(&d->long_text1, texts[1]) || !copy_long_text(&d->long_text2, texts[2]))
    return ENTRY_NO_MEMORY;
#ifdef _WIN32
  if (!copy_text(&d->platform_text1, texts[3]) || !copy_text(&d->platform_text2, texts[4]))
    return ENTRY_NO_MEMORY;
#endif
  if (!copy_text(&d->extra_text, texts[0])) return ENTRY_NO_MEMORY;
  if (blob_offset != 0 && blob_length > 0) {
    d->blob = (unsigned char*)malloc(blob_length);
    if (!d->blob) return ENTRY_NO_MEMORY;
    memcpy(d->blob, e + MANIFEST_DESCRIPTOR_HEADER + blob_offset, blob_length);
    d->blob_length = blob_length;
  }
  if (!set_path(d, path)) return ENTRY_NO_MEMORY;
  item->disposition = FILE_TRANSFER;
  sinks_trace(c->sinks, "Processed file header for file '%s' sq=%d md=%o sz=%.0f\n", d->path,
              (int)item->sequence, (unsigned)d->mode, d->size);
  return ENTRY_OK;
}

static int read_descriptor(const manifest_context* c, const unsigned char* e, size_t length,
                           file_item** out) {
  file_item* item = file_item_new(NULL, 0, NULL);
  if (!item) return ENTRY_NO_MEMORY;
  int result;
  if (e[5] == 1) {
    const unsigned char* end = (const unsigned char*)memchr(e + 6, '\0', length - 6);
    if (!end || end - (e + 6) >= PATH_NORMALIZE_MAX) {
      result = ENTRY_MALFORMED;
    } else {
      item->disposition = FILE_SYNC_INFO;
      result = set_path(item->descriptor, (const char*)e + 6) ? ENTRY_OK : ENTRY_NO_MEMORY;
    }
  } else if (e[5] == 0 && length > MANIFEST_DESCRIPTOR_HEADER) {
    result = read_file_header(c, e, length, item);
  } else {
    result = ENTRY_MALFORMED;
  }
  if (result != ENTRY_OK) {
    file_item_free(item);
    return result;
  }
  *out = item;
  return ENTRY_OK;
}

static void keep_rest(manifest_context* c, size_t consumed) {
  c->work_used -= (int)consumed;
  memmove(c->work, c->work + consumed, (size_t)c->work_used);
}

static void stop_malformed(manifest_context* c, const char* what, size_t length) {
  sinks_trace(c->sinks, "Malformed manifest %s entry of length %zu\n", what, length);
}

// What parsing the work buffer came to.
enum {
  PARSE_REFUSED = -2,  // an entry held a number no file can have (its message is out)
  PARSE_STOPPED = -1,  // the callback stopped it
  PARSE_FAILED = 0,    // an entry was malformed, or memory ran out
  PARSE_OK = 1,
};

// Parses the complete entries of the work buffer: a PARSE_* result.
static int parse_descriptors(manifest_context* c, manifest_descriptor_fn callback, void* context) {
  size_t at = 0;
  int ok = 1;
  while (ok && c->work_used - at >= 4) {
    const unsigned char* e = c->work + at;
    size_t length = be32_read(e);
    if (length < 7 || length > MANIFEST_WORK_SIZE) {
      stop_malformed(c, "descriptor", length);
      ok = 0;
      break;
    }
    if (length > c->work_used - at) break;
    if (e[4] != 1) {
      SINKS_MESSAGE(c->sinks, MANIFEST_MSG_DESCRIPTOR_VERSION, 0, "ver='%d'", (int)e[4]);
      ok = 0;
      break;
    }
    file_item* item = NULL;
    int result = read_descriptor(c, e, length, &item);
    if (result == ENTRY_MALFORMED) stop_malformed(c, "descriptor", length);
    if (result == ENTRY_REFUSED) {
      keep_rest(c, at);
      return PARSE_REFUSED;
    }
    if (result != ENTRY_OK) {
      ok = 0;
      break;
    }
    at += length;
    if ((c->flags & MANIFEST_CHECK_FLUSHES) && !c->preemptive_off &&
        ++c->decoded_this_element > c->flush_limit) {
      sinks_trace(c->sinks,
                  "*** NOTE *** Disabling preemptive manifest flushing -- peer agent appears to "
                  "not comply with flush limit (%d)\n",
                  c->flush_limit);
      c->preemptive_off = 1;
    }
    if (!callback(context, item)) {
      keep_rest(c, at);
      return PARSE_STOPPED;
    }
  }
  keep_rest(c, at);
  return ok ? PARSE_OK : PARSE_FAILED;
}

static int read_response(const unsigned char* e, manifest_response* r) {
  r->length = (uint16_t)be16_read(e);
  r->code = e[2];
  r->version = e[3];
  r->sequence = be32_read(e + 4);
  r->checkpoint_offset = (int64_t)be64_read(e + 8);
  memset(&r->end_block, 0, sizeof r->end_block);
  if (r->version == 2) {
    r->end_block.start = be64_read(e + 16);
    r->end_block.length = be32_read(e + 24);
    r->end_block.digest_id = be32_read(e + 28);
    memcpy(r->end_block.digest, e + 32, sizeof r->end_block.digest);
  }
  return r->length == (r->version == 2 ? MANIFEST_RESPONSE_V2 : MANIFEST_RESPONSE_V1);
}

static int parse_responses(manifest_context* c, manifest_response_fn callback, void* context) {
  size_t at = 0;
  int ok = 1;
  while (ok && c->work_used - at >= 4) {
    const unsigned char* e = c->work + at;
    size_t length = be16_read(e);
    if (length < MANIFEST_RESPONSE_V1) {
      stop_malformed(c, "response", length);
      ok = 0;
      break;
    }
    if (length > c->work_used - at) break;
    if (e[3] != 1 && e[3] != 2) {
      SINKS_MESSAGE(c->sinks, MANIFEST_MSG_RESPONSE_VERSION, 0, "ver='%d'", (int)e[3]);
      ok = 0;
      break;
    }
    manifest_response response;
    if (!read_response(e, &response)) {
      stop_malformed(c, "response", length);
      ok = 0;
      break;
    }
    if (response.checkpoint_offset < 0) {
      SINKS_MESSAGE(c->sinks, MANIFEST_MSG_BAD_OFFSET, 0, "seq='%d' offset='%lld'",
                    (int)response.sequence, (long long)response.checkpoint_offset);
      keep_rest(c, at);
      return PARSE_REFUSED;
    }
    at += length;
    if (!callback(context, &response, response.version - 1, (int)length)) {
      keep_rest(c, at);
      return PARSE_STOPPED;
    }
  }
  keep_rest(c, at);
  return ok ? PARSE_OK : PARSE_FAILED;
}

// ---- Decoding ----

typedef struct decode_target {
  int responses;
  manifest_descriptor_fn descriptor;
  manifest_response_fn response;
  void* context;
} decode_target;

// A PARSE_* result.
static int parse_work(manifest_context* c, const decode_target* t) {
  if (!c->work) {
    c->work = (unsigned char*)malloc(MANIFEST_WORK_SIZE);
    c->work_used = 0;
    return c->work != NULL ? PARSE_OK : PARSE_FAILED;
  }
  return t->responses ? parse_responses(c, t->response, t->context)
                      : parse_descriptors(c, t->descriptor, t->context);
}

// The status of a parse that did not go through.
static int parse_status(int parsed) {
  if (parsed == PARSE_REFUSED) return MANIFEST_ERROR_REFUSED;
  return parsed == PARSE_STOPPED ? MANIFEST_ERROR_HALTED : MANIFEST_ERROR_STOPPED;
}

static int decode_failed(manifest_context* c, const decode_target* t, int rc) {
  c->error = rc;
  // The callback said why, if anything; a refused number was named as it was read.
  if (rc == MANIFEST_ERROR_HALTED || rc == MANIFEST_ERROR_REFUSED) return rc;
  if (rc == MANIFEST_ERROR_STOPPED)
    SINKS_MESSAGE(c->sinks, MANIFEST_MSG_NO_MEMORY, 0, "");
  else
    SINKS_MESSAGE(c->sinks,
                  t->responses ? MANIFEST_MSG_RESPONSE_INFLATE : MANIFEST_MSG_DESCRIPTOR_INFLATE, 0,
                  "error='%d'", rc);
  return rc;
}

// One inflate call into the free part of the work buffer, parsing first when
// it is full: Z_OK, Z_STREAM_END, Z_BUF_ERROR (no progress) or an error.
static int inflate_step(manifest_context* c, const decode_target* t, int mode) {
  if (!c->work || c->work_used == MANIFEST_WORK_SIZE) {
    int parsed = parse_work(c, t);
    if (parsed != PARSE_OK) return parse_status(parsed);
    // A full buffer that stays full holds no complete entry: too long.
    if (c->work_used == MANIFEST_WORK_SIZE) return MANIFEST_ERROR_STOPPED;
  }
  z_stream* z = &c->inflater;
  int room = MANIFEST_WORK_SIZE - c->work_used;
  z->next_out = c->work + c->work_used;
  z->avail_out = (uInt)room;
  int rc = inflate(z, mode);
  c->work_used += room - (int)z->avail_out;
  if (rc == Z_NEED_DICT) return MANIFEST_ERROR_NEED_DICT;
  if (rc == Z_STREAM_END) c->inflate_ended = 1;
  return rc;
}

static int decode(manifest_context* c, const data_element* element, const decode_target* t) {
  if (!c) return MANIFEST_ERROR_STOPPED;
  if (c->error) return c->error;
  z_stream* z = &c->inflater;
  int preemptive = t->responses ? c->flush_limit > 0 : !c->preemptive_off;
  if (element) {
    c->decoded_this_element = 0;
    z->next_in = (Bytef*)element->bytes + DATA_ELEMENT_HEADER_SIZE;
    z->avail_in = (uInt)element->payload_length;
    while (z->avail_in > 0 && !c->inflate_ended) {
      int rc = inflate_step(c, t, preemptive ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR) rc = Z_DATA_ERROR;  // input left, room left, no progress
      if (rc != Z_OK && rc != Z_STREAM_END) return decode_failed(c, t, rc);
    }
    if (preemptive || c->inflate_ended) {
      int parsed = parse_work(c, t);
      if (parsed != PARSE_OK) return decode_failed(c, t, parse_status(parsed));
    }
    return 0;
  }
  while (!c->inflate_ended) {
    z->next_in = Z_NULL;
    z->avail_in = 0;
    uLong before = z->total_out;
    int rc = inflate_step(c, t, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    // Z_FINISH without input ends the stream or makes progress; else it is cut short.
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && z->total_out > before) continue;
    return decode_failed(c, t, rc == Z_OK || rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc);
  }
  int parsed = parse_work(c, t);
  if (parsed != PARSE_OK) return decode_failed(c, t, parse_status(parsed));
  if (c->work_used > 0) {  // the stream ended inside an entry
    stop_malformed(c, t->responses ? "response" : "descriptor", (size_t)c->work_used);
    return decode_failed(c, t, MANIFEST_ERROR_STOPPED);
  }
  return 0;
}

int manifest_decode_descriptors(manifest_context* c, const data_element* element,
                                manifest_descriptor_fn callback, void* callback_context) {
  decode_target t = {0, callback, NULL, callback_context};
  return decode(c, element, &t);
}

int manifest_decode_responses(manifest_context* c, const data_element* element,
                              manifest_response_fn callback, void* callback_context) {
  decode_target t = {1, NULL, callback, callback_context};
  return decode(c, element, &t);
}
