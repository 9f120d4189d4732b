#pragma once
// IPv6 addresses and the TCP options of the IP helper definitions.

#include <winsock2.h>

typedef struct in6_addr {
    union {
        u_char Byte[16];
        USHORT Word[8];
    } u;
} IN6_ADDR, *PIN6_ADDR;

typedef struct sockaddr_in6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    ULONG sin6_scope_id;
} SOCKADDR_IN6, *PSOCKADDR_IN6;

// TCP options beyond TCP_NODELAY; times are in seconds.
#define TCP_KEEPALIVE 3
#define TCP_MAXRT 5
#define TCP_KEEPCNT 16
#define TCP_KEEPIDLE TCP_KEEPALIVE
#define TCP_KEEPINTVL 17
