#pragma once
// NetBIOS name query (RFC 1002), the resolver's last resort on the local
// network: a broadcast NAME QUERY REQUEST and the parsing of its answer.
//
// Request, 50 bytes, 16-bit fields big-endian:
//
// clang-format off
//   offset size field               value
//   0      2    transaction id      random, new for every round
//   2      2    flags               0x0110 (query, recursion desired, broadcast)
//   4      2    question count      1
//   6      2    answer count        0
//   8      2    authority count     0
//   10     2    additional count    0
//   12     1    label length        32
//   13     32   encoded name        each name byte b: 'A' + (b >> 4), 'A' + (b & 0x0F)
//   45     1    end of name         0
//   46     2    question type       0x0020 (NB)
//   48     2    question class      0x0001 (IN)
// clang-format on
//
// Positive answer, at least 62 bytes: the same header with the response bit,
// no broadcast flag, result code 0, no question and at least one answer; the
// answer record's name at offset 12 (label length 32, encoded name, 0), then
// type, class, time to live, resource data length at 54 (above 5), NetBIOS
// flags at 56 and the first IPv4 address at 58.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

enum {
  NETBIOS_NAME_SIZE = 16,
  NETBIOS_QUERY_SIZE = 50,
  NETBIOS_ANSWER_MIN_SIZE = 62,
  NETBIOS_NAME_PORT = 137,
  NETBIOS_DATAGRAM_MAX = 4096,
};

// NetBIOS name of a host name: its first label (up to '.'), at most 15
// characters in upper case, padded with blanks, then the suffix byte 0x00.
void netbios_make_name(const char* host, unsigned char name[NETBIOS_NAME_SIZE]);

// Writes the name query request for `name`; returns NETBIOS_QUERY_SIZE.
int netbios_build_query(const unsigned char name[NETBIOS_NAME_SIZE], uint16_t transaction_id,
                        unsigned char out[NETBIOS_QUERY_SIZE]);

// 1 when the datagram is a positive answer to the query for `name` with
// `transaction_id`; the answer's first address is then stored in *address
// (network order). 0 for anything else.
int netbios_parse_answer(const unsigned char* data, size_t length, uint16_t transaction_id,
                         const unsigned char name[NETBIOS_NAME_SIZE], struct in_addr* address);

// A transaction id from the system's cryptographic random source: 0 and *id
// set, or -1 when no random bytes could be had.
int netbios_new_transaction_id(uint16_t* id);

// Dotted texts of the broadcast addresses of this host's IPv4 interfaces that
// can broadcast, without duplicates, into out (at most max): the count, or -1
// when the interfaces cannot be listed.
int netbios_list_broadcasts(char (*out)[128], int max);

// Asks for `host` on UDP port 137 of every broadcast address, `rounds` times,
// reading answers for wait_ms after each round's sends. 1 with *address set
// by the first accepted answer, else 0. `sock` is an IPv4 datagram socket
// allowed to broadcast.
int netbios_query(int sock, const char (*broadcasts)[128], int broadcast_count, const char* host,
                  int rounds, int wait_ms, struct in_addr* address);
