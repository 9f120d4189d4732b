#pragma once
// Media Foundation loaded at run time: the module does not import mfplat.dll,
// so a Windows without Media Foundation still loads it and only the users of
// Media Foundation fail.

#include <windows.h>

#include <mfapi.h>

#include <string>

#include "common/result.h"
#include "plugin/media_loader/windows_error.h"

namespace corvantine::plugin {

// The entry points the users call directly and the library's handle. It
// exists only after MFStartup succeeded; its owner owes one MFShutdown, one
// FreeLibrary and (since every user entered COM first) one CoUninitialize.
struct MfPlat {
    decltype(&MFShutdown) shutdown;
    decltype(&MFCreateMediaType) create_media_type;
    decltype(&MFCreateSample) create_sample;
    decltype(&MFCreateMemoryBuffer) create_memory_buffer;
    HMODULE module;
};

// Loads mfplat.dll from the system folder, resolves its entry points and starts
// Media Foundation (lite: no sockets).
Result<MfPlat, std::string> load_media_foundation();

// Enters COM on this thread (multithreaded) and loads Media Foundation; on a
// failure after entering, COM is left again.
Result<MfPlat, std::string> start_media_foundation_on_thread();

// MFShutdown, FreeLibrary (its failure ignored) and CoUninitialize, in that
// order: the last steps of every user's drop, on the thread that started.
void shut_down_media_foundation(const MfPlat& plat);

// An entry point that the caller looks up by name.
Result<FARPROC, std::string> resolve_mfplat_export(const MfPlat& plat, const char* name);

std::string media_foundation_start_error(const WindowsError& error);

// Casts a resolved entry point to its declared type.
template <class F>
F entry_point_as(FARPROC address) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(address));
}

// Media Foundation started on the thread that made it, shut down when dropped.
class MfStartupGuard {
public:
    static Result<MfStartupGuard, std::string> start();
    explicit MfStartupGuard(MfPlat plat) : plat_(plat), owns_(true) {}
    MfStartupGuard(MfStartupGuard&& other) noexcept : plat_(other.plat_), owns_(std::exchange(other.owns_, false)) {}
    MfStartupGuard& operator=(MfStartupGuard&&) = delete;
    MfStartupGuard(const MfStartupGuard&) = delete;
    ~MfStartupGuard() {
        if (owns_) shut_down_media_foundation(plat_);
    }
    const MfPlat& plat() const { return plat_; }

private:
    MfPlat plat_;
    bool owns_;
};

}  // namespace corvantine::plugin
