#pragma once
// The DNS client API's record lists and its DNS-SD functions (dnsapi), for Linux.
// Every text is UTF-16 on Windows; here a wide string as everywhere in the layer.

#include "windows.h"

typedef LONG DNS_STATUS;
typedef DNS_STATUS* PDNS_STATUS;
// An IPv4 address as it lies in memory: the first octet in the first byte.
typedef DWORD IP4_ADDRESS;
typedef IP4_ADDRESS* PIP4_ADDRESS;

typedef union {
    DWORD IP6Dword[4];
    WORD IP6Word[8];
    BYTE IP6Byte[16];
} IP6_ADDRESS, *PIP6_ADDRESS;

// A start call that took the request; its answer comes through the callback.
#define DNS_REQUEST_PENDING 9506

#define DNS_QUERY_REQUEST_VERSION1 0x1
#define DNS_QUERY_REQUEST_VERSION2 0x2

// Record types.
#define DNS_TYPE_A 0x0001
#define DNS_TYPE_PTR 0x000c
#define DNS_TYPE_TEXT 0x0010
#define DNS_TYPE_AAAA 0x001c
#define DNS_TYPE_SRV 0x0021

typedef struct {
    IP4_ADDRESS IpAddress;
} DNS_A_DATA, *PDNS_A_DATA;

typedef struct {
    PWSTR pNameHost;
} DNS_PTR_DATAW, *PDNS_PTR_DATAW;

typedef struct {
    DWORD dwStringCount;
    PWSTR pStringArray[1];
} DNS_TXT_DATAW, *PDNS_TXT_DATAW;

typedef struct {
    IP6_ADDRESS Ip6Address;
} DNS_AAAA_DATA, *PDNS_AAAA_DATA;

typedef struct {
    PWSTR pNameTarget;
    WORD wPriority;
    WORD wWeight;
    WORD wPort;
    WORD Pad;
} DNS_SRV_DATAW, *PDNS_SRV_DATAW;

typedef struct _DnsRecordFlags {
    DWORD Section : 2;
    DWORD Delete : 1;
    DWORD CharSet : 2;
    DWORD Unused : 3;
    DWORD Reserved : 24;
} DNS_RECORD_FLAGS;

typedef struct _DnsRecordW {
    struct _DnsRecordW* pNext;
    PWSTR pName;
    WORD wType;
    WORD wDataLength;
    union {
        DWORD DW;
        DNS_RECORD_FLAGS S;
    } Flags;
    DWORD dwTtl;
    DWORD dwReserved;
    union {
        DNS_A_DATA A;
        DNS_PTR_DATAW PTR, Ptr, NS, Ns, CNAME, Cname;
        DNS_TXT_DATAW TXT, Txt;
        DNS_AAAA_DATA AAAA;
        DNS_SRV_DATAW SRV, Srv;
        BYTE* pDataPtr;
    } Data;
} DNS_RECORDW, *PDNS_RECORDW;

// The wide form, as in a UNICODE build.
typedef DNS_RECORDW DNS_RECORD;
typedef PDNS_RECORDW PDNS_RECORD;

typedef enum {
    DnsFreeFlat = 0,
    DnsFreeRecordList,
    DnsFreeParsedMessageFields
} DNS_FREE_TYPE;

void WINAPI DnsFree(PVOID pData, DNS_FREE_TYPE FreeType);

typedef struct _DNS_QUERY_RESULT {
    ULONG Version;
    DNS_STATUS QueryStatus;
    ULONGLONG QueryOptions;
    PDNS_RECORD pQueryRecords;
    PVOID Reserved;
} DNS_QUERY_RESULT, *PDNS_QUERY_RESULT;

typedef void WINAPI DNS_QUERY_COMPLETION_ROUTINE(PVOID pQueryContext, PDNS_QUERY_RESULT pQueryResults);
typedef DNS_QUERY_COMPLETION_ROUTINE* PDNS_QUERY_COMPLETION_ROUTINE;

// DNS-SD.

typedef struct _DNS_SERVICE_INSTANCE {
    LPWSTR pszInstanceName;
    LPWSTR pszHostName;
    IP4_ADDRESS* ip4Address;
    IP6_ADDRESS* ip6Address;
    WORD wPort;
    WORD wPriority;
    WORD wWeight;
    DWORD dwPropertyCount;
    PWSTR* keys;
    PWSTR* values;
    DWORD dwInterfaceIndex;
} DNS_SERVICE_INSTANCE, *PDNS_SERVICE_INSTANCE;

