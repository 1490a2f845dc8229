/*
 * Finds the IPv4 address of a host by asking the local networks for its NetBIOS name.
 * netbios_list_broadcasts collects addresses in the form netbios_query takes; the query then
 * builds one request per round, sends it to each address and hands the datagrams that come back to
 * netbios_parse_answer until one is accepted or the wait is over. No state is kept between calls,
 * and the socket stays the caller's to open and close.
 */
#include "engine/runtime/netbios.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/addr_text.h"
#include "engine/runtime/byte_order.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/sock.h"

namespace {

const int kFlagsQueryBroadcast = 0x0110;
const int kTypeNB = 0x0020;
const int kClassIN = 0x0001;
const int kEncodedNameSize = 2 * NETBIOS_NAME_SIZE;

// Each byte becomes two letters from 'A' to 'P', high half first: 'F' (0x46) gives "EG", a padding
// blank (0x20) gives "CA" and the suffix 0x00 gives "AA".
void encode_name(const unsigned char name[NETBIOS_NAME_SIZE], unsigned char out[kEncodedNameSize]) {
  for (int i = 0; i < NETBIOS_NAME_SIZE; i++) {
    out[2 * i] = (unsigned char)('A' + (name[i] >> 4));
    out[2 * i + 1] = (unsigned char)('A' + (name[i] & 0x0F));
  }
}

}  // namespace

// The blanks go in first, so the loop only overwrites as many as the label needs:
// "files.example.org" becomes "FILES", ten blanks and the zero byte. A null host leaves the name
// all blanks.
void netbios_make_name(const char* host, unsigned char name[NETBIOS_NAME_SIZE]) {
  memset(name, ' ', NETBIOS_NAME_SIZE - 1);
  name[NETBIOS_NAME_SIZE - 1] = 0x00;
  for (int i = 0; host && i < NETBIOS_NAME_SIZE - 1 && host[i] && host[i] != '.'; i++)
    name[i] = (unsigned char)toupper((unsigned char)host[i]);
}

int netbios_build_query(const unsigned char name[NETBIOS_NAME_SIZE], uint16_t transaction_id,
                        unsigned char out[NETBIOS_QUERY_SIZE]) {
  // Clearing the buffer also supplies the answer, authority and additional counts, which are not
  // written below.
  memset(out, 0, NETBIOS_QUERY_SIZE);
  be16_write(out + 0, transaction_id);
  be16_write(out + 2, kFlagsQueryBroadcast);
  be16_write(out + 4, 1);
  out[12] = kEncodedNameSize;
  encode_name(name, out + 13);
  out[45] = 0;
  be16_write(out + 46, kTypeNB);
  be16_write(out + 48, kClassIN);
  return NETBIOS_QUERY_SIZE;
}

int netbios_parse_answer(const unsigned char* data, size_t length, uint16_t transaction_id,
                         const unsigned char name[NETBIOS_NAME_SIZE], struct in_addr* address) {
  // The length check comes first because every fixed offset read below, up to the address at 58 to
  // 61, lies within the minimum size.
  if (!data || length < NETBIOS_ANSWER_MIN_SIZE) return 0;
  // The mask covers the response bit and the four opcode bits but leaves out the low three, so
  // 0x85 passes as well as 0x80.
  if ((data[2] & 0xF8) != 0x80) return 0;  // a response to a query
  if ((data[3] & 0x10) != 0) return 0;     // not a broadcast
  if ((data[3] & 0x0F) != 0) return 0;     // positive
  if (be16_read(data + 4) != 0 || be16_read(data + 6) == 0) return 0;
  if (be16_read(data + 0) != transaction_id) return 0;
  // Only an answer for the name we asked for counts, so a stray or forged
  // answer about another machine cannot redirect the connection.
  unsigned char encoded[kEncodedNameSize];
  encode_name(name, encoded);
  if (data[12] != kEncodedNameSize || data[13 + kEncodedNameSize] != 0) return 0;
  // Letter case is ignored, so an answer that returns the encoded name in lower case still
  // matches.
  if (strncasecmp((const char*)data + 13, (const char*)encoded, kEncodedNameSize) != 0) return 0;
  const int label = kEncodedNameSize;
  if (be16_read(data + 22 + label) <= 5) return 0;
  // Copied bytewise because the offset need not be aligned; the bytes stay in network order.
  if (address) memcpy(&address->s_addr, data + 26 + label, 4);
  return 1;
}

