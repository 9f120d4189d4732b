#pragma once
// The thread's COM error object and the BSTR strings it hands out.

#include "oaidl.h"
#include "windows.h"

BSTR WINAPI SysAllocString(const OLECHAR* text);
BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length);
void WINAPI SysFreeString(BSTR text);
UINT WINAPI SysStringLen(BSTR text);

void WINAPI VariantInit(VARIANT* value);
HRESULT WINAPI VariantClear(VARIANT* value);

// Replaces the thread's error object (null clears it).
HRESULT WINAPI SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Hands the thread's error object to the caller and clears it; S_FALSE when there is none.
HRESULT WINAPI GetErrorInfo(ULONG reserved, IErrorInfo** info);
