// Holds loopback sockets open for tests and benchmarks.
//
//   sockholder                    a TCP listener with one accepted connection
//                                 and its client, and an unconnected UDP
//                                 socket, each on 127.0.0.1 and on ::1
//   sockholder --connections N    a TCP listener on 127.0.0.1 with N accepted
//                                 connections and their N clients
//   sockholder --udp N            N UDP sockets bound on 127.0.0.1
//
// Prints one line ("pid=P name=PORT ...") once everything is open, then waits
// until standard input closes or the process is killed. Only loopback
// addresses are used; ports are chosen by the kernel. A family that cannot
// be opened (no ::1 on the machine) is reported with port 0.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

const long kMaxConnections = 250000;

struct Endpoint
{
    sockaddr_storage address{};
    socklen_t length = 0;
};

Endpoint loopback(int family)
{
    Endpoint e;
    if (family == AF_INET)
    {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&e.address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        e.length = sizeof *a;
    }
    else
    {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&e.address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        e.length = sizeof *a;
    }
    return e;
}

unsigned portOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// Closing with a zero linger resets the connection, so nothing is left in
// TIME_WAIT after the holder exits.
void noLinger(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int boundSocket(int family, int type)
{
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (family == AF_INET6)
    {
        int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    Endpoint e = loopback(family);
    if (bind(fd, reinterpret_cast<sockaddr*>(&e.address), e.length) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

int listener(int family, int backlog)
{
    int fd = boundSocket(family, SOCK_STREAM);
    if (fd >= 0 && listen(fd, backlog) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects a client to the listener and accepts it; the client's fd, or -1.
int connectPair(int family, int listenFd, unsigned port, int& acceptedFd)
{
    int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        return -1;
    Endpoint e = loopback(family);
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&e.address)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6*>(&e.address)->sin6_port = htons(static_cast<uint16_t>(port));
    if (connect(client, reinterpret_cast<sockaddr*>(&e.address), e.length) != 0)
    {
        close(client);
        return -1;
    }
    acceptedFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (acceptedFd < 0)
    {
        close(client);
        return -1;
    }
    noLinger(client);
    noLinger(acceptedFd);
    return client;
}

void waitForStdinClose()
{
    char buffer[256];
    for (;;)
    {
        ssize_t got = read(0, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR))
            return;
    }
}

// Opens the listener, the accepted end and the client of one family.
std::string holdFamily(int family, const char* tag)
{
    unsigned listenPort = 0;
    unsigned clientPort = 0;
    unsigned acceptedPort = 0;
    unsigned udpPort = 0;
    int l = listener(family, 16);
    if (l >= 0)
    {
        listenPort = portOf(l);
        int accepted = -1;
        int client = connectPair(family, l, listenPort, accepted);
        if (client >= 0)
        {
            clientPort = portOf(client);
            acceptedPort = portOf(accepted);
        }
    }
    int udp = boundSocket(family, SOCK_DGRAM);
    if (udp >= 0)
        udpPort = portOf(udp);
    char line[160];
    std::snprintf(line, sizeof line, " tcp%s_listen=%u tcp%s_client=%u tcp%s_accepted=%u udp%s=%u", tag,
                  listenPort, tag, clientPort, tag, acceptedPort, tag, udpPort);
    return line;
}

// Raises the descriptor limit to hold needed descriptors; false, said on
// standard error, when it cannot.
bool raiseDescriptorLimit(rlim_t needed)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= needed)
        return true;
    rlimit raised{needed, limit.rlim_max > needed ? limit.rlim_max : needed};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        return true;
    std::fprintf(stderr, "sockholder: cannot raise the descriptor limit to %lu: %s\n",
                 static_cast<unsigned long>(needed), std::strerror(errno));
    return false;
}

int holdConnections(long count)
{
    if (!raiseDescriptorLimit(static_cast<rlim_t>(2 * count + 16)))
        return 1;
    int l = listener(AF_INET, 4096);
    if (l < 0)
    {
        std::fprintf(stderr, "sockholder: no listener on 127.0.0.1: %s\n", std::strerror(errno));
        return 1;
    }
    unsigned port = portOf(l);
    for (long i = 0; i < count; ++i)
    {
        int accepted = -1;
        if (connectPair(AF_INET, l, port, accepted) < 0)
        {
            std::fprintf(stderr, "sockholder: connection %ld failed: %s\n", i, std::strerror(errno));
            return 1;
        }
    }
    std::printf("pid=%d listen=%u connections=%ld\n", static_cast<int>(getpid()), port, count);
    std::fflush(stdout);
    waitForStdinClose();
    return 0;
}

int holdUdp(long count)
{
    if (!raiseDescriptorLimit(static_cast<rlim_t>(count + 16)))
        return 1;
    for (long i = 0; i < count; ++i)
        if (boundSocket(AF_INET, SOCK_DGRAM) < 0)
        {
            std::fprintf(stderr, "sockholder: UDP socket %ld failed: %s\n", i, std::strerror(errno));
            return 1;
        }
    std::printf("pid=%d udp=%ld\n", static_cast<int>(getpid()), count);
    std::fflush(stdout);
    waitForStdinClose();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && (std::strcmp(argv[1], "--connections") == 0 || std::strcmp(argv[1], "--udp") == 0))
    {
        char* end = nullptr;
        long count = std::strtol(argv[2], &end, 10);
        if (*end != '\0' || count < 1 || count > kMaxConnections)
        {
            std::fprintf(stderr, "sockholder: %s takes 1 to %ld\n", argv[1], kMaxConnections);
            return 2;
        }
        return std::strcmp(argv[1], "--udp") == 0 ? holdUdp(count) : holdConnections(count);
    }
    if (argc != 1)
    {
        std::fprintf(stderr, "usage: sockholder [--connections N | --udp N]\n");
        return 2;
    }
    std::string line = "pid=" + std::to_string(getpid());
    line += holdFamily(AF_INET, "4");
    line += holdFamily(AF_INET6, "6");
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    waitForStdinClose();
    return 0;
}