PDNS_SERVICE_INSTANCE WINAPI DnsServiceConstructInstance(PCWSTR pServiceName, PCWSTR pHostName,
                                                         PIP4_ADDRESS pIp4, PIP6_ADDRESS pIp6,
                                                         WORD wPort, WORD wPriority, WORD wWeight,
                                                         DWORD dwPropertiesCount, PCWSTR* keys,
                                                         PCWSTR* values);
PDNS_SERVICE_INSTANCE WINAPI DnsServiceCopyInstance(PDNS_SERVICE_INSTANCE pOrig);
void WINAPI DnsServiceFreeInstance(PDNS_SERVICE_INSTANCE pInstance);

// Filled in by a start call; names the request to its cancel call.
typedef struct _DNS_SERVICE_CANCEL {
    PVOID reserved;
} DNS_SERVICE_CANCEL, *PDNS_SERVICE_CANCEL;

typedef void WINAPI DNS_SERVICE_BROWSE_CALLBACK(DWORD Status, PVOID pQueryContext, PDNS_RECORD pDnsRecord);
typedef DNS_SERVICE_BROWSE_CALLBACK* PDNS_SERVICE_BROWSE_CALLBACK;

typedef struct _DNS_SERVICE_BROWSE_REQUEST {
    ULONG Version;
    ULONG InterfaceIndex;
    PCWSTR QueryName;
    union {
        PDNS_SERVICE_BROWSE_CALLBACK pBrowseCallback;
        DNS_QUERY_COMPLETION_ROUTINE* pBrowseCallbackV2;
    };
    PVOID pQueryContext;
} DNS_SERVICE_BROWSE_REQUEST, *PDNS_SERVICE_BROWSE_REQUEST;

DNS_STATUS WINAPI DnsServiceBrowse(PDNS_SERVICE_BROWSE_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel);
DNS_STATUS WINAPI DnsServiceBrowseCancel(PDNS_SERVICE_CANCEL pCancelHandle);

typedef void WINAPI DNS_SERVICE_RESOLVE_COMPLETE(DWORD Status, PVOID pQueryContext,
                                                 PDNS_SERVICE_INSTANCE pInstance);
typedef DNS_SERVICE_RESOLVE_COMPLETE* PDNS_SERVICE_RESOLVE_COMPLETE;

typedef struct _DNS_SERVICE_RESOLVE_REQUEST {
    ULONG Version;
    ULONG InterfaceIndex;
    PWSTR QueryName;
    PDNS_SERVICE_RESOLVE_COMPLETE pResolveCompletionCallback;
    PVOID pQueryContext;
} DNS_SERVICE_RESOLVE_REQUEST, *PDNS_SERVICE_RESOLVE_REQUEST;

DNS_STATUS WINAPI DnsServiceResolve(PDNS_SERVICE_RESOLVE_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel);
DNS_STATUS WINAPI DnsServiceResolveCancel(PDNS_SERVICE_CANCEL pCancelHandle);

typedef void WINAPI DNS_SERVICE_REGISTER_COMPLETE(DWORD Status, PVOID pQueryContext,
                                                  PDNS_SERVICE_INSTANCE pInstance);
typedef DNS_SERVICE_REGISTER_COMPLETE* PDNS_SERVICE_REGISTER_COMPLETE;

typedef struct _DNS_SERVICE_REGISTER_REQUEST {
    ULONG Version;
    ULONG InterfaceIndex;
    PDNS_SERVICE_INSTANCE pServiceInstance;
    PDNS_SERVICE_REGISTER_COMPLETE pRegisterCompletionCallback;
    PVOID pQueryContext;
    HANDLE hCredentials;
    BOOL unicastEnabled;
} DNS_SERVICE_REGISTER_REQUEST, *PDNS_SERVICE_REGISTER_REQUEST;

DWORD WINAPI DnsServiceRegister(PDNS_SERVICE_REGISTER_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel);
DWORD WINAPI DnsServiceDeRegister(PDNS_SERVICE_REGISTER_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel);
DWORD WINAPI DnsServiceRegisterCancel(PDNS_SERVICE_CANCEL pCancelHandle);
