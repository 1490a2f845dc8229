/*
 * Holds the built-in message texts in a static table and finds an entry by its numeric id through
 * a small hash index. msgcat_load builds the index over the table, linking the table's own entries
 * into chains, so the bucket array is the single allocation. Until a load succeeds, and again
 * after msgcat_free, msgcat_find returns NULL for each id. The bucket array, its size in bits and
 * the chain links are shared state with no lock here, so a load or free must not overlap a lookup
 * on another thread.
 */
#include "engine/runtime/msgcat.h"

#include <stdlib.h>

// Catalogue texts use "%name%" for a parameter (any record field, including the
// header fields such as "%_si%"). A text is kept exactly as the product shows it.
// clang-format off
static msgcat_entry msgcat_entries[] = {
    {NULL, 140, MSG_TYPE_APPLICATION, 1, {{1, "complete"}}},
    {NULL, 141, MSG_TYPE_APPLICATION, 1, {{1, "pending"}}},
    {NULL, 142, MSG_TYPE_APPLICATION, 1, {{1, "running"}}},
    {NULL, 143, MSG_TYPE_APPLICATION, 1, {{1, "paused"}}},
    {NULL, 144, MSG_TYPE_APPLICATION, 1, {{1, "starting"}}},
    {NULL, 145, MSG_TYPE_APPLICATION, 1, {{1, "restart delay"}}},
    {NULL, 146, MSG_TYPE_APPLICATION, 1, {{1, "post-package"}}},
    {NULL, 147, MSG_TYPE_APPLICATION, 1, {{1, "canceled"}}},
    {NULL, 300, MSG_TYPE_APPLICATION, 1, {{1, "<undefined>"}}},
    {NULL, 6163, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available to initialize the JHX session."}}},
    {NULL, 9021, MSG_TYPE_CONFIGURATION, 1, {{1, "The specified transport '%transportProtocol%' is not supported"}}},
    {NULL, 9022, MSG_TYPE_CONFIGURATION, 1, {{1, "The specified agent name '%agentList%' is too long"}}},
    {NULL, 9023, MSG_TYPE_CONFIGURATION, 1, {{1, "The URL '%currentUrl%' from the URL list has invalid syntax"}}},
    {NULL, 30034, MSG_TYPE_APPLICATION, 1, {{1, "Retry count exhausted for transmission of file '%name%' to '%host%'."}}},
    {NULL, 30039, MSG_TYPE_APPLICATION, 1, {{1, "Rename of the work file '%work%' to %name% fails: %err%"}}},
    {NULL, 30060, MSG_TYPE_APPLICATION, 1, {{1, "Byte count mismatch for file '%name%'."}}},
    {NULL, 30061, MSG_TYPE_APPLICATION, 1, {{1, "Source file '%name%' changed while it was sent: %why%"}}},
    {NULL, 30062, MSG_TYPE_APPLICATION, 1, {{1, "'%host%' gave up file '%name%': %why%"}}},
    {NULL, 30084, MSG_TYPE_APPLICATION, 1, {{1, "Invalid file response received from the target agent on '%host%': %resp%"}}},
    {NULL, 30086, MSG_TYPE_APPLICATION, 1, {{1, "Error closing file '%name%': %err%"}}},
    {NULL, 30113, MSG_TYPE_APPLICATION, 1, {{1, "Error writing work file '%name%': %err%"}}},
    {NULL, 30117, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: File sequence %seq% not found on the verify list."}}},
    {NULL, 30149, MSG_TYPE_APPLICATION, 1, {{1, "Unable to decipher file resume location for file '%name%'."}}},
    {NULL, 30150, MSG_TYPE_APPLICATION, 1, {{1, "Unable to set the resume location for file '%name%': %err%"}}},
    {NULL, 30151, MSG_TYPE_APPLICATION, 1, {{1, "Unable to open source file '%name%': %err%"}}},
    {NULL, 30185, MSG_TYPE_APPLICATION, 1, {{1, "A file agent protocol bug forces termination of the transfer with '%host%'."}}},
    {NULL, 30191, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory to process file '%name%'."}}},
    {NULL, 30193, MSG_TYPE_APPLICATION, 1, {{1, "The type of file '%name%' is not supported."}}},
    {NULL, 30199, MSG_TYPE_APPLICATION, 1, {{1, "Unable to create the directory '%name%': %err%"}}},
    {NULL, 30202, MSG_TYPE_APPLICATION, 1, {{1, "Unable to open the work file for '%name%': %err%"}}},
    {NULL, 30268, MSG_TYPE_APPLICATION, 1, {{1, "File name '%file%' is not the dummy file size required for null transfers."}}},
    {NULL, 30275, MSG_TYPE_APPLICATION, 1, {{1, "Unsupported message digest ID '%mdid%' received in file response from target agent '%host%'."}}},
    {NULL, 30276, MSG_TYPE_APPLICATION, 1, {{1, "File error occurred during generation of message digest for file '%file%' end block test: %err%"}}},
    {NULL, 30277, MSG_TYPE_APPLICATION, 1, {{1, "Message digest length '%mdlen%' for file '%file%' end block test exceeds maximum length '%mxlen%."}}},
    {NULL, 30278, MSG_TYPE_APPLICATION, 1, {{1, "Message digest comparison failure during end block test for source file '%file%'."}}},
    {NULL, 30279, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory for storage of file '%file%' end block test information."}}},
    {NULL, 41000, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: Attempt to read from the %type% channel to '%server%' which is not in the logged on state."}}},
    {NULL, 41001, MSG_TYPE_APPLICATION, 1, {{1, "Error reading from the %type% channel to '%server%': %err%"}}},
    {NULL, 41002, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: Attempt to write to the %type% channel to '%server%' which is not in the logged on state."}}},
    {NULL, 41003, MSG_TYPE_APPLICATION, 1, {{1, "Error writing on the %type% channel to '%server%': %err%"}}},
    {NULL, 41004, MSG_TYPE_APPLICATION, 1, {{1, "The SSL handshake with '%server%' fails: %err%"}}},
    {NULL, 41005, MSG_TYPE_APPLICATION, 1, {{1, "The SSL handshake with '%server%' fails: Transport layer connection lost"}}},
    {NULL, 41006, MSG_TYPE_APPLICATION, 1, {{1, "The SSL handshake with '%server%' fails: Transport layer error: %err%"}}},
    {NULL, 41007, MSG_TYPE_APPLICATION, 1, {{1, "The SSL handshake with '%server%' fails: Transport layer wait error: %err%"}}},
    {NULL, 41008, MSG_TYPE_APPLICATION, 1, {{1, "The SSL handshake with '%server%' has timed out."}}},
    {NULL, 41009, MSG_TYPE_APPLICATION, 1, {{1, "Internal error while encrypting the password."}}},
    {NULL, 41010, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available for channel block initialization."}}},
    {NULL, 41011, MSG_TYPE_APPLICATION, 1, {{1, "Unexpected message received during channel initialization: %msg%"}}},
    {NULL, 41012, MSG_TYPE_APPLICATION, 1, {{1, "Unable to create the SSL handle for communicating with '%server%': %err%"}}},
    {NULL, 41014, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available for a %msglen% byte message buffer."}}},
    {NULL, 41015, MSG_TYPE_APPLICATION, 1, {{1, "The server '%server%' certificate presented during the SSL handshake has been rejected: %err%"}}},
    {NULL, 41016, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available to complete the connection to '%server%'."}}},
    {NULL, 41019, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: Unsupported protocol code %code% specified on channel connect to '%server%'."}}},
    {NULL, 41020, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: Attempt to connect the %type% channel to '%server%' which is not in the idle state."}}},
    {NULL, 41021, MSG_TYPE_APPLICATION, 1, {{1, "Unexpected failure of the the %type% channel transport wait for events loop."}}},
    {NULL, 41022, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: Attempt to login to the %type% channel to '%server%' which is not in the connected state."}}},
    {NULL, 41023, MSG_TYPE_APPLICATION, 1, {{1, "The %type% channel initialization was aborted by the application."}}},
    {NULL, 41025, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: Attempt to reestablish the %type% channel SSL communication with '%server%' which is not in the logged on state."}}},
    {NULL, 41027, MSG_TYPE_APPLICATION, 1, {{1, "Invalid credentials: login rejected"}}},
    {NULL, 41028, MSG_TYPE_APPLICATION, 1, {{1, "File '%filename%' could not be located"}}},
    {NULL, 41029, MSG_TYPE_APPLICATION, 1, {{1, "None of the files specified were found"}}},
    {NULL, 41100, MSG_TYPE_APPLICATION, 1, {{1, "The configuration properties do not contain the trusted Certificate Authority certificate."}}},
    {NULL, 41101, MSG_TYPE_APPLICATION, 1, {{1, "The configuration properties do not contain complete agent/protocol information."}}},
    {NULL, 41102, MSG_TYPE_APPLICATION, 1, {{1, "Unable to load the Certificate Authority certificate found in the configuration properties."}}},
    {NULL, 41103, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available to process the Certificate Authority certificate."}}},
    {NULL, 41104, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available to create the JHX session"}}},
    {NULL, 41105, MSG_TYPE_APPLICATION, 1, {{1, "The transfer mode from the configuration is missing or invalid."}}},
    {NULL, 41106, MSG_TYPE_APPLICATION, 1, {{1, "The specified encryption '%encrypt%' is not supported."}}},
    {NULL, 41107, MSG_TYPE_APPLICATION, 1, {{1, "Unable to create the TLS/SSL context for communicating with '%server%': %err%"}}},
    {NULL, 41108, MSG_TYPE_APPLICATION, 1, {{1, "Unable to bind the CA certificate to SSL context for communication with '%server%': %err%\n"}}},
    {NULL, 41109, MSG_TYPE_APPLICATION, 1, {{1, "The configuration properties do not contain complete user credentials for the agent."}}},
    {NULL, 41110, MSG_TYPE_APPLICATION, 1, {{1, "The creation of the control channel to '%server%' failed."}}},
    {NULL, 41111, MSG_TYPE_APPLICATION, 1, {{1, "The creation of the data channel to '%server%' failed."}}},
    {NULL, 41112, MSG_TYPE_APPLICATION, 1, {{1, "Error reading from the data channel to %server%: %err%"}}},
    {NULL, 41113, MSG_TYPE_APPLICATION, 1, {{1, "Received a %type% data element header with an invalid length field of %len%."}}},
    {NULL, 41114, MSG_TYPE_APPLICATION, 1, {{1, "Unable to start the '%server %' data element processing thread."}}},
    {NULL, 41115, MSG_TYPE_APPLICATION, 1, {{1, "A malformed '%type%' data element was received from '%server%'."}}},
    {NULL, 41116, MSG_TYPE_APPLICATION, 1, {{1, "Unexpected file sequence %seq% specified on a %type% data element from '%server%'."}}},
    {NULL, 41118, MSG_TYPE_APPLICATION, 1, {{1, "Unable to determine the existence of file '%file%' to see if it should be downloaded: %err%"}}},
    {NULL, 41119, MSG_TYPE_APPLICATION, 1, {{1, "The downloading of symbolic links is not supported; '%file%' will not be downloaded."}}},
    {NULL, 41120, MSG_TYPE_APPLICATION, 1, {{1, "The downloading of character special files is not supported; '%file%' will not be downloaded."}}},
    {NULL, 41121, MSG_TYPE_APPLICATION, 1, {{1, "The downloading of block special files is not supported; '%file%' will not be downloaded."}}},
    {NULL, 41122, MSG_TYPE_APPLICATION, 1, {{1, "The downloading of fifos/pipes is not supported; '%file%' will not be downloaded."}}},
    {NULL, 41123, MSG_TYPE_APPLICATION, 1, {{1, "File '%file%' is not of a supported type and will not be downloaded."}}},
    {NULL, 41125, MSG_TYPE_APPLICATION, 1, {{1, "The specified file retry count of '%retries%' is invalid - a retry count of 0 will be assumed."}}},
    {NULL, 41126, MSG_TYPE_APPLICATION, 1, {{1, "The attempt to change the data channel to data mode failed."}}},
    {NULL, 41128, MSG_TYPE_APPLICATION, 1, {{1, "Communication error with %server%: Received an unexpected %type% data element."}}},
    {NULL, 41129, MSG_TYPE_APPLICATION, 1, {{1, "File '%name%' is too large for the local file system."}}},
    {NULL, 41130, MSG_TYPE_APPLICATION, 1, {{1, "The file name '%name%' is too long for the local file system."}}},
    {NULL, 41131, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: Unsupported file disposition '%disp%' request for file '%name%'."}}},
    {NULL, 41132, MSG_TYPE_APPLICATION, 1, {{1, "No destination directory found in the configuration properties."}}},
    {NULL, 41133, MSG_TYPE_APPLICATION, 1, {{1, "Invalid command received from the remote agent: %cmd%"}}},
    {NULL, 41134, MSG_TYPE_APPLICATION, 1, {{1, "Unable to start any control channel connector threads."}}},
    {NULL, 41135, MSG_TYPE_APPLICATION, 1, {{1, "The control channel connection to '%server%' has timed out."}}},
    {NULL, 41136, MSG_TYPE_APPLICATION, 1, {{1, "Unable to preserve the file times for file '%name%': %err%"}}},
    {NULL, 41137, MSG_TYPE_APPLICATION, 1, {{1, "The control channel to '%server%' has failed."}}},
    {NULL, 41139, MSG_TYPE_APPLICATION, 1, {{1, "The agent initialization on '%server%' has failed."}}},
    {NULL, 41140, MSG_TYPE_APPLICATION, 1, {{1, "The session is being cancelled in response to a cancel request."}}},
    {NULL, 41141, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available to process a cancel request."}}},
    {NULL, 41142, MSG_TYPE_APPLICATION, 1, {{1, "The HTTP proxy host name '%proxy%' specified in the configuration properties is too long."}}},
    {NULL, 41143, MSG_TYPE_APPLICATION, 1, {{1, "The HTTP proxy port '%port%' specified in the configuration properties is not valid."}}},
    {NULL, 41144, MSG_TYPE_APPLICATION, 1, {{1, "Unsupported file response version %ver% received from the target agent on '%server%'."}}},
    {NULL, 41145, MSG_TYPE_APPLICATION, 1, {{1, "Invalid file response code '%code%' received for file sequence %seq% from '%server%'."}}},
    {NULL, 41147, MSG_TYPE_APPLICATION, 1, {{1, "File '%name%' will not be transferred. It is not of a transferable file type."}}},
    {NULL, 41148, MSG_TYPE_APPLICATION, 1, {{1, "The file name '%name%' received from '%server%' would leave the destination folder; the file is not transferred."}}},
    {NULL, 41149, MSG_TYPE_APPLICATION, 1, {{1, "The server '%server%' closed the %type% channel before the transfer ended."}}},
    {NULL, 41150, MSG_TYPE_APPLICATION, 1, {{1, "The files described by '%server%' come to more bytes than a transfer can count at file '%name%'; the transfer is refused."}}},
    {NULL, 41151, MSG_TYPE_APPLICATION, 1, {{1, "Source file '%name%' could not be read while it was sent: %err%"}}},
    {NULL, 41152, MSG_TYPE_APPLICATION, 1, {{1, "The name '%name%' received from '%server%' is hidden or lies in a hidden folder ('%part%') below the destination folder, which this download may not write; it is not transferred."}}},
    {NULL, 41153, MSG_TYPE_APPLICATION, 1, {{1, "'%name%' would be written through the symbolic link '%link%' inside the destination folder; it is not transferred."}}},
    {NULL, 41154, MSG_TYPE_APPLICATION, 1, {{1, "The server '%host%' sends this transfer's data over UDP otherwise than asked: %why%."}}},
    {NULL, 41155, MSG_TYPE_APPLICATION, 1, {{1, "The folder '%name%' received from '%server%' would take the place of the file of that name in the destination folder, which this download keeps; the folder is not transferred."}}},
    {NULL, 41200, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available to process the file manifest descriptors or manifest responses."}}},
    {NULL, 41201, MSG_TYPE_APPLICATION, 1, {{1, "Unsupported file header version %ver% received in a file manifest descriptor."}}},
    {NULL, 41202, MSG_TYPE_APPLICATION, 1, {{1, "Zlib deflation error %error% processing manifest file responses."}}},
    {NULL, 41203, MSG_TYPE_APPLICATION, 1, {{1, "Unsupported file response version %ver% received in a manifest file response."}}},
    {NULL, 41204, MSG_TYPE_APPLICATION, 1, {{1, "Zlib deflation error %error% processing manifest file descriptors."}}},
    {NULL, 41206, MSG_TYPE_APPLICATION, 1, {{1, "Zlib inflation error %error% processing manifest file responses."}}},
    {NULL, 41207, MSG_TYPE_APPLICATION, 1, {{1, "Zlib inflation error %error% processing manifest file descriptors."}}},
    {NULL, 41208, MSG_TYPE_APPLICATION, 1, {{1, "The file manifest gives file '%name%' the size %size%, which no file can have (a size is from 0 to 9007199254740992 bytes); the transfer is refused."}}},
    {NULL, 41209, MSG_TYPE_APPLICATION, 1, {{1, "The manifest response for file sequence %seq% asks to resume at byte %offset%, which is not inside the file; the transfer is refused."}}},
    {NULL, 41300, MSG_TYPE_APPLICATION, 1, {{1, "Unable to create a TCP socket for communication with '%server%': %err%"}}},
    {NULL, 41301, MSG_TYPE_APPLICATION, 1, {{1, "Unable to establish a TCP connection with '%server%:%port%': %err%"}}},
    {NULL, 41302, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available to initialize a TCP transport channel for communication with '%server%"}}},
    {NULL, 41303, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: TCP channel %api% API call aborted because the TCP session is in an incorrect state."}}},
    {NULL, 41400, MSG_TYPE_APPLICATION, 1, {{1, "Unable to create an HTTP session for communication with '%server%': %err%"}}},
    {NULL, 41401, MSG_TYPE_APPLICATION, 1, {{1, "Unable to establish an HTTP connection with '%server%:%port%': %err%"}}},
    {NULL, 41402, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available to initialize an HTTP transport channel for communication with '%server%"}}},
    {NULL, 41403, MSG_TYPE_APPLICATION, 1, {{1, "HTTP session error: httptrans_select call failed: %err%"}}},
    {NULL, 41404, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: HTTP channel %api% API call aborted because the HTTP session is in an incorrect state."}}},
    {NULL, 41405, MSG_TYPE_APPLICATION, 1, {{1, "Invalid HTTP proxy specification specified for communication with '%server%'."}}},
    {NULL, 41406, MSG_TYPE_APPLICATION, 1, {{1, "Unable to reach the HTTP proxy '%proxy%:%port%' for the connection to '%server%': %err%"}}},
    {NULL, 41500, MSG_TYPE_APPLICATION, 1, {{1, "Unable to create a UDP socket for communication with '%server%': %err%"}}},
    {NULL, 41501, MSG_TYPE_APPLICATION, 1, {{1, "Unable to create a UDP session for communication with '%server%': %err%"}}},
    {NULL, 41502, MSG_TYPE_APPLICATION, 1, {{1, "Unable to establish a UDP session connection with '%server%:%port%': %err%"}}},
    {NULL, 41504, MSG_TYPE_APPLICATION, 1, {{1, "Unable to establish a UDP connection for communication with '%server%': %err%"}}},
    {NULL, 41505, MSG_TYPE_APPLICATION, 1, {{1, "Insufficient memory available to initialize a UDP transport channel for communication with '%server%"}}},
    {NULL, 41506, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: udptrans_select call failed: %err%"}}},
    {NULL, 41507, MSG_TYPE_APPLICATION, 1, {{1, "Internal error: UDP channel %api% API call aborted because the UDP session is in an incorrect state."}}},
    {NULL, 41508, MSG_TYPE_APPLICATION, 1, {{1, "No remote UDP connection ID specified for communication with '%server%'."}}},
    {NULL, 41509, MSG_TYPE_APPLICATION, 1, {{1, "Unable to resolve the UDP relay host '%relay%' for communication with '%server%'."}}},
    {NULL, 60000, MSG_TYPE_APPLICATION, 1, {{1, "%gen%"}}},
    {NULL, 60016, MSG_TYPE_APPLICATION, 1, {{1, "Error message from the '%host%' agent: %err%"}}},
    {NULL, 60065, MSG_TYPE_NETWORK, 1, {{1, "No heart beats from the remote %type% agent on %host% for %sec% seconds: Assuming connection failure."}}},
    {NULL, 60102, MSG_TYPE_CONFIGURATION, 1, {{1, "The agent bandwidth throttle specification must be a valid, non-negative number."}}},
    {NULL, 60148, MSG_TYPE_APPLICATION, 1, {{1, "%msg%"}}},
    {NULL, 60149, MSG_TYPE_PROCESS_MESSAGE, 2, {{1, "%msg%"}, {2, "Message from the %_si%:\n    %msg%"}}},
    {NULL, 60150, MSG_TYPE_PROCESS_ERROR_MESSAGE, 2, {{1, "%msg%"}, {2, "Message from the %_si%:\n    %msg%"}}},
};
// clang-format on

enum { MSGCAT_COUNT = sizeof(msgcat_entries) / sizeof(msgcat_entries[0]) };

// Array of 1 << msgcat_bits chain heads, owned by this file. NULL means no index is loaded, which
// is the test msgcat_find makes before it hashes anything. The heads point into msgcat_entries, so
// freeing the array leaves the entries themselves intact.
static msgcat_entry** msgcat_buckets = NULL;
// Base-2 logarithm of the bucket count, and it must change together with msgcat_buckets. A value
// larger than the array was built with would let msgcat_find index past its end; a smaller one
// would look in the wrong buckets.
static int msgcat_bits = 0;

// Multiplicative hash: multiplies the id, keeps the low 16 bits of the product and returns the top
// bits of those 16, which spreads runs of neighbouring ids such as 140 to 147 over distant
// buckets. The result is below 1 << bits. Load and lookup must both use this function with the
// same bits, or entries are filed where no lookup goes.
static uint32_t msgcat_bucket(uint32_t id, int bits) {
  // Just 16 bits of hash exist, so a larger bits is capped here; otherwise the shift count below
  // would go negative, which is undefined. A table with more than 65536 buckets would still work,
  // but the buckets from 65536 up would stay empty.
  int b = bits < 16 ? bits : 16;
  // With bits 8, id 140 gives 140 * 40503 = 5670420, whose low 16 bits are 34324, and 34324 >> 8
  // is bucket 134. The next id, 141, gives 9291 and bucket 36. For large ids the unsigned product
  // wraps at 32 bits, which leaves the low 16 bits unchanged. With bits 0 the shift is 16 and the
  // result is 0, the one bucket there is.
  return ((id * 40503u) & 0xFFFFu) >> (16 - b);
}

// Builds a fresh index from the table and then puts it in place of the current one. Returns 1 on
// success and 0 when memory is short. It may be called again without msgcat_free in between: the
// old array is released here and the chains are rebuilt from scratch. Lookups must wait until it
// returns, because the entries' links are rewritten along the way.
int msgcat_load(void) {
  // Finds the smallest power of two that is not below the entry count, so there is at least one
  // bucket for each entry on average. The 148 entries here give bits 8 and 256 buckets, as 128
  // would be too few. Adding entries to the table needs no change here; the size follows
  // MSGCAT_COUNT.
  int bits = 0;
  while ((1 << bits) < MSGCAT_COUNT) bits++;
  // Zeroed memory matters: the insertion below takes a null head as an empty bucket, so
  // uninitialised heads would be followed as entries.
  msgcat_entry** buckets = (msgcat_entry**)calloc((size_t)1 << bits, sizeof(msgcat_entry*));
  // Leaves before any shared state or chain link has been touched, so an index from an earlier
  // load goes on serving lookups after this failure.
  if (buckets == NULL) return 0;
  // Goes through the table from first to last, and entries that share a bucket are chained in that
  // order. Should two entries ever carry the same id, the earlier one is therefore what
  // msgcat_find returns.
  for (int i = 0; i < MSGCAT_COUNT; i++) {
    // Takes the entry's address rather than a copy, as the link must be written into the static
    // table itself, where it outlives this call.
    msgcat_entry* entry = &msgcat_entries[i];
    // Clears the link left by an earlier load. With a stale link, the entry would bring its old
    // successors into the new chain before their turn, and adding one of those again could close
    // the chain into a loop.
    entry->chain = NULL;
    // slot points at a link, first the bucket head and then the chain field of each entry passed,
    // until it reaches a null one. An empty bucket and the end of a chain are thus the same case:
    // the store after the walk fills either the head or the last entry's link.
    msgcat_entry** slot = &buckets[msgcat_bucket(entry->id, bits)];
    while (*slot != NULL) slot = &(*slot)->chain;
    *slot = entry;
  }
  // Releases the array of the previous load, if there was one; on the first load the pointer is
  // NULL and free does nothing. This waits until the new array is complete, so a failed allocation
  // above cannot cost the working index.
  free(msgcat_buckets);
  // Ownership of the array passes from the local variable to the file's state; from here
  // msgcat_free or the next load releases it.
  msgcat_buckets = buckets;
  msgcat_bits = bits;
  return 1;
}

// Drops the index and returns to the state before the first load. Calling it twice, or without a
// load, has no effect. Entries obtained from msgcat_find remain valid, since they live in the
// static table, and msgcat_load can build the index again afterwards.
void msgcat_free(void) {
  free(msgcat_buckets);
  // Makes later lookups return NULL instead of reading freed memory, and keeps a second free or a
  // new load from releasing the same array again.
  msgcat_buckets = NULL;
  msgcat_bits = 0;
}

// Returns the table entry for id, or NULL when the id is unknown or no index is loaded, two cases
// the caller cannot tell apart. The entry belongs to the table and must not be freed.
const msgcat_entry* msgcat_find(uint32_t id) {
  // Must come before the hash is used: without an index msgcat_bits is 0, so each id would map to
  // bucket 0 of a null array.
  if (msgcat_buckets == NULL) return NULL;
  // Walks just the one chain that can hold the id. An empty bucket has a null head, so the loop
  // body does not run.
  for (const msgcat_entry* e = msgcat_buckets[msgcat_bucket(id, msgcat_bits)]; e != NULL; e = e->chain) {
    // Sharing a bucket does not mean sharing an id, so the full 32-bit value is compared. Id 373,
    // which the table lacks, hashes to 34339 and so to bucket 134, the bucket of id 140; this test
    // passes over 140. Ids that differ by a multiple of 65536 always share a bucket, because the
    // hash sees just their low 16 bits.
    if (e->id == id) return e;
  }
  return NULL;
}

// Works without a loaded index. The result is a string literal, so the caller neither frees nor
// changes it.
const char* msgcat_name(void) {
  // The double quotes are part of the returned text, which makes it 21 characters long rather than
  // 19.
  return "\"Message Catalog 1.0\"";
}
