// Holds the kinds of sockets that the socket sources must agree on, for
// tests. Everything is on loopback addresses with ports the kernel chooses.
//
//   sockkinds --kinds   a connected UDP socket; a dual-stack TCP listener on
//                       :: with an IPv4 client accepted (v4-mapped ends); a
//                       TCP socket bound but not listening, an unbound TCP
//                       and an unbound UDP socket (none of them in the
//                       kernel's tables); and a child process that holds the
//                       same descriptors
//   sockkinds --moved   enters a new network namespace, opens a TCP listener
//                       and a connection there, then moves on to another new
//                       namespace, leaving the first with no process in it
//
// Prints one line ("pid=P name=VALUE ...") once everything is open, then
// waits until standard input closes.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "sockkinds: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in loopback4(unsigned port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

unsigned portOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("getsockname");
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

int open4(int type, unsigned port)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = loopback4(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("bind");
    return fd;
}

// A listener and a connection to it, accepted: the listener's port.
unsigned tcpPair4()
{
    int l = open4(SOCK_STREAM, 0);
    if (listen(l, 4) != 0)
        fail("listen");
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback4(portOf(l));
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        accept(l, nullptr, nullptr) < 0)
        fail("connect");
    return portOf(l);
}

void loopbackUp()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        fail("SIOCGIFFLAGS");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        fail("SIOCSIFFLAGS");
    close(fd);
}

void waitForStdinClose()
{
    char buffer[64];
    for (;;)
    {
        ssize_t got = read(0, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR))
            return;
    }
}

int kinds()
{
    // UDP, bound and connected to a second bound socket.
    int receiver = open4(SOCK_DGRAM, 0);
    int udp = open4(SOCK_DGRAM, 0);
    sockaddr_in to = loopback4(portOf(receiver));
    if (connect(udp, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        fail("connect udp");

    // A dual-stack listener: an IPv4 client's accepted end is IPv6 with
    // v4-mapped addresses.
    int dual = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (dual < 0 || setsockopt(dual, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        bind(dual, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(dual, 4) != 0)
        fail("dual-stack listener");
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in toDual = loopback4(portOf(dual));
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&toDual), sizeof toDual) != 0 ||
        accept(dual, nullptr, nullptr) < 0)
        fail("v4-mapped connection");

    // Sockets the kernel's tables do not hold.
    int boundOnly = open4(SOCK_STREAM, 0);
    int unboundTcp = socket(AF_INET, SOCK_STREAM, 0);
    int unboundUdp = socket(AF_INET, SOCK_DGRAM, 0);
    if (unboundTcp < 0 || unboundUdp < 0)
        fail("socket");

    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0)
    {
        waitForStdinClose();
        _exit(0);
    }
    std::printf("pid=%d child=%d udp4_connected=%u udp4_receiver=%u tcp6_dual_listen=%u tcp4_client=%u "
                "tcp4_bound_only=%u\n",
                static_cast<int>(getpid()), static_cast<int>(child), portOf(udp), portOf(receiver),
                portOf(dual), portOf(client), portOf(boundOnly));
    std::fflush(stdout);
    waitForStdinClose();
    waitpid(child, nullptr, 0);
    return 0;
}

int moved()
{
    if (unshare(CLONE_NEWNET) != 0)
        fail("unshare");
    loopbackUp();
    const unsigned port = tcpPair4();
    if (unshare(CLONE_NEWNET) != 0)
        fail("unshare again");
    loopbackUp();
    std::printf("pid=%d tcp4_listen=%u\n", static_cast<int>(getpid()), port);
    std::fflush(stdout);
    waitForStdinClose();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::strcmp(argv[1], "--kinds") == 0)
        return kinds();
    if (argc == 2 && std::strcmp(argv[1], "--moved") == 0)
        return moved();
    std::fprintf(stderr, "usage: sockkinds --kinds | --moved\n");
    return 2;
}
