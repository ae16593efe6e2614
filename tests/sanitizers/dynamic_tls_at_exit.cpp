// Loads LIBRARY with dlopen, has its 8-byte thread-local block start 16 bytes past a page (the one
// layout the sanitizer's runtime misreads as the C library's old block header), keeps a heap block
// reachable only from there, prints where the thread-local block starts within its page, and exits.
// With "leak", it also loses a block of 77 bytes of its own, which the leak checker must report.
//   dynamic_tls_at_exit LIBRARY [leak]
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uintptr_t kPage = 4096;
// The allocator hands out 8-byte blocks one after another, 32 bytes apart with its 16-byte header.
constexpr std::uintptr_t kStride = 32;
constexpr std::uintptr_t kMisreadOffset = 16;
constexpr int kMaxSteps = 2 * kPage / kStride;

void* steps[kMaxSteps];  // kept, so that none is a leak

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  auto held = reinterpret_cast<void** (*)()>(::dlsym(library, "plinthmark_test_held"));
  if (held == nullptr) return 2;
  // Step through 8-byte blocks until the next one starts 16 bytes past a page: the C library takes
  // the thread-local block from malloc on first use, below.
  for (int i = 0; i < kMaxSteps; ++i) {
    steps[i] = std::malloc(8);
    if ((reinterpret_cast<std::uintptr_t>(steps[i]) + kStride) % kPage == kMisreadOffset) break;
  }
  void** slot = held();
  *slot = std::malloc(100);
  std::printf("%zu\n", static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(slot) % kPage));
  // A leak report ends the program without flushing.
  std::fflush(stdout);
  if (argc > 2 && std::strcmp(argv[2], "leak") == 0) {
    void* lost = std::malloc(77);
    std::memset(lost, 1, 77);
    lost = nullptr;
  }
  return 0;
}
