// Windows Sockets over real loopback connections keep Windows' contract:
// codes, option units, time-outs, polling and duplicated handles.

#include <corvantine_platform/sockets.h>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/sdk_gaps.h"
#include "common/windows_error.h"

namespace {

using Clock = std::chrono::steady_clock;

// Tests the platform's Windows Sockets layer over real loopback TCP connections against Windows'
// behaviour. The fixture starts Winsock 2.2 before each test and cleans it up afterwards. listener
// binds an ephemeral loopback port and reads back its number; pair connects to that port, accepts
// the connection and closes the listener. set_ms and get_dword write and read four-byte options.
// The tests cover startup counting, per-thread error codes, shutdown, time-outs, non-blocking
// calls, WSAPoll, the optional delay on refused connects, TCP option mapping, duplicated handles,
// name resolution and error texts, and each test closes the sockets it opened.
class Winsock : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    // A listener on 127.0.0.1 with an ephemeral port.
    static SOCKET listener(sockaddr_in& address) {
        // A failed socket is only recorded, so the EXPECTs that follow still run and report.
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, INVALID_SOCKET);
        address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks the system for an ephemeral port. getsockname then writes the assigned port
        // back into address, so the caller can connect to it.
        address.sin_port = 0;
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(s, 4), 0);
        int length = sizeof address;
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
        EXPECT_EQ(address.sin_family, AF_INET);
        return s;
    }

    // A connected pair over loopback: [0] dialed, [1] accepted.
    void pair(SOCKET (&ends)[2]) {
        sockaddr_in address;
        const SOCKET server = listener(address);
        ends[0] = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // A blocking connect returns only after the handshake, so the connection is already queued
        // when accept runs.
        ASSERT_EQ(connect(ends[0], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockaddr_in peer{};
        int length = sizeof peer;
        ends[1] = accept(server, reinterpret_cast<sockaddr*>(&peer), &length);
        ASSERT_NE(ends[1], INVALID_SOCKET);
        EXPECT_EQ(peer.sin_family, AF_INET);
        EXPECT_EQ(ntohl(peer.sin_addr.s_addr), static_cast<u_long>(INADDR_LOOPBACK));
        // Closing the listener leaves both connected ends open.
        closesocket(server);
    }

    static void set_ms(SOCKET s, int name, DWORD ms) {
        // Time-outs are passed as a DWORD of milliseconds. The ASSERT only ends this helper, so
        // the calling test keeps running after a failure.
        ASSERT_EQ(setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
    }

    static DWORD get_dword(SOCKET s, int level, int name) {
        // Starts from a filler value so that a getsockopt that writes nothing shows up as a wrong
        // value. The length must also come back as 4.
        DWORD value = 0xdeadbeef;
        int length = sizeof value;
        EXPECT_EQ(getsockopt(s, level, name, reinterpret_cast<char*>(&value), &length), 0);
        EXPECT_EQ(length, 4);
        return value;
    }
};

// Uses a plain TEST so that no startup exists beforehand. Startup succeeds for 2.2 and for 3.0 but
// fails for 0.9 and for a null WSADATA. Only the two successes count: exactly two cleanups succeed
// and the third fails.
TEST(WinsockStartup, CallsNeedAStartupAndCleanupsAreCounted) {
    WSADATA data;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(s, INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0) << "a newer version gets the highest there is";
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);

    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(closesocket(s), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR) << "two startups, two cleanups";
}

TEST_F(Winsock, DataCrossesAndTheLastErrorIsTheThreadsOwn) {
    SOCKET ends[2];
    pair(ends);
    ASSERT_EQ(send(ends[0], "hello", 5, 0), 5);
    char buffer[16] = {};
    // MSG_PEEK leaves the bytes queued, so the full read that follows still gets all 5.
    ASSERT_EQ(recv(ends[1], buffer, 2, MSG_PEEK), 2);
    ASSERT_EQ(recv(ends[1], buffer, sizeof buffer, 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    WSASetLastError(WSAEINVAL);
    // The other thread sets its own error value, and the main thread's value stays WSAEINVAL.
    std::thread([] { WSASetLastError(WSAECONNRESET); }).join();
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEINVAL)) << "the same slot, as on Windows";

    EXPECT_EQ(closesocket(ends[0]), 0);
    EXPECT_EQ(recv(ends[1], buffer, sizeof buffer, 0), 0) << "a graceful close reads as the end";
    EXPECT_EQ(closesocket(ends[1]), 0);
    // A handle that is already closed is no longer a socket, so the second close fails with
    // WSAENOTSOCK.
    EXPECT_EQ(closesocket(ends[1]), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(send(INVALID_SOCKET, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, SendingIntoAClosedConnectionFailsWithoutASignal) {
    SOCKET ends[2];
    pair(ends);
    // SO_LINGER is not needed: the peer resets on data it will never read.
    closesocket(ends[1]);
    const std::string block(65536, 'x');
    int result = 0;
    // Up to 100 blocks of 64 KiB with 5 ms pauses, because the first sends can succeed into
    // buffers before the peer's reset arrives.
    for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
        result = send(ends[0], block.data(), static_cast<int>(block.size()), 0);
        if (result == SOCKET_ERROR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(result, SOCKET_ERROR) << "the process is still here: no SIGPIPE";
    const int code = WSAGetLastError();
    EXPECT_TRUE(code == WSAECONNRESET || code == WSAECONNABORTED) << code;
    closesocket(ends[0]);

    pair(ends);
    // Once this end has shut down sending, send fails with WSAESHUTDOWN. A how value of 7 is
    // outside SD_RECEIVE, SD_SEND and SD_BOTH and gets WSAEINVAL.
    ASSERT_EQ(shutdown(ends[0], SD_SEND), 0);
    EXPECT_EQ(send(ends[0], "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
    EXPECT_EQ(shutdown(ends[0], 7), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(ends[0]);
    closesocket(ends[1]);
}

TEST_F(Winsock, ReceivingAfterOurOwnShutdownIsRefusedUnlikeThePeersEnd) {
    struct Case {
        int how;
        bool refused;
    };
    // Windows disallows receives once they were shut down here; the peer's end
    // still reads as a zero.
    const Case cases[] = {{SD_RECEIVE, true}, {SD_BOTH, true}, {SD_SEND, false}};
    for (const Case& c : cases) {
        SOCKET ends[2];
        pair(ends);
        ASSERT_EQ(shutdown(ends[1], c.how), 0);
        // In the SD_SEND case the peer also shuts down its sending, so the receive sees the end of
        // the stream instead of blocking forever.
        if (!c.refused) {
            ASSERT_EQ(shutdown(ends[0], SD_SEND), 0);
        }
        char byte;
        if (c.refused) {
            EXPECT_EQ(recv(ends[1], &byte, 1, 0), SOCKET_ERROR) << c.how;
            EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN) << c.how;
        } else {
            EXPECT_EQ(recv(ends[1], &byte, 1, 0), 0) << c.how;
        }
        closesocket(ends[0]);
        closesocket(ends[1]);
    }
}

TEST_F(Winsock, ReadTimeOutsAreMillisecondsAndZeroMeansNone) {
    SOCKET ends[2];
    pair(ends);
    set_ms(ends[1], SO_RCVTIMEO, 80);
    EXPECT_EQ(get_dword(ends[1], SOL_SOCKET, SO_RCVTIMEO), 80u);
    char byte;
    const auto start = Clock::now();
    EXPECT_EQ(recv(ends[1], &byte, 1, 0), SOCKET_ERROR);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT) << "a blocking read that ran out of time";
    // An 80 ms time-out must wait at least 75 ms and must end well before 2 seconds.
    EXPECT_GE(waited, std::chrono::milliseconds(75));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));

    set_ms(ends[1], SO_RCVTIMEO, 0);
    EXPECT_EQ(get_dword(ends[1], SOL_SOCKET, SO_RCVTIMEO), 0u);
    // With no time-out the receive must still be waiting when this byte is sent 150 ms later.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        send(ends[0], "z", 1, 0);
    });
    EXPECT_EQ(recv(ends[1], &byte, 1, 0), 1) << "no time-out: waits for the byte";
    late.join();

    set_ms(ends[0], SO_SNDTIMEO, 1500);
    EXPECT_EQ(get_dword(ends[0], SOL_SOCKET, SO_SNDTIMEO), 1500u);
    DWORD short_value = 5;
    // A length of 2 is shorter than the DWORD the option needs, so the call fails with WSAEFAULT.
    // The next call uses an unknown option name and gets WSAENOPROTOOPT.
    EXPECT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&short_value), 2),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(setsockopt(ends[0], SOL_SOCKET, 0x7777, reinterpret_cast<const char*>(&short_value), 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    closesocket(ends[0]);
    closesocket(ends[1]);
}

TEST_F(Winsock, NonBlockingReadWouldBlock) {
    SOCKET ends[2];
    pair(ends);
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(ends[1], FIONBIO, &on), 0);
    // A time-out far beyond any slow machine's delay tells "at once" from "waited".
    set_ms(ends[1], SO_RCVTIMEO, 20000);
    char byte;
    const auto start = Clock::now();
    EXPECT_EQ(recv(ends[1], &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    // The non-blocking mode decides first: the 20 s time-out is never waited on.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "at once, whatever the time-out";
    ASSERT_EQ(send(ends[0], "ab", 2, 0), 2);
    u_long pending = 0;
    // Loopback delivery takes time, so FIONREAD is read again for up to 10 seconds until both
    // bytes are pending.
    for (const auto until = Clock::now() + std::chrono::seconds(10); pending < 2 && Clock::now() < until;) {
        ASSERT_EQ(ioctlsocket(ends[1], FIONREAD, &pending), 0);
        if (pending < 2) std::this_thread::yield();
    }
    EXPECT_EQ(pending, 2u);
    closesocket(ends[0]);
    closesocket(ends[1]);
}

TEST_F(Winsock, PollReportsDataTheEndAndRefusesUnsupportedFlags) {
    SOCKET ends[2];
    pair(ends);
    WSAPOLLFD entry{ends[1], POLLRDNORM, 0};
    const auto start = Clock::now();
    // With no data, a 60 ms poll returns 0 after at least 55 ms and sets no events.
    EXPECT_EQ(WSAPoll(&entry, 1, 60), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(55));
    EXPECT_EQ(entry.revents, 0);
    EXPECT_EQ(WSAPoll(&entry, 1, 0), 0) << "zero polls without waiting";

    ASSERT_EQ(send(ends[0], "x", 1, 0), 1);
    EXPECT_EQ(WSAPoll(&entry, 1, 1000), 1);
    EXPECT_EQ(entry.revents, POLLRDNORM);

    WSAPOLLFD both[2] = {{ends[0], POLLWRNORM, 0}, {INVALID_SOCKET, POLLRDNORM, 0}};
    // The invalid entry is skipped while another entry is valid. A poll whose only entry is
    // invalid fails with WSAEINVAL, as does a request for POLLPRI.
    EXPECT_EQ(WSAPoll(both, 2, 0), 1) << "an invalid handle is skipped";
    EXPECT_EQ(both[0].revents, POLLWRNORM);
    EXPECT_EQ(both[1].revents, 0);

    WSAPOLLFD urgent{ends[1], POLLRDNORM | POLLPRI, 0};
    EXPECT_EQ(WSAPoll(&urgent, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    WSAPOLLFD none{INVALID_SOCKET, POLLRDNORM, 0};
    EXPECT_EQ(WSAPoll(&none, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    char byte;
    ASSERT_EQ(recv(ends[1], &byte, 1, 0), 1);
    closesocket(ends[0]);
    EXPECT_EQ(WSAPoll(&entry, 1, 1000), 1);
    // After the peer closes, the poll for data reports readable data, a hang-up or both. The next
    // receive then returns 0.
    EXPECT_NE(entry.revents & (POLLRDNORM | POLLHUP), 0) << "the end wakes a poll for data";
    EXPECT_EQ(recv(ends[1], &byte, 1, 0), 0);
    closesocket(ends[1]);
}

TEST_F(Winsock, NonBlockingConnectCompletesOrIsRefused) {
    sockaddr_in address;
    const SOCKET server = listener(address);
    for (const bool refused : {false, true}) {
        SOCKET target = server;
        sockaddr_in to = address;
        if (refused) {
            // The listener is opened and closed at once to get a port with nothing listening, so
            // connects to it are refused.
            target = listener(to);  // a port that was listening, and is no more
            closesocket(target);
        }
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long on = 1;
        ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
        const int result = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // A loopback connect may finish at once and return 0. Otherwise it reports WSAEWOULDBLOCK
        // and the poll for writability waits for the outcome.
        if (result == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK) << "a connection under way";
            WSAPOLLFD entry{s, POLLWRNORM, 0};
            EXPECT_EQ(WSAPoll(&entry, 1, 2000), 1);
        }
        // SO_ERROR carries the outcome: 0 for the live listener, WSAECONNREFUSED for the closed
        // port.
        const DWORD error = get_dword(s, SOL_SOCKET, SO_ERROR);
        EXPECT_EQ(error, refused ? static_cast<DWORD>(WSAECONNREFUSED) : 0u) << refused;
        closesocket(s);
    }
    closesocket(server);

    sockaddr_in short_address{};
    short_address.sin_family = AF_INET;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // 8 bytes is shorter than the 16 of a sockaddr_in, so connect fails with WSAEFAULT.
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&short_address), 8), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    closesocket(s);
}

// While the switch is on, a refusal takes the delay, as Windows' retries of the
// dial do, and is then reported as usual; a connect that succeeds is not held.
TEST_F(Winsock, RefusedConnectCanTakeAsLongAsOnWindows) {
    using std::chrono::milliseconds;
    // Long beside what a loaded machine takes to connect on this computer, so that
    // "held" and "not held" stay apart however slow it is.
    constexpr milliseconds kDelay{3000};
    // The destructor sets the delay back to zero even when an ASSERT leaves the test early, so
    // later tests see no delay.
    struct DelayInPlace {
        DelayInPlace() { corvantine_platform::set_refused_connect_delay(kDelay); }
        ~DelayInPlace() { corvantine_platform::set_refused_connect_delay(milliseconds(0)); }
    } delay_in_place;
    EXPECT_EQ(corvantine_platform::refused_connect_delay(), kDelay);

    sockaddr_in listening;
    const SOCKET server = listener(listening);
    sockaddr_in refusing;
    closesocket(listener(refusing));  // a port that was listening, and is no more

    struct Case {
        const char* name;
        bool refused;
        bool blocking;
        INT poll_timeout;  // of the poll that waits for the outcome
    };
    const Case cases[] = {
        {"refused, polled with a time-out", true, false, 20000},
        {"refused, polled without one", true, false, -1},
        {"refused, blocking", true, true, 0},
        {"accepted", false, false, 20000},
    };
    for (const Case& c : cases) {
        const sockaddr_in& to = c.refused ? refusing : listening;
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(s, INVALID_SOCKET) << c.name;
        u_long on = c.blocking ? 0 : 1;
        ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0) << c.name;
        const auto start = Clock::now();
        const int result = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const int code = WSAGetLastError();
        if (c.blocking) {
            EXPECT_EQ(result, SOCKET_ERROR) << c.name;
            EXPECT_EQ(code, WSAECONNREFUSED) << c.name;
        } else {
            ASSERT_EQ(result, SOCKET_ERROR) << c.name;
            // The connect is checked as soon as it starts, so a non-blocking connect always
            // reports WSAEWOULDBLOCK here, even on loopback.
            ASSERT_EQ(code, WSAEWOULDBLOCK) << c.name << ": every non-blocking connect is under way";
        }
        if (!c.blocking && c.refused) {
            // Still under way for a while, however it is looked at.
            WSAPOLLFD entry{s, POLLWRNORM, 0};
            EXPECT_EQ(WSAPoll(&entry, 1, 200), 0) << c.name << ": revents " << entry.revents;
            EXPECT_EQ(entry.revents, 0) << c.name;
            EXPECT_EQ(get_dword(s, SOL_SOCKET, SO_ERROR), 0u) << c.name;
            EXPECT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to), SOCKET_ERROR) << c.name;
            EXPECT_EQ(WSAGetLastError(), WSAEALREADY) << c.name;
        }
        if (!c.blocking) {
            WSAPOLLFD entry{s, POLLWRNORM, 0};
            // A poll_timeout of -1 waits without limit. Both polled refusals end once the delay
            // has passed and report POLLERR.
            EXPECT_EQ(WSAPoll(&entry, 1, c.poll_timeout), 1) << c.name;
            if (c.refused) {
                EXPECT_NE(entry.revents & POLLERR, 0) << c.name << ": revents " << entry.revents;
            } else {
                EXPECT_EQ(entry.revents, POLLWRNORM) << c.name;
            }
        }
        const auto took = Clock::now() - start;
        if (!c.blocking) {
            EXPECT_EQ(get_dword(s, SOL_SOCKET, SO_ERROR), c.refused ? static_cast<DWORD>(WSAECONNREFUSED) : 0u)
                << c.name;
        }
        if (c.refused) {
            // With kDelay at 3000 ms, a refusal must take between 3000 and 6000 ms, which shows
            // the delay is applied once and not again by the poll or the SO_ERROR read.
            EXPECT_GE(took, kDelay) << c.name;
            EXPECT_LT(took, 2 * kDelay) << c.name << ": held once";
        } else {
            EXPECT_LT(took, kDelay) << c.name << ": a connect that succeeds is not held";
            sockaddr_in peer{};
            int length = sizeof peer;
            // Sending one byte through the accepted connection proves that the connection made
            // without delay carries data.
            const SOCKET accepted = accept(server, reinterpret_cast<sockaddr*>(&peer), &length);
            ASSERT_NE(accepted, INVALID_SOCKET) << c.name;
            EXPECT_EQ(send(s, "x", 1, 0), 1) << c.name;
            char byte = 0;
            EXPECT_EQ(recv(accepted, &byte, 1, 0), 1) << c.name;
            closesocket(accepted);
        }
        closesocket(s);
    }

    // A held refusal keeps no other socket of the same poll waiting.
    SOCKET ends[2];
    pair(ends);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
    ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&refusing), sizeof refusing), SOCKET_ERROR);
    ASSERT_EQ(send(ends[0], "y", 1, 0), 1);
    WSAPOLLFD both[2] = {{s, POLLWRNORM, 0}, {ends[1], POLLRDNORM, 0}};
    const auto start = Clock::now();
    // The readable pair wakes the poll long before the delay ends, and the held connect has no
    // event yet.
    EXPECT_EQ(WSAPoll(both, 2, 20000), 1);
    EXPECT_LT(Clock::now() - start, kDelay);
    EXPECT_EQ(both[0].revents, 0);
    EXPECT_EQ(both[1].revents, POLLRDNORM);
    closesocket(s);
    closesocket(ends[0]);
    closesocket(ends[1]);
    closesocket(server);
}

