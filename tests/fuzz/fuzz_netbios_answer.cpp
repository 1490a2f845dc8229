// libFuzzer target for the NetBIOS name query's answer, which any host of
// the local network may send: a datagram is taken only as a positive answer
// to our query (its transaction id) about the name we asked for, so that no
// answer about another machine redirects a connection; the address taken is
// the answer's first.
//
// Input: the datagram. The query asks for "FUZZHOST" with transaction id
// 0x1234.

#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine/runtime/netbios.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

constexpr uint16_t kTransactionId = 0x1234;

// The 16 name bytes an answer's encoded name spells (either case), or false.
bool decoded_name(const uint8_t* encoded, unsigned char name[NETBIOS_NAME_SIZE]) {
  for (int i = 0; i < NETBIOS_NAME_SIZE; i++) {
    const int high = (encoded[2 * i] | 0x20) - 'a', low = (encoded[2 * i + 1] | 0x20) - 'a';
    if (high < 0 || high > 15 || low < 0 || low > 15) return false;
    name[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned char ours[NETBIOS_NAME_SIZE], other[NETBIOS_NAME_SIZE];
  netbios_make_name("fuzzhost.example", ours);
  netbios_make_name("otherhost", other);

  in_addr address{};
  const int taken = netbios_parse_answer(data, size, kTransactionId, ours, &address);
  const int taken_for_other = netbios_parse_answer(data, size, kTransactionId, other, nullptr);
  check(!(taken && taken_for_other));
  const int taken_for_other_id =
      netbios_parse_answer(data, size, kTransactionId ^ 1, ours, nullptr);
  check(!(taken && taken_for_other_id));
  if (!taken) return 0;

  check(size >= NETBIOS_ANSWER_MIN_SIZE);
  check((data[0] << 8 | data[1]) == kTransactionId);
  check((data[2] & 0x80) != 0 && (data[3] & 0x0F) == 0);
  unsigned char named[NETBIOS_NAME_SIZE];
  check(data[12] == 2 * NETBIOS_NAME_SIZE && decoded_name(data + 13, named));
  check(memcmp(named, ours, sizeof named) == 0);
  check(memcmp(&address.s_addr, data + 58, 4) == 0);

  // Our own query is no answer.
  unsigned char query[NETBIOS_QUERY_SIZE];
  netbios_build_query(ours, kTransactionId, query);
  check(!netbios_parse_answer(query, sizeof query, kTransactionId, ours, nullptr));
  return 0;
}
