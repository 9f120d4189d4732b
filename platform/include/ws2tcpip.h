#pragma once
// Name resolution and address text of Windows Sockets 2.

#include <winsock2.h>
#include <ws2ipdef.h>

// socklen_t is the C library's here (unsigned); the system passes int lengths.

typedef struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    struct sockaddr* ai_addr;
    struct addrinfo* ai_next;
} ADDRINFOA, *PADDRINFOA;

#define AI_PASSIVE 0x00000001
#define AI_CANONNAME 0x00000002
#define AI_NUMERICHOST 0x00000004
#define AI_NUMERICSERV 0x00000008

#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65

// Returns 0 or a Windows Sockets code.
INT WSAAPI getaddrinfo(LPCSTR node, LPCSTR service, const ADDRINFOA* hints, PADDRINFOA* result);
void WSAAPI freeaddrinfo(PADDRINFOA info);

INT WSAAPI inet_pton(INT family, LPCSTR text, PVOID address);
LPCSTR WSAAPI inet_ntop(INT family, const void* address, LPSTR text, size_t size);
