#ifndef BRENQUIL_TESTS_UNIT_LINUX_EVENTSTESTSUPPORT_H
#define BRENQUIL_TESTS_UNIT_LINUX_EVENTSTESTSUPPORT_H

// What the connection-event tests share: exploiters of their own whose pins
// (the hooks among them) go with them, copies of the connloop helper, its
// runs as printed, loopback peers of the test process, and the programs
// attached to the cgroup v2 root.

#include "linux/events/NetStatEvents.h"
#include "linux/proc/NetStatHost.h"

#include "control/NetLogger.h"
#include "linux/NetStatScaner.h"

#include "Run.h"
#include "BpfTests.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

constexpr std::size_t kRing = std::size_t{1} << 20;
constexpr unsigned char kEstablished = 1;
constexpr unsigned char kClose = 7;
constexpr unsigned char kCloseWait = 8;
constexpr unsigned char kListen = 10;

// An exploiter id of the test's own, whose pins (the hooks among them) go
// with it.
class EventOwner
{
public:
    EventOwner() : m_strId("events-" + std::to_string(getpid()) + "-" + std::to_string(++s_made)) {}
    ~EventOwner()
    {
        CNetLogger log(__LINE__, __FILE__, "~EventOwner");
        CNetEventPins(m_strId).disarm(log);
        removeKernelObjects(m_strId);
    }
    EventOwner(const EventOwner&) = delete;
    EventOwner& operator=(const EventOwner&) = delete;
    const std::string& id() const { return m_strId; }

private:
    static inline int s_made = 0;
    std::string m_strId;
};

// A copy of the helper that only the calling test runs, under a file name
// no other test process signs: the kernel's filter compares file names,
// and another run of the same test (another build's suite) may run beside.
inline std::string helperCopy(const TempDir& dir, const std::string& name)
{
    const std::string copy = dir / (name + "-" + std::to_string(getpid()));
    writeFile(copy, readFile(std::string(BRENQUIL_HELPERS_DIR) + "/connloop"));
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
    char resolved[PATH_MAX];
    return realpath(copy.c_str(), resolved) != nullptr ? resolved : copy;
}

// Arms owner's events and signs paths; false (with the reason added to the
// test's failures) when either failed.
inline bool armAndSign(const EventOwner& owner, const std::set<std::string>& paths, std::size_t ring = kRing)
{
    CNetLogger log(__LINE__, __FILE__, "armAndSign");
    std::string why;
    CNetEventPins events(owner.id());
    if (!events.arm(log, ring, why))
    {
        ADD_FAILURE() << "arm: " << why;
        return false;
    }
    CNetIterPins iter(owner.id());
    CNetSockRows rows;
    if (!iter.read(log, paths, rows, why))
    {
        ADD_FAILURE() << "sign: " << why;
        return false;
    }
    // The hooks take the names a reading put in when armed again, as a
    // snapshot arms after its scan.
    if (!events.arm(log, ring, why))
    {
        ADD_FAILURE() << "arm after signing: " << why;
        return false;
    }
    return true;
}

struct Drained
{
    bool ok = false;
    std::vector<CNetSockEvent> events;
    unsigned long long lost = 0;
    std::string why;
};

inline Drained drain(const EventOwner& owner)
{
    CNetLogger log(__LINE__, __FILE__, "drain");
    Drained out;
    out.ok = CNetEventPins(owner.id()).drain(log, out.events, out.lost, out.why);
    return out;
}

inline std::vector<CNetSockEvent> eventsOf(const std::vector<CNetSockEvent>& events, unsigned pid)
{
    std::vector<CNetSockEvent> found;
    for (const CNetSockEvent& event : events)
        if (event.pid == pid)
            found.push_back(event);
    return found;
}

// What a helper run printed: its sockets as "kind local remote" and its pid.
struct Printed
{
    int exitCode = -1;
    unsigned pid = 0;
    std::multiset<std::pair<unsigned, unsigned>> ports; // local, remote
    std::map<std::pair<unsigned, unsigned>, std::string> kinds;
    std::string out;
};

inline Printed runHelper(const std::vector<std::string>& argv)
{
    RunResult run = runProgram(argv.front(), argv);
    Printed printed;
    printed.exitCode = run.exitCode;
    printed.out = run.out + run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind("pid=", 0) == 0)
        {
            printed.pid = static_cast<unsigned>(std::stoul(line.substr(4)));
            continue;
        }
        std::istringstream words(line);
        std::string kind;
        unsigned local = 0;
        unsigned remote = 0;
        if (words >> kind >> local >> remote)
        {
            printed.ports.insert({local, remote});
            printed.kinds[{local, remote}] = kind;
        }
    }
    return printed;
}

inline std::multiset<std::pair<unsigned, unsigned>> portsOf(const std::vector<CNetSockEvent>& events)
{
    std::multiset<std::pair<unsigned, unsigned>> ports;
    for (const CNetSockEvent& event : events)
        ports.insert({event.local_port, event.remote_port});
    return ports;
}

inline unsigned long long inodeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline unsigned long long bootNs()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(now.tv_nsec);
}

// A loopback socket of the test process (unsigned) that the helpers reach.
class Peer
{
public:
    Peer(int family, int type)
    {
        m_nFd = socket(family, type | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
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
        if (m_nFd >= 0 && bind(m_nFd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            (type != SOCK_STREAM || listen(m_nFd, 256) == 0) &&
            getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_nPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~Peer()
    {
        if (m_nFd >= 0)
            close(m_nFd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    unsigned port() const { return m_nPort; }

private:
    int m_nFd = -1;
    unsigned m_nPort = 0;
};

#endif