int netbios_new_transaction_id(uint16_t* id) {
  unsigned char bytes[2];
  ssize_t n;
  do {
    n = getrandom(bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  // A short read counts as failure too, so an id is never built from an unfilled byte.
  if (n != (ssize_t)sizeof bytes) return -1;
  *id = (uint16_t)(be16_read(bytes) & 0x7FFF);
  return 0;
}

int netbios_list_broadcasts(char (*out)[128], int max) {
  struct ifaddrs* list = NULL;
  if (getifaddrs(&list) != 0) return -1;
  int count = 0;
  for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_BROADCAST) || !ifa->ifa_broadaddr) continue;
    const struct sockaddr_in* own = (const struct sockaddr_in*)ifa->ifa_addr;
    // Skips an interface whose own address starts with 0, such as 0.0.0.0.
    if (((const unsigned char*)&own->sin_addr)[0] == 0) continue;
    const struct sockaddr_in* brd = (const struct sockaddr_in*)ifa->ifa_broadaddr;
    char text[ADDR_TEXT_SIZE];
    if (!addr_ntop(AF_INET, &brd->sin_addr, text, sizeof text)) continue;
    bool known = false;
    // Two interfaces on one subnet share a broadcast address; listing it once avoids sending each
    // request there twice.
    for (int i = 0; i < count && !known; i++) known = strcmp(out[i], text) == 0;
    if (known || count >= max) continue;
    snprintf(out[count++], 128, "%s", text);
  }
  freeifaddrs(list);
  return count;
}

namespace {

// Reads datagrams until the deadline; 1 when one of them is the answer.
int read_answers(int sock, int64_t deadline_us, int wait_ms, uint16_t id,
                 const unsigned char name[NETBIOS_NAME_SIZE], struct in_addr* address) {
  unsigned char buffer[NETBIOS_DATAGRAM_MAX];
  for (;;) {
    int timeout_ms = 0;
    if (wait_ms > 0) {
      int64_t now = time_mono_now_us();
      if (now >= deadline_us) return 0;
      // Rounded up to whole milliseconds: 1500 us left gives 2 ms. Rounding down would turn the
      // last fraction into a zero timeout and could end the wait early.
      timeout_ms = (int)((deadline_us - now + 999) / 1000);
    }
    if (sock_wait_readable(sock, timeout_ms) != 0) return 0;
    // Readiness does not guarantee a datagram, as the system may drop it after reporting it;
    // without MSG_DONTWAIT a blocking socket could then hang past the deadline.
    ssize_t n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return 0;
    }
    // A rejected datagram does not end the round; the loop goes on with the time that remains.
    if (netbios_parse_answer(buffer, (size_t)n, id, name, address)) return 1;
  }
}

}  // namespace

int netbios_query(int sock, const char (*broadcasts)[128], int broadcast_count, const char* host,
                  int rounds, int wait_ms, struct in_addr* address) {
  if (sock < 0 || broadcast_count <= 0 || !host) return 0;
  unsigned char name[NETBIOS_NAME_SIZE];
  netbios_make_name(host, name);
  for (int round = 0; round < rounds; round++) {
    // Because each round has its own id, a late answer to an earlier round is normally not
    // accepted.
    uint16_t id;
    if (netbios_new_transaction_id(&id) != 0) return 0;
    unsigned char request[NETBIOS_QUERY_SIZE];
    netbios_build_query(name, id, request);
    for (int i = 0; i < broadcast_count; i++) {
      struct sockaddr_in to;
      memset(&to, 0, sizeof to);
      to.sin_family = AF_INET;
      to.sin_port = htons(NETBIOS_NAME_PORT);
      if (addr_pton(AF_INET, broadcasts[i], &to.sin_addr) != 1) continue;
      sendto(sock, request, sizeof request, MSG_NOSIGNAL, (const struct sockaddr*)&to, sizeof to);
    }
    // The deadline is taken after the sends, so the time they need does not shorten the wait.
    int64_t deadline_us = time_mono_now_us() + (int64_t)wait_ms * 1000;
    if (read_answers(sock, deadline_us, wait_ms, id, name, address)) return 1;
  }
  return 0;
}
