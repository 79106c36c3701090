// Calls a function through a hand-written trampoline, with ESP at a chosen
// residue modulo 16, and reports how many bytes of arguments the callee
// removed from the stack. A compiler-generated call would hide a wrong
// convention by restoring ESP from EBP afterwards, and would keep the stack
// aligned as GCC's own callers do; a 32-bit caller built by MSVC (most
// terminals) promises only 4-byte alignment, so every residue occurs.
//
// 32-bit x86 only, where the callee's convention decides who removes the
// arguments. x64 Windows has one convention, in which the caller always
// does: there is nothing to measure, and KESTRUNE_STACK_PROBE stays undefined.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(__i386__)
#define KESTRUNE_STACK_PROBE 1

// ESP modulo 16 at the call instruction: 0 is what GCC's callers keep.
inline constexpr uint32_t ESP_RESIDUES[] = {0, 4, 8, 12};

// esp_residue is taken modulo 16 and rounded down to a multiple of 4.
extern "C" uint32_t __cdecl kestrune_call_measuring_esp(const void* fn,
                                                        const void* args,
                                                        uint32_t arg_bytes,
                                                        uint32_t esp_residue,
                                                        uint32_t* eax_out,
                                                        uint32_t* esp_out);

// Lays out arguments as a stdcall caller pushes them: in order, each on a
// 4-byte boundary (a double takes 8 bytes, an int32 or pointer 4).
class ArgBlock {
 public:
  template <class T>
  ArgBlock& add(T value) {
    static_assert(sizeof(T) % 4 == 0);
    __builtin_memcpy(bytes_ + size_, &value, sizeof(T));
    size_ += sizeof(T);
    return *this;
  }
  const void* data() const { return bytes_; }
  uint32_t size() const { return size_; }

 private:
  alignas(8) unsigned char bytes_[128] = {};
  uint32_t size_ = 0;
};

struct StackCall {
  uint32_t removed;  // bytes the callee popped
  uint32_t eax;      // its 32-bit result
  uint32_t esp;      // ESP at the call instruction
};

// A fault in a callee (a misaligned SSE access to the stack is one, raised by
// the CPU itself) ends the process with one line on stdout naming the call
// under way, after `lead`, and with `exit_status`, instead of a debugger's
// crash report.
// `before_end`, when given, runs before the process ends (output still on
// its way to the console).
void report_faults_in_calls(const char* lead, int exit_status, void (*before_end)() = nullptr);

// `what` names the call in that line.
StackCall call_measuring_esp(const void* fn, const ArgBlock& args,
                             uint32_t esp_residue = 0, const char* what = "a call");

#endif  // __i386__
