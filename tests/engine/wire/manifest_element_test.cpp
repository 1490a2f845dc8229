// Manifest entries: the bytes of descriptors and responses, round trips
// through the compressed elements at several flush limits, and refusal of
// malformed entries without reading past them.

#include "engine/wire/manifest_element.h"

#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/engine/wire/manifest_codec.h"
#include "tests/support/sinks_recorder.h"

namespace {

using brevanto::test::SinksRecorder;
using Bytes = std::vector<unsigned char>;
using manifest_test::Collector;
using manifest_test::Decoded;
using manifest_test::element_of;

// Runs the manifest encoder and decoder against each other and against entries built by hand.
// Encoded items go through zlib into elements that a Collector copies; those payloads are put into
// input elements and decoded into a Decoded sink. Hand-built entries skip the encoder and are
// compressed here as one stream. On both sides a call with a null item or element ends the stream,
// and it must come last, because entries or errors held back until then appear in that call.
// Contexts keep the stream state and a sticky error, so encoder and decoder each get their own.
Bytes deflate_all(const Bytes& in) {
  // compressBound covers the worst case, where the output is larger than the input. compress then
  // stores the real size, and the resize drops the unused tail.
  Bytes out(compressBound((uLong)in.size()) + 64);
  uLongf size = out.size();
  EXPECT_EQ(compress(out.data(), &size, in.data(), (uLong)in.size()), Z_OK);
  out.resize(size);
  return out;
}

// Owns one file item with fixed metadata, which later assertions repeat: size 1234, inode 77, mode
// 0100644. The item is freed at the end of the scope, so anything still needed after encoding has
// to be in the encoder's output by then.
struct Item {
  file_item* item;
  explicit Item(const char* path, uint32_t sequence = 0) {
    xvq_stat status{};
    status.mode = 0100644;
    status.links = 1;
    status.size = 1234;
    status.inode = 77;
    status.device = 5;
    status.access_time = 1700000000;
    status.modification_time = 1700000001;
    item = file_item_new(path, sequence, &status);
  }
  ~Item() { file_item_free(item); }
  file_item* operator->() { return item; }
};

// Pairs a manifest context with the recorder of its traces and messages. The recorder is declared
// first because the context is created from it, and it is destroyed after the context has been
// freed.
struct Context {
  SinksRecorder sinks;
  manifest_context* context;
  explicit Context(int flush_limit, int flags = MANIFEST_FORCE_ELEMENTS | MANIFEST_CHECK_FLUSHES)
      : context(manifest_context_create(sinks.sinks(), 0, flush_limit, flags)) {}
  ~Context() { manifest_context_free(context); }
};

TEST(ManifestEntries, DescriptorOfAShortPathIsSeventyBytesPaddedToSeventyTwo) {
  Context c(0);
  Collector out;
  Item item("/src/a", 7);
  // The target name is what travels: the golden bytes end in "a", not in the item's path "/src/a".
  item->descriptor->target_name = strdup("a");
  item->descriptor->checkpoint_allowed = 1;
  item->flags |= FILE_ITEM_PERMISSION_ERROR;
  ASSERT_EQ(manifest_encode_descriptor(c.context, item.item, Collector::provide, &out), 0);
  // The null item finishes the compressed stream. Without it inflated() would not reach the end of
  // the stream and its own check would fail.
  ASSERT_EQ(manifest_encode_descriptor(c.context, nullptr, Collector::provide, &out), 0);
  // clang-format off
  const Bytes golden = {
      0, 0, 0, 72,  1, 0,  1, 1,  0, 0, 0, 7,
      0x65, 0x53, 0xf1, 0x00,  0x65, 0x53, 0xf1, 0x01,  0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0x04, 0xd2,  0, 0, 0, 0, 0, 0, 0, 77,
      0x81, 0xa4,  0, 1,  0, 0, 0, 5,  0, 0, 0, 0,
      0, 0,  0, 0,  0, 0,  0, 0,  0, 0,  0, 0,  0, 0, 0, 0,
      'a', 0,  0, 0};
  // clang-format on
  EXPECT_EQ(out.inflated(), golden);
  // The golden bytes are 68 fixed ones, the name and its NUL, which makes 70, then two of padding.
  // Numbers are big-endian: size 1234 is 0x04d2 and mode 0100644 is 0x81a4.
  ASSERT_EQ(out.types.size(), 1u);
  EXPECT_EQ(out.types[0], MANIFEST_TYPE_DESCRIPTORS);
  EXPECT_EQ(out.requests.front(), PROVIDER_NEXT_FORCED);
  EXPECT_EQ(out.requests.back(), PROVIDER_LAST);
}

TEST(ManifestEntries, ResponsesCarryTheirCodeAndAnEndBlockOnlyWhenTheItemHasOne) {
  // The code depends on more than the disposition: FILE_TRANSFER gives two different codes, chosen
  // by the completed flag.
  struct Case {
    int disposition;
    unsigned char flags;
    bool end_block;
    int code;
    const char* shows;
  } cases[] = {
      {FILE_TRANSFER, 0, false, MANIFEST_SENDFILE, "transfer asks for the file"},
      {FILE_TRANSFER, FILE_ITEM_COMPLETED, true, MANIFEST_DONEFILE, "a completed transfer is done"},
      {FILE_ATTRIBUTES, 0, false, MANIFEST_SENDATTRIBUTES, "attributes only"},
      {FILE_SKIP_COUNTED, 0, false, MANIFEST_SKIPFILE, "a counted skip is a skip"},
      {FILE_ERROR, 0, false, MANIFEST_SKIPFILE_ERROR, "every other disposition"},
  };
  for (const Case& k : cases) {
    Context c(0);
    Collector out;
    Item item("f", 0x01020304);
    item->disposition = (unsigned char)k.disposition;
    item->flags = k.flags;
    // One million is 0x0f4240, so the golden offset has its last three bytes set and shows the
    // byte order.
    item->checkpoint_offset = 1000000;
    if (k.end_block) {
      item->end_block = (file_end_block*)calloc(1, sizeof(file_end_block));
      item->end_block->start = 0x0102;
      item->end_block->length = 4096;
      item->end_block->digest_id = 1;
      memset(item->end_block->digest, 0xab, 20);
    }
    ASSERT_EQ(manifest_encode_response(c.context, item.item, Collector::provide, &out), 0);
    ASSERT_EQ(manifest_encode_response(c.context, nullptr, Collector::provide, &out), 0);
    Bytes entry = out.inflated();
    // A response starts with a two-byte length, the code and the version, then four bytes of
    // sequence and eight of offset. That is 16 bytes, the whole of version 1.
    Bytes golden = {0, (unsigned char)(k.end_block ? 64 : 16), (unsigned char)k.code,
                    (unsigned char)(k.end_block ? 2 : 1), 1, 2, 3, 4, 0, 0, 0, 0, 0, 0x0f, 0x42,
                    0x40};
    // Version 2 appends start, length and digest id in 16 bytes, a 20-byte digest and 12 zero
    // bytes: 16 + 16 + 20 + 12 = 64.
    if (k.end_block) {
      Bytes block = {0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0x10, 0, 0, 0, 0, 1};
      golden.insert(golden.end(), block.begin(), block.end());
      golden.insert(golden.end(), 20, 0xab);
      golden.insert(golden.end(), 12, 0);
    }
    EXPECT_EQ(entry, golden) << k.shows;
    EXPECT_EQ(out.types[0], MANIFEST_TYPE_RESPONSES) << k.shows;
    EXPECT_TRUE(c.sinks.traced(std::string("disposition=") + manifest_response_code_name(k.code)))
        << k.shows;
  }
}

// Fills an item with every optional part the short form carries.
void decorate(file_item* item, int i) {
  file_descriptor* d = item->descriptor;
  // The periods 3, 4 and 7 overlap, so entries occur with both optional parts, with one and with
  // none. Item 0 has both and is also sent as a name entry, which drops them.
  if (i % 3 == 0) d->extra_text = strdup(("extra " + std::to_string(i)).c_str());
  if (i % 4 == 0) {
    // The length changes from item to item, so the entries differ in size and a wrong length or
    // offset would disturb what follows. Item 48 gets 49 bytes, item 100 gets one.
    d->blob_length = (uint32_t)(i % 50 + 1);
    d->blob = (unsigned char*)malloc(d->blob_length);
    memset(d->blob, i & 0xff, d->blob_length);
  }
  if (i % 7 == 0) item->disposition = FILE_SKIP;  // travels as a name entry
}

// The parameter is the flush limit, given to both the source and the target.
class ManifestRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(ManifestRoundTrip, EveryDescriptorComesBackAndFlushedEntriesArriveBeforeTheEnd) {
  const int limit = GetParam();
  const int count = 120;
  Context source(limit);
  Context target(limit);
  Collector out;
  for (int i = 0; i < count; ++i) {
    Item item(("dir/file " + std::to_string(i)).c_str(), (uint32_t)i);
    decorate(item.item, i);
    // Set before the call, because the provider may run inside it and records this number for the
    // element being handed over. The entry being encoded has to be counted already.
    out.encoded = (size_t)i + 1;
    ASSERT_EQ(manifest_encode_descriptor(source.context, item.item, Collector::provide, &out), 0);
  }
  // Before the end, every flushed entry has been handed over in its own element.
  size_t sent_before_end = out.elements.size();
  // Without a limit the 120 small entries stay in the compressor until the end. A limit of 50
  // gives two full groups, with 20 entries left for the final call. For a limit of 1 the test asks
  // just for more than ten elements, not for an exact number.
  if (limit == 0) {
    EXPECT_EQ(sent_before_end, 0u);
  } else if (limit == 50) {
    EXPECT_EQ(sent_before_end, 2u);
  } else {
    EXPECT_GT(sent_before_end, 10u);
  }
  ASSERT_EQ(manifest_encode_descriptor(source.context, nullptr, Collector::provide, &out), 0);

