#pragma once
// libobs functions of the 32.0 interface that the libobs 29 headers lack, with
// their 32.0 declarations.

// Windows' headers before libobs's, as mingw-w64 needs.
#include <windows.h>

#include <obs.h>

extern "C" {
EXPORT const char* obs_source_get_uuid(const obs_source_t* source);
EXPORT void obs_add_main_rendered_callback(void (*rendered)(void* param), void* param);
EXPORT void obs_remove_main_rendered_callback(void (*rendered)(void* param), void* param);
}
