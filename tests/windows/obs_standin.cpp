// A stand-in obs.dll for running the Windows module and test programs under
// wine: the libobs functions the module imports, keeping what it is given so
// that the load check can look at it. Add a function here when the module
// starts importing it (the load check fails with "the specified procedure
// could not be found" until then).

#include <obs-module.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex lock;
std::string log_text;         // every line, "level: text\n"
std::string registered_text;  // every registered source id, one a line

}  // namespace

extern "C" {

EXPORT void blogva(int log_level, const char* format, va_list args) {
    char line[8192];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard guard(lock);
    log_text += std::to_string(log_level) + ": " + line + "\n";
    std::printf("obs log %d: %s\n", log_level, line);
    std::fflush(stdout);
}

EXPORT void blog(int log_level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    blogva(log_level, format, args);
    va_end(args);
}

EXPORT void base_get_log_handler(log_handler_t* handler, void** param) {
    if (handler) *handler = nullptr;
    if (param) *param = nullptr;
}

EXPORT void* bmalloc(size_t size) { return std::malloc(size != 0 ? size : 1); }

EXPORT void bfree(void* ptr) { std::free(ptr); }

EXPORT void obs_register_source_s(const struct obs_source_info* info, size_t size) {
    std::lock_guard guard(lock);
    if (info != nullptr && size >= sizeof info->id && info->id != nullptr) registered_text += std::string(info->id) + "\n";
}

// For the load check: what the module logged and registered so far.
EXPORT const char* standin_log_text() {
    std::lock_guard guard(lock);
    return log_text.c_str();
}

EXPORT const char* standin_registered_sources() {
    std::lock_guard guard(lock);
    return registered_text.c_str();
}

}  // extern "C"
