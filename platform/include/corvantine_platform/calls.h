#pragma once
// Test control over the calls into the platform layer: any call can be told to
// fail, every call is counted, and a thread can log the calls it makes.
//
// A call is named as Windows names it: a function ("CoInitializeEx", "MFStartup",
// "FreeLibrary") or an interface method ("IMFTransform::ProcessOutput",
// "IMFMediaBuffer::Lock", "IMFAttributes::GetGUID").

#include <winerror.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvantine_platform {

// The named call answers `result` without doing its work: after `skip` calls
// that behave normally, the next `times` calls (0: every later call). A success
// code makes a call that hands back an object succeed without one.
void fail_call(std::string_view call, HRESULT result, unsigned skip = 0, unsigned times = 1);

// Forgets every failure set with fail_call.
void clear_call_failures();

// How many times the call was made in this process.
unsigned call_count(std::string_view call);

// Whether this thread is inside a call into the layer, so that a measure can
// count the layer's own allocations apart from its caller's.
bool inside_layer_call();

// Starts logging, on this thread, the names of the calls it makes.
void start_call_log();

// The calls logged on this thread since start_call_log, which stops logging.
std::vector<std::string> take_call_log();

}  // namespace corvantine_platform

// A measuring program that defines this (and exports it) learns of every entry
// (+1) and exit (-1) of a call into the layer on the calling thread, in every
// copy of the layer in the process: a loaded module carries its own.
extern "C" __attribute__((weak, visibility("default"))) void corvantine_platform_layer_call(int change);
