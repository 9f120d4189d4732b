#pragma once
// An entry point of a loaded library, reached as a Windows program reaches it.

#include <windows.h>

namespace corvantine::test {

template <class F>
F entry(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace corvantine::test