  Decoded decoded;
  for (size_t e = 0; e < out.elements.size(); ++e) {
    // An element that a short flush left with more entries than the limit
    // makes the target stop acting on entries at once (checked only before).
    bool flushing = manifest_preemptive_flushing(target.context);
    // The decoder does not take the element over: the test gets it from the pool and releases it
    // again after the call.
    data_element* element = element_of(out.pool, out.elements[e]);
    ASSERT_EQ(manifest_decode_descriptors(target.context, element, Decoded::on_descriptor, &decoded),
              0);
    data_element_release(out.pool, element);
    // Flushing is read before the decode, since that call may switch it off. While it is on, the
    // entries delivered so far must equal those encoded when this element was sent, so none waits
    // for a later element. Elements from the final call are left out.
    if (flushing && e < sent_before_end) {
      EXPECT_EQ(decoded.items.size(), out.encoded_at_send[e]) << "acted on at once, limit " << limit;
    }
  }
  // Entries that were held back are delivered by this call, so the total can be checked only
  // afterwards.
  ASSERT_EQ(manifest_decode_descriptors(target.context, nullptr, Decoded::on_descriptor, &decoded),
            0);
  ASSERT_EQ(decoded.items.size(), (size_t)count);
  for (int i = 0; i < count; ++i) {
    const file_item* got = decoded.items[i];
    std::string path = "dir/file " + std::to_string(i);
    EXPECT_EQ(got->descriptor->path, path);
    // A name entry carries the path but none of the metadata, and it comes back with another
    // disposition than the FILE_SKIP it was sent with. The remaining checks do not apply to it.
    if (i % 7 == 0) {
      EXPECT_EQ(got->disposition, FILE_SYNC_INFO);
      continue;
    }
    EXPECT_EQ(got->disposition, FILE_TRANSFER);
    EXPECT_EQ(got->sequence, (uint32_t)i);
    EXPECT_EQ(got->descriptor->size, 1234);
    EXPECT_EQ(got->descriptor->inode, 77);
    EXPECT_EQ(got->descriptor->mode, 0100644u);
    EXPECT_EQ(got->descriptor->modification_time, 1700000001);
    EXPECT_EQ(got->descriptor->extra_text != nullptr, i % 3 == 0);
    if (i % 4 == 0) {
      // Asserted rather than expected, so that a missing blob stops the test before its first byte
      // is read.
      ASSERT_EQ(got->descriptor->blob_length, (uint32_t)(i % 50 + 1));
      EXPECT_EQ(got->descriptor->blob[0], i & 0xff);
    }
  }
  // Source and target agree on 50, so the target must find no element that breaks the limit.
  if (limit == 50) {
    EXPECT_FALSE(target.sinks.traced("Disabling preemptive manifest flushing"));
  }
}

TEST_P(ManifestRoundTrip, ResponsesComeBackInHostOrder) {
  const int limit = GetParam();
  Context source(limit);
  Context target(limit);
  Collector out;
  for (int i = 0; i < 60; ++i) {
    Item item("f", (uint32_t)i);
    item->disposition = FILE_TRANSFER;
    // Ten billion does not fit in 32 bits, nor does the block start of five billion below, so
    // losing the upper half of either number would show.
    item->checkpoint_offset = 1e10 + i;
    // Odd items get an end block and even ones none, so 64-byte and 16-byte entries alternate in
    // one stream and the decoder must choose the size anew for each.
    if (i % 2) {
      item->end_block = (file_end_block*)calloc(1, sizeof(file_end_block));
      item->end_block->start = 5000000000ull;
      item->end_block->length = (uint32_t)i;
      item->end_block->digest_id = 1;
    }
    ASSERT_EQ(manifest_encode_response(source.context, item.item, Collector::provide, &out), 0);
  }
  ASSERT_EQ(manifest_encode_response(source.context, nullptr, Collector::provide, &out), 0);
  Decoded decoded;
  for (const Bytes& payload : out.elements) {
    data_element* element = element_of(out.pool, payload);
    ASSERT_EQ(manifest_decode_responses(target.context, element, Decoded::on_response, &decoded),
              0);
    data_element_release(out.pool, element);
  }
  ASSERT_EQ(manifest_decode_responses(target.context, nullptr, Decoded::on_response, &decoded), 0);
  ASSERT_EQ(decoded.responses.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    const manifest_response& r = decoded.responses[i];
    EXPECT_EQ(r.sequence, (uint32_t)i);
    EXPECT_EQ(r.code, MANIFEST_SENDFILE);
    EXPECT_EQ(r.checkpoint_offset, 10000000000ll + i);
    EXPECT_EQ(r.version, i % 2 ? 2 : 1);
    if (i % 2) {
      EXPECT_EQ(r.end_block.start, 5000000000ull);
    }
  }
}

// The limits stand for no early flush, the smallest limit, and groups of 50, which 120 descriptors
// fill twice and 60 responses once.
INSTANTIATE_TEST_SUITE_P(FlushLimits, ManifestRoundTrip, ::testing::Values(0, 1, 50));

// A descriptor entry built by hand: file header with the path "p".
Bytes header_entry(uint32_t length = 72) {
  // The zero bytes leave the kind at the file header and the optional offsets unset. With the
  // default 72 the path is at 68, its NUL at 69 and two bytes of padding follow.
  Bytes e(length, 0);
  e[0] = (unsigned char)(length >> 24);
  e[1] = (unsigned char)(length >> 16);
  e[2] = (unsigned char)(length >> 8);
  e[3] = (unsigned char)length;
  e[4] = 1;
  // An entry of 64 bytes ends before the path begins, so writing there would run past the vector.
  if (length > 68) e[68] = 'p';
  return e;
}
// Writes a big-endian offset. The offsets count from the path at byte 68, so a value of 2 points
// to byte 70, right after "p" and its NUL.
void put16(Bytes& e, size_t at, unsigned v) {
  e[at] = (unsigned char)(v >> 8);
  e[at + 1] = (unsigned char)v;
}

TEST(ManifestEntries, MalformedDescriptorsAreRefusedWithoutReadingPastThem) {
  struct Case {
    const char* shows;
    Bytes entry;
    unsigned message;
  };
  std::vector<Case> cases;
  cases.push_back({"a zero length would never advance", Bytes(8, 0), MANIFEST_MSG_NO_MEMORY});
  {
    Bytes e = header_entry();
    e[3] = 6;  // shorter than any entry
    cases.push_back({"length below a name entry", e, MANIFEST_MSG_NO_MEMORY});
  }
  {
    Bytes e = header_entry(72);
    // The top byte turns the length into 0x7f000048, about two billion, while the stream holds
    // just 72 bytes of the entry.
    e[0] = 0x7f;
    cases.push_back({"length beyond the work buffer", e, MANIFEST_MSG_NO_MEMORY});
  }
  {
    Bytes e = header_entry(64);
    cases.push_back({"file header shorter than its fixed part", e, MANIFEST_MSG_NO_MEMORY});
  }
  {
    Bytes e = header_entry(72);
    e[4] = 2;
    cases.push_back({"another version", e, MANIFEST_MSG_DESCRIPTOR_VERSION});
  }
  {
    Bytes e = header_entry(72);
    e[5] = 9;
    cases.push_back({"unknown kind", e, MANIFEST_MSG_NO_MEMORY});
  }
  {
    Bytes e = header_entry(72);
    memset(e.data() + 68, 'p', 4);
    cases.push_back({"path not terminated inside the entry", e, MANIFEST_MSG_NO_MEMORY});
  }
  {
    Bytes e = header_entry(80);
    // 68 + 200 is byte 268 of an entry that has 80.
    put16(e, 52, 200);
    cases.push_back({"extra text offset beyond the entry", e, MANIFEST_MSG_NO_MEMORY});
  }
  {
    Bytes e = header_entry(80);
    put16(e, 52, 2);
    // The x's fill bytes 70 to 79, so a search for the NUL would leave the entry.
    memset(e.data() + 70, 'x', 10);
    cases.push_back({"extra text not terminated", e, MANIFEST_MSG_NO_MEMORY});
  }
  {
    Bytes e = header_entry(72 + 400);
    put16(e, 54, 2);
    // The 390 x's end at byte 459 and zeros follow up to 472. This text is terminated inside the
    // entry, so its length is the one thing wrong with it.
    memset(e.data() + 70, 'x', 390);
    cases.push_back({"long text too long for its field", e, MANIFEST_MSG_NO_MEMORY});
  }
  {
    Bytes e = header_entry(80);
    put16(e, 62, 2);
    // The blob would start at byte 70 and run to 170 in an entry of 80. Its start is valid; start
    // and length have to be checked together.
    e[67] = 100;  // blob length reaches beyond the entry
    cases.push_back({"attribute blob beyond the entry", e, MANIFEST_MSG_NO_MEMORY});
  }
  {
    Bytes e(16, 0);
    e[3] = 16;
    e[4] = 1;
    e[5] = 1;
    // In a name entry the name begins at byte 6, so ten letters reach the end of the 16 bytes and
    // leave no room for a NUL.
    memset(e.data() + 6, 'n', 10);
    cases.push_back({"name not terminated", e, MANIFEST_MSG_NO_MEMORY});
  }
  for (const Case& k : cases) {
    Context c(50);
    Collector pool_owner;
    Bytes stream = header_entry();  // a good entry first: it is delivered
    stream.insert(stream.end(), k.entry.begin(), k.entry.end());
    data_element* element = element_of(pool_owner.pool, deflate_all(stream));
    Decoded decoded;
    int rc = manifest_decode_descriptors(c.context, element, Decoded::on_descriptor, &decoded);
    // The bad entry may be noticed while its element is decoded or when the stream is ended.
    // Either is accepted, but the ending call must not hide an error from the first.
    if (rc == 0) rc = manifest_decode_descriptors(c.context, nullptr, Decoded::on_descriptor, &decoded);
    data_element_release(pool_owner.pool, element);
    EXPECT_EQ(rc, MANIFEST_ERROR_STOPPED) << k.shows;
    // One item proves that the good entry was delivered and that nothing was made from the bad
    // one.
    EXPECT_EQ(decoded.items.size(), 1u) << k.shows;
    EXPECT_TRUE(c.sinks.raised(k.message)) << k.shows;
    EXPECT_TRUE(c.sinks.raised(MANIFEST_MSG_NO_MEMORY)) << k.shows;
    // The error sticks.
    EXPECT_EQ(manifest_decode_descriptors(c.context, nullptr, Decoded::on_descriptor, &decoded),
              MANIFEST_ERROR_STOPPED)
        << k.shows;
  }
}

// A name cut short by a NUL is not the name the source sent: the item says
// so, and the receive side refuses it.
TEST(ManifestEntries, ANameThatGoesOnPastANulIsMarked) {
  struct Case {
    const char* shows;
    Bytes entry;
    bool marked;
  };
  std::vector<Case> cases;
  cases.push_back({"a name and its padding", header_entry(72), false});
  {
    Bytes e = header_entry(80);
    // Byte 69 ends the name, and no offset accounts for the text at byte 70. That is what sets
    // this row apart from plain padding, which is zero.
    memcpy(e.data() + 70, "../x", 4);
    cases.push_back({"more name after the NUL", e, true});
  }
  {
    Bytes e = header_entry(80);
    // Text stands at the same place as in the row before, but here the offset claims it, so the
    // name counts as complete.
    put16(e, 52, 2);  // the extra text follows the name's NUL at once
    memcpy(e.data() + 70, "xtra", 4);
    cases.push_back({"an optional text right after the name", e, false});
  }
  for (const Case& k : cases) {
    Context c(0);
    Collector pool_owner;
    data_element* element = element_of(pool_owner.pool, deflate_all(k.entry));
    Decoded decoded;
    // No ending call follows: the whole stream is in this element, and its single item is expected
    // from this call.
    EXPECT_EQ(manifest_decode_descriptors(c.context, element, Decoded::on_descriptor, &decoded), 0)
        << k.shows;
    data_element_release(pool_owner.pool, element);
    ASSERT_EQ(decoded.items.size(), 1u) << k.shows;
    EXPECT_EQ((decoded.items[0]->flags & FILE_ITEM_NAME_NUL) != 0, k.marked) << k.shows;
    // The mark does not change the path, which still stops at the NUL; a receiver must look at the
    // flag to learn that more followed.
    EXPECT_STREQ(decoded.items[0]->descriptor->path, "p") << k.shows;
  }
}

TEST(ManifestEntries, MalformedResponsesAndBrokenStreamsAreRefused) {
  auto response = [](unsigned length, unsigned version) {
    // At least four bytes are made, so that the version at index 3 has a place even when the
    // stated length is 0.
    Bytes e(length < 4 ? 4 : length, 0);
    e[0] = (unsigned char)(length >> 8);
    e[1] = (unsigned char)length;
    e[3] = (unsigned char)version;
    return e;
  };
  struct Case {
    const char* shows;
    Bytes stream;  // uncompressed; empty means the raw bytes below
    Bytes raw;
    int result;
    unsigned message;
  } cases[] = {
      {"zero length", response(0, 1), {}, MANIFEST_ERROR_STOPPED, MANIFEST_MSG_NO_MEMORY},
      {"version 1 of the version 2 length", response(64, 1), {}, MANIFEST_ERROR_STOPPED,
       MANIFEST_MSG_NO_MEMORY},
      {"version 2 of the version 1 length", response(16, 2), {}, MANIFEST_ERROR_STOPPED,
       MANIFEST_MSG_NO_MEMORY},
      {"version 3", response(16, 3), {}, MANIFEST_ERROR_STOPPED, MANIFEST_MSG_RESPONSE_VERSION},
      {"stream ends inside an entry", response(16, 1), {}, MANIFEST_ERROR_STOPPED,
       MANIFEST_MSG_NO_MEMORY},
      {"not a zlib stream", {}, {1, 2, 3, 4, 5, 6, 7, 8}, Z_DATA_ERROR,
       MANIFEST_MSG_RESPONSE_INFLATE},
  };
  // Picks the row "stream ends inside an entry" by its index, so a row inserted before it would
  // shift the cut to another case. The entry still states 16 bytes but has 10.
  cases[4].stream.resize(10);
  for (const Case& k : cases) {
    Context c(50);
    Collector pool_owner;
    Bytes payload = k.stream.empty() ? k.raw : deflate_all(k.stream);
    data_element* element = element_of(pool_owner.pool, payload);
    Decoded decoded;
    int rc = manifest_decode_responses(c.context, element, Decoded::on_response, &decoded);
    if (rc == 0) rc = manifest_decode_responses(c.context, nullptr, Decoded::on_response, &decoded);
    data_element_release(pool_owner.pool, element);
    // The broken stream reports zlib's own status, while malformed entries inside a valid stream
    // give the manifest's code. The raw bytes fail at once: a zlib header read as a big-endian
    // number must be divisible by 31, and 0x0102 is 258.
    EXPECT_EQ(rc, k.result) << k.shows;
    EXPECT_TRUE(decoded.responses.empty()) << k.shows;
    EXPECT_TRUE(c.sinks.raised(k.message)) << k.shows << "\n" << c.sinks.all();
  }
}

void put64(Bytes& e, size_t at, uint64_t v) {
  // Big-endian: the first byte is shifted by 56 and the last by 0.
  for (int i = 0; i < 8; ++i) e[at + i] = (unsigned char)(v >> (56 - 8 * i));
}

// Sizes travel unsigned: one with the top bit set was negative where it was
// written, and one past 2^53 is no size a double holds exactly. Either would
// overflow the totals counted from it; each is refused naming its number,
// after the entries before it were delivered.
TEST(ManifestEntries, SizesNoFileCanHaveAreRefusedNamingTheNumber) {
  // The rows place this limit at 2^53, since one more is 9007199254740993. As a double that number
  // would round back to 2^53, so the check has to be made on the integer before it is converted.
  const uint64_t largest = (uint64_t)MANIFEST_SIZE_MAX;
  struct Case {
    // The size as it travels, unsigned. The refusal names it as a signed number, so all bits set
    // read as -1.
    uint64_t size;
    bool refused;
    const char* named;
    const char* shows;
  } const cases[] = {
      {0, false, "", "an empty file"},
      {largest, false, "", "the largest size"},
      {largest + 1, true, "9007199254740993", "one byte more"},
      {~(uint64_t)0, true, "-1", "minus one"},
      {(uint64_t)INT64_MAX, true, "9223372036854775807", "the largest signed count"},
      {(uint64_t)1 << 63, true, "-9223372036854775808", "the smallest signed count"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shows);
    Context c(50);
    Collector pool_owner;
    Bytes stream = header_entry();  // a good entry first: it is delivered
    Bytes e = header_entry();
    // Byte 24 is where the eight-byte size begins in the fixed part.
    put64(e, 24, k.size);
    stream.insert(stream.end(), e.begin(), e.end());
    data_element* element = element_of(pool_owner.pool, deflate_all(stream));
    Decoded decoded;
    int rc = manifest_decode_descriptors(c.context, element, Decoded::on_descriptor, &decoded);
    if (rc == 0) rc = manifest_decode_descriptors(c.context, nullptr, Decoded::on_descriptor, &decoded);
    data_element_release(pool_owner.pool, element);
    if (!k.refused) {
      EXPECT_EQ(rc, 0) << c.sinks.all();
      ASSERT_EQ(decoded.items.size(), 2u);
      // The comparison can be exact because accepted sizes do not exceed 2^53.
      EXPECT_EQ(decoded.items[1]->descriptor->size, (double)k.size);
      continue;
    }
    EXPECT_EQ(rc, MANIFEST_ERROR_REFUSED);
    EXPECT_EQ(decoded.items.size(), 1u);
    EXPECT_TRUE(c.sinks.raised(MANIFEST_MSG_BAD_SIZE, "name='p' size='" + std::string(k.named) + "'"))
        << c.sinks.all();
    EXPECT_FALSE(c.sinks.raised(MANIFEST_MSG_NO_MEMORY)) << "not called a lack of memory";
    EXPECT_EQ(manifest_decode_descriptors(c.context, nullptr, Decoded::on_descriptor, &decoded),
              MANIFEST_ERROR_REFUSED)
        << "the refusal sticks";
  }
}

TEST(ManifestEntries, ANegativeResumeOffsetIsRefusedNamingIt) {
  Bytes good(16, 0), bad(16, 0);
  // Both are version 1 entries of 16 bytes, equal until the sequence and the offset of the second
  // are changed.
  for (Bytes* e : {&good, &bad}) {
    (*e)[1] = 16;
    (*e)[2] = MANIFEST_SENDFILE;
    (*e)[3] = 1;
  }
  bad[7] = 9;  // sequence
  // The cast keeps the two's complement bits, so the eight bytes read as a huge unsigned number,
  // or as -5 when taken as signed.
  put64(bad, 8, (uint64_t)-5);
  Bytes stream = good;
  stream.insert(stream.end(), bad.begin(), bad.end());
  Context c(50);
  Collector pool_owner;
  data_element* element = element_of(pool_owner.pool, deflate_all(stream));
  Decoded decoded;
  int rc = manifest_decode_responses(c.context, element, Decoded::on_response, &decoded);
  if (rc == 0) rc = manifest_decode_responses(c.context, nullptr, Decoded::on_response, &decoded);
  data_element_release(pool_owner.pool, element);
  EXPECT_EQ(rc, MANIFEST_ERROR_REFUSED);
  // The good response came first in the same element and stays delivered.
  EXPECT_EQ(decoded.responses.size(), 1u);
  EXPECT_TRUE(c.sinks.raised(MANIFEST_MSG_BAD_OFFSET, "seq='9' offset='-5'")) << c.sinks.all();
}

TEST(ManifestEntries, APeerThatIgnoresTheFlushLimitTurnsPreemptiveFlushingOffOnce) {
  Context source(0);
  Context target(50);
  Collector out;
  for (int i = 0; i < 120; ++i) {
    Item item("f", (uint32_t)i);
    ASSERT_EQ(manifest_encode_descriptor(source.context, item.item, Collector::provide, &out), 0);
  }
  ASSERT_EQ(manifest_encode_descriptor(source.context, nullptr, Collector::provide, &out), 0);
  // The source has no limit, so all 120 entries reach the target in one element, far more than the
  // 50 it expects.
  ASSERT_EQ(out.elements.size(), 1u);
  Decoded decoded;
  data_element* element = element_of(out.pool, out.elements[0]);
  ASSERT_EQ(manifest_decode_descriptors(target.context, element, Decoded::on_descriptor, &decoded), 0);
  data_element_release(out.pool, element);
  // The 120 entries pass the limit more than once over, yet the trace must appear a single time.
  EXPECT_EQ(target.sinks.count("Disabling preemptive manifest flushing"), 1);
  EXPECT_FALSE(manifest_preemptive_flushing(target.context));
  ASSERT_EQ(manifest_decode_descriptors(target.context, nullptr, Decoded::on_descriptor, &decoded), 0);
  // Giving up early flushing loses nothing: by the end of the stream the whole list has been
  // delivered.
  EXPECT_EQ(decoded.items.size(), 120u);
}

// A callback that stops, or a provider that hands out nothing, ends the work
// of a transfer that is ending: the status says so and sticks, and no
// message claims a lack of memory.
TEST(ManifestEntries, AStoppedCallbackOrAMissingElementHaltsWithoutAMessage) {
  {
    Context source(0);
    Context target(0);
    Collector out;
    for (int i = 0; i < 3; ++i) {
      Item item("f", (uint32_t)i);
      manifest_encode_descriptor(source.context, item.item, Collector::provide, &out);
    }
    manifest_encode_descriptor(source.context, nullptr, Collector::provide, &out);
    Decoded decoded;
    // The sink returns nonzero for the first item because 1 < 2, and 0 for the second. The second
    // is already stored by then, so two items are kept and the third is not delivered.
    decoded.stop_after = 2;
    data_element* element = element_of(out.pool, out.elements[0]);
    int rc = manifest_decode_descriptors(target.context, element, Decoded::on_descriptor, &decoded);
    if (rc == 0) rc = manifest_decode_descriptors(target.context, nullptr, Decoded::on_descriptor, &decoded);
    data_element_release(out.pool, element);
    EXPECT_EQ(rc, MANIFEST_ERROR_HALTED);
    EXPECT_EQ(decoded.items.size(), 2u);
    EXPECT_FALSE(target.sinks.raised(MANIFEST_MSG_NO_MEMORY));
    EXPECT_EQ(
        manifest_decode_descriptors(target.context, nullptr, Decoded::on_descriptor, &decoded),
        MANIFEST_ERROR_HALTED);
  }
  {
    Context source(0);
    Collector out;
    // The provider now answers the very first request with null, so the encoder has no element to
    // write into.
    out.refuse = true;
    Item item("f");
    EXPECT_EQ(manifest_encode_descriptor(source.context, item.item, Collector::provide, &out),
              MANIFEST_ERROR_HALTED);
    EXPECT_FALSE(source.sinks.raised(MANIFEST_MSG_NO_MEMORY));
    // Ending the stream does not clear the halt, so a caller that checks just the last call still
    // learns of it.
    EXPECT_EQ(manifest_encode_descriptor(source.context, nullptr, Collector::provide, &out),
              MANIFEST_ERROR_HALTED);
  }
}

TEST(ManifestEntries, ManifestsLargerThanOneElementSpanSeveralElements) {
  Context source(0);
  Context target(0);
  Collector out;
  // Random-looking names do not compress much: several elements are needed.
  uint32_t seed = 12345;
  for (int i = 0; i < 400; ++i) {
    std::string name;
    for (int k = 0; k < 900; ++k) {
      // Unsigned arithmetic wraps at 32 bits, and the fixed start value gives the same names on
      // each run. The letter is taken from bit 16 upward because the low bits of such a generator
      // repeat after short periods.
      seed = seed * 1103515245u + 12345u;
      name += (char)('a' + (seed >> 16) % 26);
    }
    Item item(name.c_str(), (uint32_t)i);
    ASSERT_EQ(manifest_encode_descriptor(source.context, item.item, Collector::provide, &out), 0);
  }
  ASSERT_EQ(manifest_encode_descriptor(source.context, nullptr, Collector::provide, &out), 0);
  // 400 names of 900 letters are 360000 bytes. A random choice among 26 letters carries about 4.7
  // bits, so over 200000 bytes remain even after good compression.
  ASSERT_GT(out.elements.size(), 1u);
  for (const Bytes& e : out.elements) EXPECT_LE(e.size(), (size_t)MANIFEST_ELEMENT_ROOM);
  Decoded decoded;
  // The elements are slices of a single compressed stream, so they must be fed in sending order to
  // the same context; a later one cannot be decoded alone. An entry may begin in one and end in
  // the next.
  for (const Bytes& payload : out.elements) {
    data_element* element = element_of(out.pool, payload);
    ASSERT_EQ(manifest_decode_descriptors(target.context, element, Decoded::on_descriptor, &decoded), 0);
    data_element_release(out.pool, element);
  }
  ASSERT_EQ(manifest_decode_descriptors(target.context, nullptr, Decoded::on_descriptor, &decoded), 0);
  ASSERT_EQ(decoded.items.size(), 400u);
  // The last sequence number shows that no entry was lost or doubled where elements meet.
  EXPECT_EQ(decoded.items[399]->sequence, 399u);
}

}  // namespace
