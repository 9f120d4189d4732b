#pragma once
// Test view of COM: apartments entered per thread, classes that can be made to
// vanish, and the count of COM objects alive.

#include <guiddef.h>

#include <string_view>

namespace corvantine_platform {

// CoInitializeEx successes on this thread not yet balanced by CoUninitialize.
int com_entries_on_this_thread();

// Threads that ended while still inside COM.
int threads_ended_in_com();

// COM objects of the layer alive now, all of them or those of one kind
// ("IMFMediaType", "IMFSample", "IMFMediaBuffer", "IMFTransform", ...).
long live_com_objects();
long live_com_objects(std::string_view kind);

// Makes CoCreateInstance answer REGDB_E_CLASSNOTREG for the class, as on a
// Windows without it (an N edition), or brings it back.
void set_class_missing(REFCLSID clsid, bool missing);

}  // namespace corvantine_platform
