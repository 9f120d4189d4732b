#pragma once
// The COM classes the layer provides, and mfplat.dll's entry points.

#include <libloaderapi.h>
#include <mftransform.h>

#include <string>
#include <utility>
#include <vector>

namespace corvantine_platform {

// A new AAC decoder transform with one reference, or nullptr.
IMFTransform* create_aac_decoder_transform();

// A new AAC encoder transform with one reference, or nullptr.
IMFTransform* create_aac_encoder_transform();

// The exported functions of mfplat.dll, by name.
std::vector<std::pair<std::string, FARPROC>> mfplat_exports();
// Those of them that serve video: hardware transforms and Direct3D surfaces.
std::vector<std::pair<std::string, FARPROC>> video_mfplat_exports();

// Whether the library is loaded now; calling into an unloaded one is fatal.
bool library_loaded(const wchar_t* library);
void require_loaded(const wchar_t* library, const char* call);

}  // namespace corvantine_platform
