// COM apartments, object creation, task memory and the live-object counts.

#include <combaseapi.h>
#include <wmcodecdsp.h>

#include <corvantine_platform/com.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "calls.h"
#include "com/classes.h"
#include "com/com_object.h"

namespace corvantine_platform {

namespace {

std::atomic<int> multithreaded_threads{0};
std::atomic<int> ended_in_com{0};

// A thread's entries into COM; a thread that ends inside COM is counted.
struct Apartment {
    int entries = 0;
    bool multithreaded = false;
    ~Apartment() {
        if (entries > 0) {
            ended_in_com.fetch_add(1);
            if (multithreaded) multithreaded_threads.fetch_sub(1);
        }
    }
};
thread_local Apartment apartment;

struct ObjectCounts {
    std::mutex lock;
    std::map<std::string, long, std::less<>> by_kind;
    std::atomic<long> total{0};
};

ObjectCounts& object_counts() {
    static ObjectCounts counts;
    return counts;
}

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

std::mutex missing_lock;
std::set<GUID, GuidLess>& missing_classes() {
    static std::set<GUID, GuidLess> missing;
    return missing;
}

bool class_missing(REFCLSID clsid) {
    std::lock_guard<std::mutex> hold(missing_lock);
    return missing_classes().count(clsid) > 0;
}

}  // namespace

void count_object(const char* kind, int delta) {
    ObjectCounts& counts = object_counts();
    counts.total.fetch_add(delta);
    std::lock_guard<std::mutex> hold(counts.lock);
    auto it = counts.by_kind.find(std::string_view(kind));
    if (it == counts.by_kind.end()) it = counts.by_kind.emplace(kind, 0).first;
    it->second += delta;
}

int com_entries_on_this_thread() { return apartment.entries; }

int threads_ended_in_com() { return ended_in_com.load(); }

long live_com_objects() { return object_counts().total.load(); }

long live_com_objects(std::string_view kind) {
    ObjectCounts& counts = object_counts();
    std::lock_guard<std::mutex> hold(counts.lock);
    const auto it = counts.by_kind.find(kind);
    return it == counts.by_kind.end() ? 0 : it->second;
}

void set_class_missing(REFCLSID clsid, bool missing) {
    std::lock_guard<std::mutex> hold(missing_lock);
    if (missing) {
        missing_classes().insert(clsid);
    } else {
        missing_classes().erase(clsid);
    }
}

}  // namespace corvantine_platform

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD co_init) {
    using namespace corvantine_platform;
    CORVANTINE_ENTER("CoInitializeEx");
    if (reserved != nullptr) return E_INVALIDARG;
    const bool multithreaded = (co_init & COINIT_APARTMENTTHREADED) == 0;
    if (apartment.entries > 0) {
        if (apartment.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
        ++apartment.entries;
        return S_FALSE;
    }
    apartment.entries = 1;
    apartment.multithreaded = multithreaded;
    if (multithreaded) multithreaded_threads.fetch_add(1);
    return S_OK;
}

void WINAPI CoUninitialize() {
    using namespace corvantine_platform;
    std::ignore = enter_call("CoUninitialize");
    if (apartment.entries == 0) return;
    if (--apartment.entries == 0 && apartment.multithreaded) multithreaded_threads.fetch_sub(1);
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD cls_context, REFIID riid, LPVOID* object) {
    using namespace corvantine_platform;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    CORVANTINE_ENTER("CoCreateInstance");
    // A thread outside COM still reaches the multithreaded apartment while
    // another thread of the process keeps it alive.
    if (apartment.entries == 0 && multithreaded_threads.load() == 0) return CO_E_NOTINITIALIZED;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if ((cls_context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    if (class_missing(clsid)) return REGDB_E_CLASSNOTREG;
    IUnknown* made = nullptr;
    if (clsid == CLSID_CMSAACDecMFT) {
        made = create_aac_decoder_transform();
    } else if (clsid == CLSID_AACMFTEncoder) {
        made = create_aac_encoder_transform();
    } else {
        return REGDB_E_CLASSNOTREG;
    }
    if (made == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }

void WINAPI CoTaskMemFree(LPVOID memory) { std::free(memory); }

HRESULT WINAPI PropVariantClear(PROPVARIANT* value) {
    if (value == nullptr) return S_OK;
    switch (value->vt) {
        case VT_CLSID:
            CoTaskMemFree(value->puuid);
            break;
        case VT_LPWSTR:
            CoTaskMemFree(value->pwszVal);
            break;
        case VT_UNKNOWN:
            if (value->punkVal) value->punkVal->Release();
            break;
        case VT_VECTOR | VT_UI1:
            CoTaskMemFree(value->caub.pElems);
            break;
        default:
            break;
    }
    PropVariantInit(value);
    return S_OK;
}
