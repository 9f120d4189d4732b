#pragma once
// IUnknown, __uuidof and IID_PPV_ARGS.

#include "guiddef.h"
#include "windows.h"

namespace corvantine_platform {
template <class T>
struct uuid_of;
}

// Declares the identifier of an interface so that __uuidof finds it.
#define CORVANTINE_UUID(type, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)        \
    template <>                                                               \
    struct corvantine_platform::uuid_of<type> {                               \
        static constexpr GUID value = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}; \
    }

#define __uuidof(x) (::corvantine_platform::uuid_of<__typeof__(x)>::value)
#define IID_PPV_ARGS(pp) __uuidof(**(pp)), reinterpret_cast<void**>(pp)

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
CORVANTINE_UUID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
inline constexpr GUID IID_IUnknown = corvantine_platform::uuid_of<IUnknown>::value;
