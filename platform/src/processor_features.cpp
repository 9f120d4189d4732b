// IsProcessorFeaturePresent from the CPU's own answer; the compiler's check also
// asks whether the kernel saves the wide registers.

#include <windows.h>

BOOL WINAPI IsProcessorFeaturePresent(DWORD feature) {
    __builtin_cpu_init();
    switch (feature) {
        case PF_XMMI64_INSTRUCTIONS_AVAILABLE:
            return __builtin_cpu_supports("sse2") ? TRUE : FALSE;
        case PF_AVX_INSTRUCTIONS_AVAILABLE:
            return __builtin_cpu_supports("avx") ? TRUE : FALSE;
        case PF_AVX2_INSTRUCTIONS_AVAILABLE:
            return __builtin_cpu_supports("avx2") ? TRUE : FALSE;
        case PF_AVX512F_INSTRUCTIONS_AVAILABLE:
            return __builtin_cpu_supports("avx512f") ? TRUE : FALSE;
        default:
            return FALSE;
    }
}
