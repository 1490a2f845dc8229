/*
 * Creates and frees file items together with the descriptor and buffers they own.
 */
#include "engine/wire/file_item.h"

#include <stdlib.h>
#include <string.h>

char file_item_no_text[1] = "";

// The shared empty text is a static array, so it must never reach free.
static void free_text(char* text) {
  if (text != file_item_no_text) free(text);
}

file_item* file_item_new(const char* path, uint32_t sequence, const xvq_stat* status) {
  file_item* item = (file_item*)calloc(1, sizeof *item);
  file_descriptor* d = (file_descriptor*)calloc(1, sizeof *d);
  // If strdup fails, d->path is still NULL, so freeing the two structures releases everything.
  if (!item || !d || (path && !(d->path = strdup(path)))) {
    free(item);
    free(d);
    return NULL;
  }
  d->long_text1 = d->long_text2 = file_item_no_text;
  item->descriptor = d;
  item->sequence = sequence;
  if (status) {
    d->mode = status->mode;
    d->links = status->links;
    d->device = status->device;
    d->inode = status->inode;
    d->size = status->size;
    d->access_time = status->access_time;
    d->modification_time = status->modification_time;
    d->spare = status->reserved;
  }
  return item;
}

void file_item_free(file_item* item) {
  if (!item) return;
  file_descriptor* d = item->descriptor;
  // Each pointer owned here must be heap memory of its own or NULL; only the long texts may also
  // be the shared one.
  if (d) {
    free(d->target_name);
    free(d->extra_text);
    free(d->platform_text1);
    free(d->platform_text2);
    free_text(d->long_text1);
    free_text(d->long_text2);
    free(d->blob);
    free(d->path);
    free(d);
  }
  free(item->end_block);
  free(item->buffer);
  free(item);
}

void file_item_list_free(file_item* list) {
  while (list) {
    // The link is read first because the item holding it is about to be freed.
    file_item* next = list->next;
    file_item_free(list);
    list = next;
  }
}
