// Opens and closes loopback sockets for the connection-event tests and
// benchmarks, one line per socket on standard output ("tcp4 LOCAL REMOTE",
// ports), then "pid=P" and exits.
//
//   connloop tcp4 PORT N MS   N TCP connections to 127.0.0.1:PORT, each held
//                             MS milliseconds, then closed
//   connloop tcp6 PORT N MS   the same to [::1]:PORT
//   connloop udp4 PORT N      N UDP sockets that each send one datagram to
//                             127.0.0.1:PORT and are closed
//   connloop exit4 PORT N     N TCP connections to 127.0.0.1:PORT, left open
//                             when the process exits
//   connloop self N MS        a listener of its own on 127.0.0.1 ("listen
//                             PORT") and N connections to it, each accepted,
//                             held and closed on both ends ("accepted ..."),
//                             for a network namespace of its own
//   connloop serve N MS       a listener on 127.0.0.1, its port printed and
//                             flushed first ("port=P"), then N connections
//                             accepted, each held and closed
//   connloop cycle N          N rounds of connect, accept, close on a
//                             listener of its own; prints "ns=T" (elapsed)
//
// Exits 0 when every step worked, 1 otherwise (the failing step on stderr).

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "connloop: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_storage loopback(int family, unsigned port, socklen_t& length)
{
    sockaddr_storage address{};
    if (family == AF_INET)
    {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<unsigned short>(port));
        length = sizeof *a;
    }
    else
    {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<unsigned short>(port));
        length = sizeof *a;
    }
    return address;
}

unsigned portOf(int fd, bool remote)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = remote ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                           : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

void show(const char* kind, int fd)
{
    std::printf("%s %u %u\n", kind, portOf(fd, false), portOf(fd, true));
}

int connected(int family, int type, unsigned port)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    socklen_t length = 0;
    sockaddr_storage address = loopback(family, port, length);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        fail("connect");
    return fd;
}

int listener(unsigned& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    socklen_t length = 0;
    sockaddr_storage address = loopback(AF_INET, 0, length);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 128) != 0)
        fail("listen");
    port = portOf(fd, false);
    return fd;
}

void hold(long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: connloop MODE ARGS...\n");
        return 2;
    }
    const std::string mode = argv[1];
    auto number = [&](int i) { return i < argc ? std::strtol(argv[i], nullptr, 10) : 0L; };
    if (mode == "tcp4" || mode == "tcp6" || mode == "exit4")
    {
        const unsigned port = static_cast<unsigned>(number(2));
        const int family = mode == "tcp6" ? AF_INET6 : AF_INET;
        for (long i = 0; i < number(3); ++i)
        {
            const int fd = connected(family, SOCK_STREAM, port);
            show(mode == "tcp6" ? "tcp6" : "tcp4", fd);
            if (mode == "exit4")
                continue;
            hold(number(4));
            if (close(fd) != 0)
                fail("close");
        }
    }
    else if (mode == "udp4")
    {
        const unsigned port = static_cast<unsigned>(number(2));
        for (long i = 0; i < number(3); ++i)
        {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            socklen_t length = 0;
            sockaddr_storage address = loopback(AF_INET, port, length);
            if (fd < 0 || sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), length) != 1)
                fail("sendto");
            std::printf("udp4 %u 0\n", portOf(fd, false));
            if (close(fd) != 0)
                fail("close");
        }
    }
    else if (mode == "self" || mode == "serve")
    {
        unsigned port = 0;
        const int server = listener(port);
        std::printf(mode == "self" ? "listen %u 0\n" : "port=%u\n", port);
        std::fflush(stdout);
        for (long i = 0; i < number(2); ++i)
        {
            const int client = mode == "self" ? connected(AF_INET, SOCK_STREAM, port) : -1;
            const int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0)
                fail("accept");
            if (client >= 0)
                show("tcp4", client);
            show("accepted", accepted);
            hold(number(3));
            if (close(accepted) != 0 || (client >= 0 && close(client) != 0))
                fail("close");
        }
        close(server);
    }
    else if (mode == "cycle")
    {
        unsigned port = 0;
        const int server = listener(port);
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < number(2); ++i)
        {
            const int client = connected(AF_INET, SOCK_STREAM, port);
            const int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0)
                fail("accept");
            // A reset, not a FIN: no TIME_WAIT piles up over the rounds.
            linger l{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(client);
            close(accepted);
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        std::printf("ns=%lld\n", static_cast<long long>(
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
        close(server);
    }
    else
    {
        std::fprintf(stderr, "connloop: unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("pid=%d\n", static_cast<int>(getpid()));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
