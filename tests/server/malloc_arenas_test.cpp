// The server's arena limit: threads that allocate at the same time share the
// limited arenas instead of getting one each.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "malloc_arenas.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

#if defined(__GLIBC__)
// Arenas the allocator has made so far, as malloc_info lists them.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (f == nullptr) return -1;
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  std::free(text);
  return n;
}

// Starts `threads` threads that each allocate and hold the block until all of
// them have one, so that none can take over the arena of one that ended.
void allocate_side_by_side(int threads) {
  std::mutex mx;
  std::condition_variable cv;
  int holding = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      void* block = std::malloc(4096);
      std::unique_lock<std::mutex> lk(mx);
      ++holding;
      cv.notify_all();
      cv.wait(lk, [&] { return holding == threads; });
      lk.unlock();
      std::free(block);
    });
  }
  for (auto& t : ts) t.join();
}
#endif

bool replaced_allocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

TEST(MallocArenas, ThreadsAllocatingTogetherShareTheLimitedArenas) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "not the GNU C library";
#else
  if (replaced_allocator()) GTEST_SKIP() << "a sanitizer replaces the allocator";
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr)
    GTEST_SKIP() << "the environment chooses the arenas";
  ASSERT_EQ(camserver::limit_malloc_arenas(), camserver::kMallocArenas);
  allocate_side_by_side(12);
  const int arenas = arena_count();
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, camserver::kMallocArenas) << "12 threads allocating side by side";
#endif
}

}  // namespace
