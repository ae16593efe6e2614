// The renderer is a library of its own, loaded the first time anything of render.h is called:
// libvips brings a hundred libraries, and a command that renders nothing should not wait for the
// dynamic loader to map them all.
//
// Every function the renderer library defines in namespace host gets a stub here under its own
// (mangled) name, listed from the built library, so whatever render.h declares is bound the same
// way without a line written for it. A stub is one jump through a slot; each slot first holds an
// entry that loads the library, binds every slot, and goes on into the real function with the
// caller's registers and stack untouched, as if the caller had called it directly.
#include <dlfcn.h>

#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_error.h"

namespace {

constexpr const char* kLibrary = "libplinthmark_render.so";

const char* const kNames[] = {
#define PLINTHMARK_ON_DEMAND(index, name) #name,
#include "render_symbols.inc"
#undef PLINTHMARK_ON_DEMAND
};
constexpr std::size_t kCount = std::size(kNames);

std::string loadFailure;

// The library by name, as the dynamic loader finds it through the program's run path; failing that,
// in each folder of the program's own search path asked of the loader by name. A sanitizer that
// wraps dlopen makes the first look from its own library, whose run path is not the program's.
void* openLibrary(std::string& why) {
  if (void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL)) return library;
  const char* error = ::dlerror();
  why = error ? error : "not found";
  void* self = ::dlopen(nullptr, RTLD_NOW);
  Dl_serinfo size{};
  if (self == nullptr || ::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return nullptr;
  std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
  auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
  *info = size;
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) != 0 || ::dlinfo(self, RTLD_DI_SERINFO, info) != 0) return nullptr;
  for (unsigned i = 0; i < info->dls_cnt; ++i) {
    const std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + kLibrary;
    if (void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
  }
  return nullptr;
}

// Stands in for every function when the library cannot be loaded. Reached by a jump with the
// caller's return address on top, so the exception unwinds straight into the caller.
[[noreturn]] void renderUnavailable() {
  throw host::HostError("The renderer could not be loaded (" + loadFailure + "); " + kLibrary +
                        " belongs beside the plinthmark program.");
}

}  // namespace

extern "C" {

#define PLINTHMARK_ON_DEMAND(index, name) __attribute__((visibility("hidden"))) void plinthmark_render_lazy_##index();
#include "render_symbols.inc"
#undef PLINTHMARK_ON_DEMAND

__attribute__((visibility("hidden"))) void* plinthmark_render_slots[] = {
#define PLINTHMARK_ON_DEMAND(index, name) reinterpret_cast<void*>(&plinthmark_render_lazy_##index),
#include "render_symbols.inc"
#undef PLINTHMARK_ON_DEMAND
};
static_assert(std::size(plinthmark_render_slots) == kCount);

// Called once per slot at most: loads the library (found as the dynamic loader would have found
// it at start, through the program's run path) and binds every slot.
__attribute__((visibility("hidden"))) void* plinthmark_render_bind_slot(std::size_t index) noexcept {
  static std::once_flag once;
  static bool bound = false;
  std::call_once(once, [] {
    void* library = openLibrary(loadFailure);
    if (library == nullptr) return;
    void* functions[kCount];
    for (std::size_t i = 0; i < kCount; ++i) {
      functions[i] = ::dlsym(library, kNames[i]);
      if (functions[i] == nullptr) {
        loadFailure = "it is not the renderer of this program";
        return;
      }
    }
    for (std::size_t i = 0; i < kCount; ++i)
      __atomic_store_n(&plinthmark_render_slots[i], functions[i], __ATOMIC_RELEASE);
    bound = true;
  });
  if (!bound) return reinterpret_cast<void*>(&renderUnavailable);
  return __atomic_load_n(&plinthmark_render_slots[index], __ATOMIC_ACQUIRE);
}

}  // extern "C"

// x86-64 System V: the arguments are in rdi, rsi, rdx, rcx, r8, r9 and xmm0-7 (al counts the
// vector registers of a variadic call); all of them are kept across the binding.
asm(R"(
  .text
  .p2align 4
  .hidden plinthmark_render_bind
  .type plinthmark_render_bind, @function
plinthmark_render_bind:
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  subq $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq 192(%rsp), %rdi
  call plinthmark_render_bind_slot
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $136, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  addq $8, %rsp
  jmp *%r11
  .size plinthmark_render_bind, .-plinthmark_render_bind
)");

// clang-format off
#define PLINTHMARK_ON_DEMAND(index, name)                           \
  asm(".text\n"                                                     \
      ".p2align 4\n"                                                \
      ".globl " #name "\n"                                          \
      ".type " #name ", @function\n"                                \
      #name ":\n"                                                   \
      "  jmp *plinthmark_render_slots+8*" #index "(%rip)\n"         \
      ".size " #name ", .-" #name "\n"                              \
      ".hidden plinthmark_render_lazy_" #index "\n"                 \
      ".type plinthmark_render_lazy_" #index ", @function\n"        \
      "plinthmark_render_lazy_" #index ":\n"                        \
      "  pushq $" #index "\n"                                       \
      "  jmp plinthmark_render_bind\n"                              \
      ".size plinthmark_render_lazy_" #index ", .-plinthmark_render_lazy_" #index "\n");
// clang-format on
#include "render_symbols.inc"
#undef PLINTHMARK_ON_DEMAND
