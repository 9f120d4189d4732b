#pragma once
// A function of the layer as the FARPROC that GetProcAddress hands out for it.

#include <libloaderapi.h>

namespace corvantine_platform {

template <class F>
FARPROC address_of(F* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace corvantine_platform
