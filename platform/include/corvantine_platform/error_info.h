#pragma once
// Test access to COM error objects.

#include <oleauto.h>

#include <string>

namespace corvantine_platform {

// A new error object with this description, for SetErrorInfo; one reference.
IErrorInfo* make_error_info(const std::wstring& description);

}  // namespace corvantine_platform
