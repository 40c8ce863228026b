#ifndef BRENQUIL_TESTS_UNIT_LINUX_DIAGTESTSUPPORT_H
#define BRENQUIL_TESTS_UNIT_LINUX_DIAGTESTSUPPORT_H

// Live pieces of the socket dump tests: loopback sockets in known states,
// a network namespace of a thread's own, and system calls refused on one
// thread as a seccomp policy would refuse them.

#include <arpa/inet.h>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The states the sockets of one family of a SocketSet are in.
inline const std::vector<std::string> kTcpStates = {"LISTEN", "ESTABLISHED", "ESTABLISHED", "FIN_WAIT2",
                                                    "CLOSE_WAIT"};
inline const std::vector<std::string> kUdpStates = {"CLOSED", "ESTABLISHED"};

inline sockaddr_storage loopback(int family, socklen_t& length)
{
    sockaddr_storage address{};
    if (family == AF_INET)
    {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    }
    else
    {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    }
    return address;
}

inline int tcpState(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_state : -1;
}

// Loopback sockets in the states above, made in the network namespace of
// the calling thread; closed on destruction.
class SocketSet
{
public:
    SocketSet() = default;
    ~SocketSet()
    {
        for (int fd : m_fds)
            close(fd);
    }
    SocketSet(const SocketSet&) = delete;
    SocketSet& operator=(const SocketSet&) = delete;

    // false when the family has no loopback address here.
    bool open(int family)
    {
        socklen_t length = 0;
        sockaddr_storage address = loopback(family, length);
        const sockaddr* where = reinterpret_cast<const sockaddr*>(&address);
        int listener = keep(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener < 0 || bind(listener, where, length) != 0 || listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        int clients[2];
        int accepted[2];
        for (int i = 0; i < 2; ++i)
        {
            clients[i] = keep(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (clients[i] < 0 || connect(clients[i], where, length) != 0)
                return false;
            accepted[i] = keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted[i] < 0)
                return false;
        }
        // Half closed: the client waits in FIN_WAIT2, its peer in CLOSE_WAIT.
        char byte = 0;
        if (shutdown(clients[1], SHUT_WR) != 0 || read(accepted[1], &byte, 1) != 0)
            return false;
        for (int i = 0; i < 200 && tcpState(clients[1]) != TCP_FIN_WAIT2; ++i)
            usleep(5000);

        int udp = keep(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        socklen_t udpLength = 0;
        sockaddr_storage udpAddress = loopback(family, udpLength);
        if (udp < 0 || bind(udp, reinterpret_cast<const sockaddr*>(&udpAddress), udpLength) != 0 ||
            getsockname(udp, reinterpret_cast<sockaddr*>(&udpAddress), &udpLength) != 0)
            return false;
        int connected = keep(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        return connected >= 0 &&
               connect(connected, reinterpret_cast<const sockaddr*>(&udpAddress), udpLength) == 0;
    }

    std::set<unsigned long long> inodes() const
    {
        std::set<unsigned long long> all;
        for (int fd : m_fds)
        {
            struct stat st
            {
            };
            if (fstat(fd, &st) == 0)
                all.insert(st.st_ino);
        }
        return all;
    }

private:
    int keep(int fd)
    {
        if (fd >= 0)
            m_fds.push_back(fd);
        return fd;
    }
    std::vector<int> m_fds;
};

// A thread that makes a network namespace of its own (loopback up) and
// holds a SocketSet in it until destruction.
class ForeignNamespace
{
public:
    ForeignNamespace() : m_oThread([this] { run(); })
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_bReady; });
    }
    ~ForeignNamespace()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_ready.notify_all();
        m_oThread.join();
        if (nsFd >= 0)
            close(nsFd);
    }
    ForeignNamespace(const ForeignNamespace&) = delete;
    ForeignNamespace& operator=(const ForeignNamespace&) = delete;

    std::string failure; // empty when the namespace and its sockets are there
    int nsFd = -1;
    std::string procRoot; // the thread's /proc directory
    SocketSet sockets;

private:
    void run()
    {
        if (unshare(CLONE_NEWNET) != 0)
            failure = std::string("unshare: ") + std::strerror(errno);
        else if (!loopbackUp())
            failure = "loopback cannot be brought up";
        else if (!sockets.open(AF_INET) || !sockets.open(AF_INET6))
            failure = "loopback sockets cannot be opened";
        else
        {
            procRoot = "/proc/self/task/" + std::to_string(syscall(SYS_gettid));
            nsFd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bReady = true;
        m_ready.notify_all();
        m_ready.wait(lock, [this] { return m_bDone; });
    }

    static bool loopbackUp()
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0)
            close(fd);
        return up;
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_bReady = false;
    bool m_bDone = false;
    std::thread m_oThread;
};

// Runs work on a thread of its own whose calls of the system call nr fail
// with error, as a seccomp policy would refuse them (only those whose first
// argument is firstArgument, unless that is -1); the rest of the test
// process is not affected. false when the filter cannot be installed.
inline bool withCallRefused(int nr, long firstArgument, int error, const std::function<void()>& work)
{
#if defined(__x86_64__)
    const unsigned int arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const unsigned int arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    const unsigned int refuse = SECCOMP_RET_ERRNO | (static_cast<unsigned int>(error) & SECCOMP_RET_DATA);
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    if (firstArgument < 0)
    {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(nr), 0, 1));
    }
    else
    {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(nr), 0, 3));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(firstArgument), 0, 1));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    bool installed = false;
    std::thread refused(
        [&]
        {
            installed = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
            if (installed)
                work();
        });
    refused.join();
    return installed;
}

// socket() for a netlink family refused with EACCES.
inline bool withNetlinkRefused(const std::function<void()>& work)
{
    return withCallRefused(__NR_socket, AF_NETLINK, EACCES, work);
}

#endif