TEST_F(Winsock, KeepAliveAndRetransmissionOptionsReachTheirLinuxCounterparts) {
    SOCKET ends[2];
    pair(ends);
    struct Case {
        int level;
        int name;
        DWORD value;
    };
    // The hub socket's settings, in its order.
    const Case cases[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1}, {IPPROTO_TCP, TCP_KEEPALIVE, 5}, {IPPROTO_TCP, TCP_KEEPINTVL, 1},
        {IPPROTO_TCP, TCP_KEEPCNT, 5}, {IPPROTO_TCP, TCP_MAXRT, 10},    {IPPROTO_TCP, TCP_NODELAY, 1},
    };
    for (const Case& c : cases) {
        // Each option must read back exactly the value set.
        EXPECT_EQ(setsockopt(ends[0], c.level, c.name, reinterpret_cast<const char*>(&c.value), sizeof c.value), 0)
            << c.name;
        EXPECT_EQ(get_dword(ends[0], c.level, c.name), c.value) << c.name;
    }
    // Buffer sizes read back as set, as on Windows, not doubled as Linux reports them.
    for (const Case& c : {Case{SOL_SOCKET, SO_SNDBUF, 16384}, Case{SOL_SOCKET, SO_RCVBUF, 32768}}) {
        EXPECT_EQ(setsockopt(ends[0], c.level, c.name, reinterpret_cast<const char*>(&c.value), sizeof c.value), 0)
            << c.name;
        EXPECT_EQ(get_dword(ends[0], c.level, c.name), c.value) << c.name;
    }
    // Windows takes any number of seconds; a limit beyond Linux's range is held at its longest.
    const DWORD long_limit = 3000000;
    EXPECT_EQ(setsockopt(ends[0], IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&long_limit), 4), 0);
    // 3,000,000 seconds is beyond Linux's range, so it is stored at its longest, which reads back
    // above 2,000,000. A keep-alive interval of zero is refused with WSAEINVAL.
    EXPECT_GT(get_dword(ends[0], IPPROTO_TCP, TCP_MAXRT), 2000000u);
    const DWORD zero = 0;
    EXPECT_EQ(setsockopt(ends[0], IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<const char*>(&zero), 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(ends[0]);
    closesocket(ends[1]);
}

TEST_F(Winsock, ShuttingDownADuplicateLeavesWaitsOnTheOriginalToTheirEnd) {
    SOCKET ends[2];
    pair(ends);
    WSAPROTOCOL_INFOW info;
    ASSERT_EQ(WSADuplicateSocketW(ends[1], GetCurrentProcessId(), &info), 0);
    // WSASocketW builds a second handle from the protocol info for this process; it must differ
    // from the original.
    SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
    ASSERT_NE(copy, INVALID_SOCKET);
    EXPECT_NE(copy, ends[1]);

    // The copy reaches the same connection.
    ASSERT_EQ(send(ends[0], "ab", 2, 0), 2);
    char buffer[4];
    // MSG_WAITALL makes the copy take exactly 'a', which leaves 'b' for the original.
    ASSERT_EQ(recv(copy, buffer, 1, MSG_WAITALL), 1);
    ASSERT_EQ(recv(ends[1], buffer, 1, 0), 1);
    EXPECT_EQ(buffer[0], 'b');

    // A poll on the original is not ended by the copy's shutdown, whether it
    // began before or after it; the peer, which sees the end, stays silent.
    // (The pause only puts the cut inside the wait; the outcome is the same outside it.)
    std::thread cutter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(shutdown(copy, SD_BOTH), 0);
    });
    WSAPOLLFD entry{ends[1], POLLRDNORM, 0};
    // The shutdown comes at about 100 ms, inside this 1000 ms poll on the original, and the poll
    // still times out.
    EXPECT_EQ(WSAPoll(&entry, 1, 1000), 0) << "revents " << entry.revents;
    cutter.join();
    entry.revents = 0;
    EXPECT_EQ(WSAPoll(&entry, 1, 300), 0) << "revents " << entry.revents;
    // The 5 s time-out keeps this receive from hanging the test if the end never arrives.
    set_ms(ends[0], SO_RCVTIMEO, 5000);
    EXPECT_EQ(recv(ends[0], buffer, sizeof buffer, 0), 0) << "the peer sees the end";
    // The original's next receive is refused at once.
    EXPECT_EQ(recv(ends[1], buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
    // What the peer does next still ends a wait.
    std::thread closer([&] { EXPECT_EQ(closesocket(ends[0]), 0); });
    entry.revents = 0;
    EXPECT_EQ(WSAPoll(&entry, 1, 5000), 1);
    EXPECT_NE(entry.revents & (POLLHUP | POLLRDNORM), 0) << entry.revents;
    closer.join();
    EXPECT_EQ(closesocket(copy), 0);
    EXPECT_EQ(closesocket(ends[1]), 0) << "each handle is closed on its own";

    // A receive blocked on the original is not ended either: it runs to its time-out.
    pair(ends);
    ASSERT_EQ(WSADuplicateSocketW(ends[1], GetCurrentProcessId(), &info), 0);
    copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
    ASSERT_NE(copy, INVALID_SOCKET);
    set_ms(ends[1], SO_RCVTIMEO, 1000);
    std::atomic<bool> cut{false};
    std::thread second_cutter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(shutdown(copy, SD_BOTH), 0);
        cut = true;
    });
    // Read before the receive starts. The cutter normally sleeps past this point, so the expected
    // outcome is a time-out; if the thread is scheduled late and the cut comes first, the receive
    // is refused instead.
    const bool cut_before = cut.load();
    const int result = recv(ends[1], buffer, sizeof buffer, 0);
    const int code = WSAGetLastError();
    second_cutter.join();
    EXPECT_EQ(result, SOCKET_ERROR);
    // Begun after the shutdown, a receive is refused; begun before, it times out.
    EXPECT_EQ(code, cut_before ? WSAESHUTDOWN : WSAETIMEDOUT);
    // After the shutdown, every later receive on the original is refused at once.
    EXPECT_EQ(recv(ends[1], buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
    closesocket(copy);
    closesocket(ends[0]);
    closesocket(ends[1]);

    pair(ends);
    // Duplicating for a process ID other than this one's fails with WSAEINVAL.
    EXPECT_EQ(WSADuplicateSocketW(ends[0], GetCurrentProcessId() + 1, &info), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    ASSERT_EQ(WSADuplicateSocketW(ends[0], GetCurrentProcessId(), &info), 0);
    const SOCKET second = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
    ASSERT_NE(second, INVALID_SOCKET);
    closesocket(second);
    // Closing the duplicate leaves the original able to send, and the peer receives the byte.
    ASSERT_EQ(send(ends[0], "c", 1, 0), 1) << "closing the copy leaves the original open";
    ASSERT_EQ(recv(ends[1], buffer, 1, 0), 1);
    closesocket(ends[0]);
    closesocket(ends[1]);
}

TEST_F(Winsock, NamesResolveAndCodesHaveTheirSystemTexts) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV takes "1432" as a port number, which ntohs turns back into 1432 from network
    // order.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.1", "1432", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, AF_INET);
    ASSERT_EQ(list->ai_addrlen, sizeof(sockaddr_in));
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    EXPECT_EQ(ntohs(v4->sin_port), 1432);
    EXPECT_EQ(ntohl(v4->sin_addr.s_addr), static_cast<u_long>(INADDR_LOOPBACK));
    freeaddrinfo(list);

    hints.ai_family = AF_UNSPEC;
    // With AF_UNSPEC, the text "::1" resolves to an IPv6 address whose text form is "::1" again.
    ASSERT_EQ(getaddrinfo("::1", "80", &hints, &list), 0);
    EXPECT_EQ(list->ai_family, AF_INET6);
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(list->ai_addr)->sin6_addr, text,
                           sizeof text),
                 "::1");
    freeaddrinfo(list);

    hints.ai_flags = AI_NUMERICHOST;
    // AI_NUMERICHOST refuses text that is not a numeric address and returns WSAHOST_NOT_FOUND.
    EXPECT_EQ(getaddrinfo("not an address", "80", &hints, &list), WSAHOST_NOT_FOUND);

    struct Text {
        DWORD code;
        const char* text;
    };
    // Each text is the system message followed by " (os error N)", with N the code in decimal:
    // WSAECONNREFUSED appears as 10061.
    const Text texts[] = {
        {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it. (os error 10061)"},
        {WSAETIMEDOUT,
         "A connection attempt failed because the connected party did not properly respond after a period of time, "
         "or established connection failed because connected host has failed to respond. (os error 10060)"},
        {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately. (os error 10035)"},
        {WSAECONNRESET, "An existing connection was forcibly closed by the remote host. (os error 10054)"},
        {WSAHOST_NOT_FOUND, "No such host is known. (os error 11001)"},
    };
    for (const Text& t : texts) EXPECT_EQ(corvantine::os_error_text(t.code), t.text);
}

}  // namespace
