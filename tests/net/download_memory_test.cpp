// Its own test program: it replaces the global allocation functions to watch
// the heap while a large body streams to a file.

#include <malloc.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <new>

#include "net/rest/http_request.h"
#include "net/rest/http_response.h"
#include "net/rest/retry/download_writer.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"

namespace {

// Bytes handed out by operator new and not yet deleted. Direct malloc calls are not counted. Both
// counters are constant-initialised, so allocations made while other globals are constructed are
// counted correctly.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

// Counts the usable size of the block, which may exceed the size asked for. release() subtracts
// the same measure, so the sum balances.
void note_allocation(void* p) {
  if (!p) return;
  std::int64_t now = live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = peak_bytes;
  // A failed exchange loads the current peak into `peak`. With now at 120 and peak at 100, another
  // thread may store 150 first: the exchange fails, peak becomes 150 and the loop ends without
  // lowering it.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would be taken for exhausted memory here, while operator new
  // must return a valid pointer for size 0.
  void* p = malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  note_allocation(p);
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free(), after which the block may no longer be touched.
  live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  free(p);
}

}  // namespace

// The replacements must stand outside any namespace and come as a set: a block from allocate() has
// to end in release(), through whichever form of delete is called.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using brevanto::test::generated_byte;
using brevanto::test::HttpScript;
using brevanto::test::ScriptedHttpServer;

// 1 GiB, 512 times the heap bound of 2 MiB, so a body held in memory cannot pass unnoticed.
constexpr std::uint64_t kBody = std::uint64_t{1} << 30;
// Fixed buffers only: the socket's two 4 KiB buffers, the writer's 64 KiB one.
constexpr std::int64_t kHeapBound = 2 << 20;

TEST(StreamedDownload, LargeBodyGoesToTheFileWithBoundedMemory) {
  ScriptedHttpServer server;
  server.add(HttpScript()
                 .read_request()
                 .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n")
                 .send_generated(kBody)
                 .hold());
  brevanto::test::TempDir dir;
  auto download = std::make_shared<rest::download_writer>(dir / "large.bin");
  auto get = std::make_shared<rest::http_get_request>(rest::url(server.url("/large")), nullptr);
  get->set_retry_policy(std::make_shared<rest::no_retry_policy>());

  std::int64_t before = 0;
  std::int64_t during = 0;
  get->send_async([&](std::shared_ptr<rest::http_response> response) {
    // The baseline is taken inside the callback, so that what the server and the request allocated
    // earlier does not count towards the download.
    before = live_bytes;
    peak_bytes = before;
    download->write(response);
    during = peak_bytes - before;
  });
  ASSERT_TRUE(download->completed());
  EXPECT_EQ(download->bytes_written(), kBody);
  EXPECT_LT(during, kHeapBound) << "the heap grew with the body";

  std::ifstream file(dir / "large.bin", std::ios::binary);
  // The first byte, one in the middle and the last: a shifted or cut file shows without reading
  // all of it.
  for (std::uint64_t offset : {std::uint64_t{0}, kBody / 3, kBody - 1}) {
    file.seekg(static_cast<std::streamoff>(offset));
    EXPECT_EQ(file.get(), static_cast<unsigned char>(generated_byte(offset))) << offset;
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "large.bin"), kBody);
}

TEST(SynchronousSend, ALargeBodyIsRefusedWithinTheMemoryLimit) {
  // 300 MiB until the close: read into memory whole, it took four times as much.
  constexpr std::uint64_t kLarge = std::uint64_t{300} << 20;
  ScriptedHttpServer server;
  server.add(
      HttpScript().read_request().send("HTTP/1.1 200 OK\r\n\r\n").send_generated(kLarge).close());
  auto get = std::make_shared<rest::http_get_request>(rest::url(server.url("/large")), nullptr);
  get->set_retry_policy(std::make_shared<rest::no_retry_policy>());
  const std::int64_t before = live_bytes;
  peak_bytes = before;
  std::shared_ptr<rest::http_response> answer = get->send();
  const std::int64_t during = peak_bytes - before;
  ASSERT_TRUE(answer);
  // This is -1 as an unsigned 32-bit number, no HTTP status: the caller gets a response object
  // that carries the reason instead of a null pointer.
  EXPECT_EQ(answer->status_code(), 4294967295u);
  EXPECT_NE(answer->reason().find("response body larger than"), std::string::npos)
      << answer->reason();
  // The limit once for the body and once more while its text grows.
  EXPECT_LT(during, static_cast<std::int64_t>(3 * rest::http_response::retained_body_limit()))
      << "the heap grew with the body";
}

}  // namespace
