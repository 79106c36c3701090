// See stack_probe.h. Written in assembly so that no compiler-generated frame
// code can mend a wrong stack adjustment by the callee. Empty on x64.
#include "probe/common/stack_probe.h"

#ifdef KESTRUNE_STACK_PROBE
#include <windows.h>

#include <cstdio>

// ESP goes down to a 16-byte boundary at least 16 bytes below the room the
// arguments need, then up by the residue (0 to 12), and the arguments are
// copied there: they never reach the registers saved above them.
asm(R"(
        .intel_syntax noprefix
        .text
        .globl _kestrune_call_measuring_esp
_kestrune_call_measuring_esp:
        push ebp
        mov ebp, esp
        push ebx
        push esi
        push edi
        mov ecx, [ebp+16]
        mov esi, [ebp+12]
        sub esp, ecx
        sub esp, 16
        and esp, -16
        mov eax, [ebp+20]
        and eax, 12
        add esp, eax
        mov edi, esp
        cld
        rep movsb
        mov ebx, esp            /* ESP at the call; EBX is callee-saved */
        call dword ptr [ebp+8]
        mov ecx, [ebp+24]
        mov [ecx], eax
        mov ecx, [ebp+28]
        mov [ecx], ebx
        mov eax, esp
        sub eax, ebx
        lea esp, [ebp-12]
        pop edi
        pop esi
        pop ebx
        pop ebp
        ret
        .att_syntax prefix
)");

namespace {

// The call under way is named before it starts, so that the filter has
// only to print the name.
char fault_lead[32] = "";
char call_under_way[160] = "";
int fault_exit_status = 1;
void (*fault_before_end)() = nullptr;

// Faults elsewhere are left to the default handling.
LONG WINAPI on_unhandled_fault(EXCEPTION_POINTERS* e) {
  if (!call_under_way[0]) return EXCEPTION_CONTINUE_SEARCH;
  std::fflush(stdout);
  std::printf("%s%s: the call faulted (exception 0x%08lx at %p)\n", fault_lead,
              call_under_way,
              static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode),
              e->ExceptionRecord->ExceptionAddress);
  std::fflush(stdout);
  if (fault_before_end) fault_before_end();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(fault_exit_status));
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void report_faults_in_calls(const char* lead, int exit_status, void (*before_end)()) {
  fault_before_end = before_end;
  std::snprintf(fault_lead, sizeof fault_lead, "%s", lead);
  fault_exit_status = exit_status;
  SetUnhandledExceptionFilter(on_unhandled_fault);
}

StackCall call_measuring_esp(const void* fn, const ArgBlock& args, uint32_t esp_residue,
                             const char* what) {
  std::snprintf(call_under_way, sizeof call_under_way, "%s, with ESP = %lu mod 16", what,
                static_cast<unsigned long>(esp_residue));
  StackCall r{};
  r.removed = kestrune_call_measuring_esp(fn, args.data(), args.size(), esp_residue,
                                          &r.eax, &r.esp);
  call_under_way[0] = '\0';
  return r;
}
#endif
