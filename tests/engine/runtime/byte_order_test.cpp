#include "engine/runtime/byte_order.h"

#include <string.h>

#include <gtest/gtest.h>

namespace {

// Every width writes its most significant byte first and reads back what it
// wrote; the bytes around the field stay untouched.
TEST(ByteOrder, FieldsTravelBigEndianAtAnyAlignment) {
  unsigned char bytes[11];
  memset(bytes, 0xEE, sizeof bytes);
  be64_write(bytes + 1, 0x0102030405060708ull);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[1 + i], i + 1);
  EXPECT_EQ(bytes[0], 0xEE);
  EXPECT_EQ(bytes[9], 0xEE);
  EXPECT_EQ(be64_read(bytes + 1), 0x0102030405060708ull);
  EXPECT_EQ(be32_read(bytes + 1), 0x01020304u);
  EXPECT_EQ(be24_read(bytes + 1), 0x010203u);
  EXPECT_EQ(be16_read(bytes + 1), 0x0102u);

  be32_write(bytes + 3, 0xA1B2C3D4u);
  EXPECT_EQ(bytes[3], 0xA1);
  EXPECT_EQ(bytes[6], 0xD4);
  EXPECT_EQ(bytes[7], 7);
  EXPECT_EQ(be32_read(bytes + 3), 0xA1B2C3D4u);

  be24_write(bytes, 0xFF123456u);  // only the low 24 bits go out
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[2], 0x56);
  EXPECT_EQ(bytes[3], 0xA1);
  EXPECT_EQ(be24_read(bytes), 0x123456u);

  be16_write(bytes + 9, 0xFFFE);
  EXPECT_EQ(bytes[9], 0xFF);
  EXPECT_EQ(bytes[10], 0xFE);
  EXPECT_EQ(be16_read(bytes + 9), 0xFFFEu);
}

TEST(ByteOrder, HighBitsSurviveEveryWidth) {
  unsigned char bytes[8];
  be64_write(bytes, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(be64_read(bytes), 0xFFFFFFFFFFFFFFFFull);
  be32_write(bytes, 0x80000000u);
  EXPECT_EQ(be32_read(bytes), 0x80000000u);
  be16_write(bytes, 0x8000);
  EXPECT_EQ(be16_read(bytes), 0x8000u);
}

}  // namespace
