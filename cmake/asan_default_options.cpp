// AddressSanitizer's defaults for every program of a build instrumented with it (linked in by
// cmake/Plinthmark.cmake). ASAN_OPTIONS from the environment still apply on top of them.
//
// intercept_tls_get_addr=0: the runtime of GCC 12 (clang 14's too) guesses the extent of a dynamic
// TLS block from the 16 bytes before it whenever the block starts 16 bytes past a page, as the C
// library laid such blocks out up to 2.24. Later ones take the block from malloc, so those 16 bytes
// are the sanitizer's own chunk header, and at exit the leak checker walks a "block" made of a
// thread id and a size and dies ("Tracer caught signal 11"). Programs meet it through the libraries
// that come with dlopen, libjpeg's 8-byte block under the renderer among them: only those get
// dynamic TLS. Without the interception the leak checker still reaches each block as the heap chunk
// the thread's vector of blocks points to, so a leak anywhere is still reported and what such a
// block holds is not taken for one.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
