#pragma once
// The entry check of every call into the layer: counts it, logs it when the
// thread asked, and answers a failure that a test set for it.

#include <winerror.h>

#include <optional>
#include <string_view>

namespace corvantine_platform {

// The result the call must answer at once, or nothing to go on normally.
// Calls the layer makes into itself (inside a LayerScope) are not checked.
std::optional<HRESULT> enter_call(std::string_view call);

// Marks the layer's own calls to its public interfaces, which tests do not see.
class LayerScope {
public:
    LayerScope();
    ~LayerScope();
    LayerScope(const LayerScope&) = delete;
    LayerScope& operator=(const LayerScope&) = delete;
};

}  // namespace corvantine_platform

// Returns the failure a test set for the call, if any.
#define CORVANTINE_ENTER(call)                                                  \
    do {                                                                        \
        if (const auto fault_ = ::corvantine_platform::enter_call(call)) return *fault_; \
    } while (0)
