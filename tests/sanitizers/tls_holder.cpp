// A library whose thread-local data the C library places in a block of its own per thread when
// the library comes with dlopen, as libjpeg's does under the renderer.
namespace {
thread_local void* held = nullptr;
}

extern "C" __attribute__((visibility("default"))) void** plinthmark_test_held() { return &held; }
