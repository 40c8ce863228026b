// The connection events against what the test's own helpers opened and
// closed. These tests arm hooks on the cgroup v2 root (every socket of the
// machine passes them): each owner removes its pins, hooks with them,
// whatever happened. They need BPF (root, a kernel with type information);
// they are skipped only when BRENQUIL_TESTS_WITHOUT_BPF=1 says that the
// machine has none.

#include "linux/events/NetStatEvents.h"
#include "linux/proc/NetStatHost.h"

#include "CrampedCgroup.h"
#include "DiagTestSupport.h"
#include "EventsTestSupport.h"
#include "Holder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// Sockets of a signed client, of every kind and end, give one event each
// with its own ports, the right pid, executable and namespace; an unsigned
// copy of the same program gives none.
TEST(NetStatEvents, EveryClosedSocketOfASignedClient)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string client = helperCopy(dir, "events-client");
    const std::string unsignedCopy = helperCopy(dir, "events-unsigned");
    EventOwner owner;
    ASSERT_TRUE(armAndSign(owner, {client}));
    Peer tcp4(AF_INET, SOCK_STREAM);
    Peer tcp6(AF_INET6, SOCK_STREAM);
    Peer udp4(AF_INET, SOCK_DGRAM);
    const unsigned long long ownNetns = inodeOf("/proc/self/ns/net");

    struct Case
    {
        const char* what;
        std::vector<std::string> argv;
        unsigned short family;
        unsigned char protocol;
        unsigned char state; // of the helper's connecting or sending ends
        bool anyLocal;       // bound to no address of its own
        bool ownNamespace;   // in the test's network namespace
        bool seen;
    };
    const std::string n = "5";
    const Case cases[] = {
        {"TCP over IPv4",
         {client, "tcp4", std::to_string(tcp4.port()), n, "3"},
         AF_INET,
         IPPROTO_TCP,
         kEstablished,
         false,
         true,
         true},
        {"TCP over IPv6",
         {client, "tcp6", std::to_string(tcp6.port()), n, "3"},
         AF_INET6,
         IPPROTO_TCP,
         kEstablished,
         false,
         true,
         true},
        {"UDP, sent and closed",
         {client, "udp4", std::to_string(udp4.port()), n},
         AF_INET,
         IPPROTO_UDP,
         kClose,
         true,
         true,
         true},
        {"exit without closing",
         {client, "exit4", std::to_string(tcp4.port()), n},
         AF_INET,
         IPPROTO_TCP,
         kEstablished,
         false,
         true,
         true},
        {"a network namespace of its own",
         {"/usr/bin/unshare", "--net", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" self 5 3", client},
         AF_INET,
         IPPROTO_TCP,
         kCloseWait, // the accepted end closes first
         false,
         false,
         true},
        {"unsigned",
         {unsignedCopy, "tcp4", std::to_string(tcp4.port()), n, "3"},
         AF_INET,
         IPPROTO_TCP,
         kEstablished,
         false,
         true,
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const unsigned long long before = bootNs();
        Printed printed = runHelper(c.argv);
        ASSERT_EQ(printed.exitCode, 0) << printed.out;
        ASSERT_NE(printed.pid, 0u);
        Drained drained = drain(owner);
        ASSERT_TRUE(drained.ok) << drained.why;
        EXPECT_EQ(drained.lost, 0u);
        std::vector<CNetSockEvent> events = eventsOf(drained.events, printed.pid);
        if (!c.seen)
        {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // The helper in its own namespace also had a listener and accepted
        // connections.
        EXPECT_EQ(portsOf(events), printed.ports);
        struct stat exe;
        ASSERT_EQ(::stat(client.c_str(), &exe), 0);
        for (const CNetSockEvent& event : events)
        {
            const std::string kind = printed.kinds[{event.local_port, event.remote_port}];
            EXPECT_EQ(event.family, c.family);
            EXPECT_EQ(event.protocol, c.protocol);
            EXPECT_EQ(event.state, kind == "listen"     ? kListen
                                   : kind == "accepted" ? kEstablished
                                                        : c.state)
                << kind;
            EXPECT_EQ(std::string(event.exe_name), "events-client-" + std::to_string(getpid()));
            EXPECT_EQ(event.exe_ino, exe.st_ino);
            EXPECT_EQ(event.exe_dev, exe.st_dev);
            EXPECT_EQ(event.uid, getuid());
            EXPECT_EQ(event.netns == ownNetns, c.ownNamespace);
            EXPECT_NE(event.netns, 0u);
            EXPECT_LE(before, event.start_ns);
            EXPECT_LE(event.start_ns, event.end_ns);
            EXPECT_LE(event.end_ns, bootNs());
            const unsigned char loopback4[4] = {127, 0, 0, 1};
            const unsigned char any4[4] = {0, 0, 0, 0};
            if (c.family == AF_INET)
                EXPECT_EQ(std::memcmp(event.local_addr, c.anyLocal ? any4 : loopback4, 4), 0);
            else
                EXPECT_EQ(event.local_addr[15], 1);
        }
    }
}

// A signed server's listener and its accepted connections, whose clients
// (the test) are unsigned: closed by the server, and reset by the client
// first, so that the kernel closes the server's end and gives its port
// back before the server closes it. Either way the event has the ports and
// the last state the socket tables showed.
TEST(NetStatEvents, AcceptedConnectionsOfASignedServer)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string server = helperCopy(dir, "events-server");
    EventOwner owner;
    ASSERT_TRUE(armAndSign(owner, {server}));
    for (const bool reset : {false, true})
    {
        SCOPED_TRACE(reset ? "reset by the client" : "closed by the server");
        const int n = 4;
        Holder holder(server, {server, "serve", std::to_string(n), "20"});
        ASSERT_NE(holder.port("port"), 0u) << holder.line();
        const unsigned port = holder.port("port");
        std::multiset<std::pair<unsigned, unsigned>> expected{{port, 0}};
        for (int i = 0; i < n; ++i)
        {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<unsigned short>(port));
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            socklen_t length = sizeof address;
            ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
            expected.insert({port, ntohs(address.sin_port)});
            if (reset)
            {
                const linger abort{1, 0};
                ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
            }
            else
            {
                char c = 0;
                EXPECT_EQ(read(fd, &c, 1), 0); // the server closed its end
            }
            close(fd);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<CNetSockEvent> events;
        while (events.size() < expected.size() && std::chrono::steady_clock::now() < deadline)
        {
            Drained drained = drain(owner);
            ASSERT_TRUE(drained.ok) << drained.why;
            for (const CNetSockEvent& event : eventsOf(drained.events, static_cast<unsigned>(holder.pid())))
                events.push_back(event);
            usleep(10000);
        }
        EXPECT_EQ(portsOf(events), expected);
        unsigned long long listenerStart = 0;
        for (const CNetSockEvent& event : events)
            if (event.remote_port == 0)
            {
                EXPECT_EQ(event.state, kListen);
                listenerStart = event.start_ns;
            }
        for (const CNetSockEvent& event : events)
            if (event.remote_port != 0)
            {
                EXPECT_EQ(event.state, kEstablished);
                EXPECT_GT(event.start_ns, listenerStart); // accepted after it listened
                EXPECT_EQ(std::string(event.exe_name), "events-server-" + std::to_string(getpid()));
            }
    }
}

// A ring of one page: what fitted is drained once, what did not is counted
// once, and the sockets worked throughout; so they do where a socket's
// storage has no room left, which is counted too.
TEST(NetStatEvents, FullRingAndFullStorageAreCountedAndSocketsWork)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string client = helperCopy(dir, "events-full");
    EventOwner owner;
    ASSERT_TRUE(armAndSign(owner, {client}, static_cast<std::size_t>(sysconf(_SC_PAGESIZE))));
    Peer udp4(AF_INET, SOCK_DGRAM);
    Peer tcp4(AF_INET, SOCK_STREAM);
    const int n = 200;
    Printed printed = runHelper({client, "udp4", std::to_string(udp4.port()), std::to_string(n)});
    ASSERT_EQ(printed.exitCode, 0) << printed.out;
    Drained first = drain(owner);
    ASSERT_TRUE(first.ok) << first.why;
    std::vector<CNetSockEvent> fitted = eventsOf(first.events, printed.pid);
    EXPECT_GT(fitted.size(), 0u);
    EXPECT_LT(fitted.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(fitted.size() + first.lost, static_cast<std::size_t>(n));
    // Each one of the helper's sockets, told once; a port may come again,
    // for each socket is closed before the next is made.
    std::multiset<std::pair<unsigned, unsigned>> untold = printed.ports;
    for (const CNetSockEvent& event : fitted)
    {
        const auto socket = untold.find({event.local_port, event.remote_port});
        ASSERT_NE(socket, untold.end()) << "port " << event.local_port << " told more often than it was used";
        untold.erase(socket);
    }

    Drained second = drain(owner);
    ASSERT_TRUE(second.ok) << second.why;
    EXPECT_TRUE(eventsOf(second.events, printed.pid).empty());
    EXPECT_EQ(second.lost, 0u);

    // Drained, the ring takes events again.
    Printed again = runHelper({client, "tcp4", std::to_string(tcp4.port()), "3", "1"});
    ASSERT_EQ(again.exitCode, 0) << again.out;
    Drained third = drain(owner);
    ASSERT_TRUE(third.ok) << third.why;
    EXPECT_EQ(portsOf(eventsOf(third.events, again.pid)), again.ports);

    // No room for storage: every socket made there is counted, none told.
    std::string cgroupRoot;
    ASSERT_TRUE(cgroup2Root(readFile("/proc/self/mountinfo"), cgroupRoot));
    CrampedCgroup full(cgroupRoot);
    ASSERT_TRUE(full.ready()) << full.why();
    Printed cramped = runHelper({"/usr/bin/unshare", "--net", "/bin/sh", "-c",
                                 "echo $$ >\"$1/cgroup.procs\" && ip link set lo up && exec \"$0\" self 3 1",
                                 client, full.dir()});
    ASSERT_EQ(cramped.exitCode, 0) << cramped.out;
    Drained fourth = drain(owner);
    ASSERT_TRUE(fourth.ok) << fourth.why;
    EXPECT_TRUE(eventsOf(fourth.events, cramped.pid).empty());
    // The listener and the clients; the accepted ends have no storage to
    // be cloned from.
    EXPECT_EQ(fourth.lost, 1u + 3u);
}

// Two exploiters, each with its own signed program: each drain sees its
// own events only, and leaves the other's in its ring.
TEST(NetStatEvents, AnotherExploitersDrainDoesNotSeeThem)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string first = helperCopy(dir, "events-first");
    const std::string second = helperCopy(dir, "events-second");
    EventOwner one;
    EventOwner other;
    ASSERT_TRUE(armAndSign(one, {first}));
    ASSERT_TRUE(armAndSign(other, {second}));
    Peer tcp4(AF_INET, SOCK_STREAM);
    Printed a = runHelper({first, "tcp4", std::to_string(tcp4.port()), "3", "1"});
    Printed b = runHelper({second, "tcp4", std::to_string(tcp4.port()), "2", "1"});
    ASSERT_EQ(a.exitCode, 0) << a.out;
    ASSERT_EQ(b.exitCode, 0) << b.out;

    Drained ofOne = drain(one);
    ASSERT_TRUE(ofOne.ok) << ofOne.why;
    EXPECT_EQ(portsOf(eventsOf(ofOne.events, a.pid)), a.ports);
    EXPECT_TRUE(eventsOf(ofOne.events, b.pid).empty());
    Drained ofOther = drain(other);
    ASSERT_TRUE(ofOther.ok) << ofOther.why;
    EXPECT_EQ(portsOf(eventsOf(ofOther.events, b.pid)), b.ports);
    EXPECT_TRUE(eventsOf(ofOther.events, a.pid).empty());
}

// Arming twice changes nothing; a ring of another size is armed anew, in
// the same hooks; a size that is no ring is refused; two exploiters share
// one set of hooks, each in a slot of its own; removing an exploiter's
// pins takes it out of them and leaves no pin of its own, and sockets keep
// working.
TEST(NetStatEvents, ArmIsIdempotentAndRemovalLeavesNoHook)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string client = helperCopy(dir, "events-disarm");
    EventOwner owner;
    CNetLogger log(__LINE__, __FILE__, "test");
    CNetEventPins events(owner.id());
    EXPECT_FALSE(events.armed());
    std::string why;
    EXPECT_FALSE(events.arm(log, 5000, why));
    EXPECT_NE(why.find("power of two"), std::string::npos) << why;
    ASSERT_TRUE(armAndSign(owner, {client}));
    EXPECT_TRUE(events.armed());

    const std::string shared = CNetEventPins::sharedDir();
    const unsigned start = linkedProgram(shared + "/" + CNetEventPins::kSharedStart);
    const unsigned end = linkedProgram(shared + "/" + CNetEventPins::kSharedEnd);
    ASSERT_NE(start, 0u);
    ASSERT_NE(end, 0u);
    EXPECT_EQ(attachedPrograms(BPF_CGROUP_INET_SOCK_CREATE).count(start), 1u);
    EXPECT_EQ(attachedPrograms(BPF_CGROUP_INET_SOCK_RELEASE).count(end), 1u);
    EXPECT_NE(::access((events.dir() + "/" + CNetEventPins::kStartLink).c_str(), F_OK), 0)
        << "no hooks of the exploiter's own";
    ASSERT_TRUE(events.arm(log, kRing, why)) << why;
    EXPECT_EQ(linkedProgram(shared + "/" + CNetEventPins::kSharedStart), start);

    // Another exploiter arms into the same hooks.
    EventOwner second;
    ASSERT_TRUE(armAndSign(second, {client}));
    EXPECT_EQ(linkedProgram(shared + "/" + CNetEventPins::kSharedEnd), end);

    // Armed anew with events in the ring: the next drain still has them,
    // then the ring they waited in is gone; armed anew twice without a
    // drain between, the older ring is kept and the newer one's are
    // counted, not dropped unsaid. The hooks stay as they are.
    Peer tcp4(AF_INET, SOCK_STREAM);
    Printed before = runHelper({client, "tcp4", std::to_string(tcp4.port()), "2", "1"});
    ASSERT_EQ(before.exitCode, 0) << before.out;
    ASSERT_TRUE(events.arm(log, kRing / 2, why)) << why;
    EXPECT_EQ(::access((events.dir() + "/events_ring_before").c_str(), F_OK), 0);
    // (Counted by pid: a socket another test's exploiter noted in a slot
    // before this one took it may close into this ring.)
    Drained rearmed = drain(owner);
    ASSERT_TRUE(rearmed.ok) << rearmed.why;
    EXPECT_EQ(eventsOf(rearmed.events, before.pid).size(), 2u);
    EXPECT_EQ(rearmed.lost, 0u);
    EXPECT_NE(::access((events.dir() + "/events_ring_before").c_str(), F_OK), 0);
    Printed twice = runHelper({client, "tcp4", std::to_string(tcp4.port()), "1", "1"});
    ASSERT_EQ(twice.exitCode, 0) << twice.out;
    ASSERT_TRUE(events.arm(log, kRing, why)) << why;
    Printed again = runHelper({client, "tcp4", std::to_string(tcp4.port()), "2", "1"});
    ASSERT_EQ(again.exitCode, 0) << again.out;
    ASSERT_TRUE(events.arm(log, kRing / 2, why)) << why;
    Drained both = drain(owner);
    ASSERT_TRUE(both.ok) << both.why;
    EXPECT_EQ(eventsOf(both.events, twice.pid).size(), 1u);
    EXPECT_TRUE(eventsOf(both.events, again.pid).empty());
    EXPECT_GE(both.lost, 2u);
    EXPECT_EQ(linkedProgram(shared + "/" + CNetEventPins::kSharedStart), start);
    // The other exploiter had every connection, once each.
    Drained ofSecond = drain(second);
    ASSERT_TRUE(ofSecond.ok) << ofSecond.why;
    EXPECT_EQ(eventsOf(ofSecond.events, before.pid).size() + eventsOf(ofSecond.events, twice.pid).size() +
                  eventsOf(ofSecond.events, again.pid).size(),
              5u);

    ASSERT_TRUE(removeKernelObjects(owner.id()));
    EXPECT_FALSE(events.armed());
    EXPECT_NE(::access(events.dir().c_str(), F_OK), 0);
    // Out of the hooks: the other exploiter's events go on alone.
    Printed after = runHelper({client, "tcp4", std::to_string(tcp4.port()), "2", "1"});
    EXPECT_EQ(after.exitCode, 0) << after.out;
    EXPECT_EQ(attachedPrograms(BPF_CGROUP_INET_SOCK_RELEASE).count(end), 1u);
    Drained alone = drain(second);
    ASSERT_TRUE(alone.ok) << alone.why;
    EXPECT_EQ(eventsOf(alone.events, after.pid).size(), 2u);
    std::vector<CNetSockEvent> none;
    unsigned long long lost = 0;
    EXPECT_FALSE(events.drain(log, none, lost, why));
}

// The ring of an exploiter is sized after each drain from what the
// interval told: grown at once to hold four times as many, up to the
// largest size set; shrunk by half only after a run of drains that took
// less than a sixteenth of it, down to the smallest.
TEST(NetStatEvents, TheRingIsSizedFromWhatAnIntervalNeeded)
{
    REQUIRE_BPF();
    EventOwner owner;
    CNetLogger log(__LINE__, __FILE__, "test");
    CNetEventPins events(owner.id());
    constexpr std::size_t kLargest = std::size_t{16} << 20;
    std::string why;
    ASSERT_TRUE(events.arm(log, kLargest, why)) << why;
    const auto size = [&events]
    {
        const int ring = bpf_obj_get((events.dir() + "/events_ring").c_str());
        bpf_map_info info{};
        __u32 length = sizeof info;
        const unsigned bytes =
            ring >= 0 && bpf_obj_get_info_by_fd(ring, &info, &length) == 0 ? info.max_entries : 0;
        ::close(ring);
        return static_cast<std::size_t>(bytes);
    };
    EXPECT_EQ(size(), CNetEventPins::kRingFloor) << "armed at the smallest";
    struct Interval
    {
        unsigned long long told;
        unsigned long long times; // drains in a row that told as many
        std::size_t after;
    };
    const std::size_t mib = std::size_t{1} << 20;
    const unsigned long long quiet = CNetEventPins::kQuietDrains;
    const Interval intervals[] = {
        {1000, 1, mib},                            // 4 x 1,000 x 160 bytes fit
        {2000, 1, 2 * mib},                        // 1.28 MB is more than 1 MiB
        {10000, 1, 8 * mib},                       // 6.4 MB
        {100000, 1, kLargest},                     // 64 MB, no more than the largest
        {0, quiet - 1, kLargest},                  // quiet, not for long enough
        {50000, 1, kLargest},                      // busy again: the run starts anew
        {0, quiet - 1, kLargest}, {0, 1, 8 * mib}, // by half
        {6000, quiet, 8 * mib},                    // 6,000 x 160 x 16 bytes: more than 8 MiB, not quiet
        {3000, quiet, 4 * mib},                    // 7.68 MB: less, for long enough
        {0, 2 * quiet, mib},                       // never below the smallest
        {0, quiet, mib},
    };
    for (const Interval& interval : intervals)
    {
        SCOPED_TRACE(std::to_string(interval.told) + " x " + std::to_string(interval.times));
        for (unsigned long long n = 0; n < interval.times; ++n)
        {
            ASSERT_TRUE(events.resize(log, kLargest, interval.told, why)) << why;
            // What the ring before held is drained, as a snapshot would.
            Drained drained = drain(owner);
            ASSERT_TRUE(drained.ok) << drained.why;
        }
        EXPECT_EQ(size(), interval.after);
        EXPECT_TRUE(events.armed());
    }
    // A setup with a smaller largest size takes the ring down to it.
    ASSERT_TRUE(events.arm(log, 512 * 1024, why)) << why;
    EXPECT_EQ(size(), 512u * 1024);
}

// A process that may not use bpf() arms nothing and says why.
TEST(NetStatEvents, RefusedBpfArmsNothing)
{
    REQUIRE_BPF();
    EventOwner owner;
    CNetEventPins events(owner.id());
    bool refused = true;
    std::string why;
    ASSERT_TRUE(withCallRefused(SYS_bpf, -1, EPERM,
                                [&]
                                {
                                    CNetLogger log(__LINE__, __FILE__, "test");
                                    refused = !events.arm(log, kRing, why);
                                }));
    EXPECT_TRUE(refused);
    EXPECT_NE(why.find("Operation not permitted"), std::string::npos) << why;
    EXPECT_FALSE(events.armed());
    for (const std::string& pin : CNetEventPins::pinNames())
        EXPECT_NE(::access((events.dir() + "/" + pin).c_str(), F_OK), 0) << pin;
}

// The events' ladder: the hooks, or none where the kernel lacks one thing
// they need. A kernel that lacks it loads nothing, pins nothing and says
// which; the snapshots then record alone.
TEST(NetStatEvents, AKernelWithoutWhatTheHooksNeedArmsNothing)
{
    REQUIRE_BPF();
    CNetLogger log(__LINE__, __FILE__, "test");
    const CNetKernelOffer offered = kernelOffer(log);
    ASSERT_TRUE(offered.events()) << offered.text();
    struct Lack
    {
        bool CNetKernelOffer::*missing;
        const char* reason;
    };
    const Lack lacks[] = {
        {&CNetKernelOffer::m_bCgroupSockHooks, "cgroup socket release hook"},
        {&CNetKernelOffer::m_bTypedTask, "typed pointer to the running task"},
        {&CNetKernelOffer::m_bRingBuffer, "ring buffer"},
        {&CNetKernelOffer::m_bSocketStorage, "socket storage"},
        {&CNetKernelOffer::m_bStateTracepoint, "state tracepoint"},
        {&CNetKernelOffer::m_bBtf, "type information"},
    };
    for (const Lack& lack : lacks)
    {
        SCOPED_TRACE(lack.reason);
        CNetKernelOffer limit = offered;
        limit.*lack.missing = false;
        OfferLimit limited(limit);
        EventOwner owner;
        CNetEventPins events(owner.id());
        std::string why;
        EXPECT_FALSE(events.arm(log, kRing, why));
        EXPECT_NE(why.find(lack.reason), std::string::npos) << why;
        EXPECT_FALSE(events.armed());
        for (const std::string& pin : CNetEventPins::pinNames())
            EXPECT_NE(::access((events.dir() + "/" + pin).c_str(), F_OK), 0) << pin;
    }
}

// Figures, not a check of them (bench/events/run.sh runs it): an unsigned
// program's loopback connect, accept and close loop with the hooks armed
// and not, in turns; then the drain of 100,000 events, every one of them.
TEST(NetStatEvents, DISABLED_MeasureLoopAndDrain)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string looper = helperCopy(dir, "events-bench-loop");
    const std::string signedCopy = helperCopy(dir, "events-bench-signed");
    const char* roundsText = std::getenv("BRENQUIL_EVENTS_ROUNDS");
    const std::string rounds = roundsText != nullptr ? roundsText : "20000";
    const char* turnsText = std::getenv("BRENQUIL_EVENTS_TURNS");
    const int turns = turnsText != nullptr ? std::atoi(turnsText) : 7;
    // The same turns with nothing armed: how far two alike runs differ here.
    const char* nullText = std::getenv("BRENQUIL_EVENTS_NULL");
    const bool null = nullText != nullptr && std::string(nullText) == "1";
    EventOwner owner;
    CNetLogger log(__LINE__, __FILE__, "measure");
    // On one CPU when asked: less of what the machine's other work does.
    const char* cpu = std::getenv("BRENQUIL_EVENTS_CPU");
    std::vector<std::string> loop{looper, "cycle", rounds};
    if (cpu != nullptr)
        loop.insert(loop.begin(), {"/usr/bin/taskset", "-c", cpu});
    std::vector<double> armed;
    std::vector<double> disarmed;
    std::vector<double> ratios; // of each turn to the one before it
    for (int turn = 0; turn < 2 * turns; ++turn)
    {
        const bool measured = turn % 2 == 1;
        const bool arming = measured && !null;
        if (arming)
        {
            ASSERT_TRUE(armAndSign(owner, {signedCopy}, std::size_t{32} << 20));
        }
        Printed run = runHelper(loop);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        const double ns = std::stod(run.out.substr(run.out.find("ns=") + 3)) / std::stod(rounds);
        (measured ? armed : disarmed).push_back(ns);
        if (measured)
            ratios.push_back(ns / disarmed.back());
        if (arming)
        {
            ASSERT_TRUE(CNetEventPins(owner.id()).disarm(log));
        }
    }
    auto median = [](std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("cycle rounds=%s turns=%d median ns/round: disarmed=%.0f %s=%.0f ratio=%.4f (median of turn "
                "pairs %.4f)\n",
                rounds.c_str(), turns, median(disarmed), null ? "disarmed-again" : "armed", median(armed),
                median(armed) / median(disarmed), median(ratios));

    ASSERT_TRUE(armAndSign(owner, {signedCopy}, std::size_t{32} << 20));
    Peer udp4(AF_INET, SOCK_DGRAM);
    const int n = 100000;
    Printed made = runHelper({signedCopy, "udp4", std::to_string(udp4.port()), std::to_string(n)});
    ASSERT_EQ(made.exitCode, 0) << made.out;
    const auto start = std::chrono::steady_clock::now();
    Drained drained = drain(owner);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(drained.ok) << drained.why;
    EXPECT_EQ(eventsOf(drained.events, made.pid).size(), static_cast<std::size_t>(n));
    EXPECT_EQ(drained.lost, 0u);
    std::printf("drain events=%zu ms=%.2f\n", drained.events.size(),
                std::chrono::duration<double, std::milli>(elapsed).count());
}

TEST(NetStatEvents, Cgroup2RootFromMountinfo)
{
    const std::string hybrid =
        "25 30 0:23 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
        "26 25 0:24 / /sys/fs/cgroup/unified rw,nosuid shared:5 - cgroup2 cgroup2 rw\n";
    const std::string nested = "40 30 0:24 /user.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    const std::string escaped = "41 30 0:24 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n";
    std::string root;
    EXPECT_TRUE(cgroup2Root(hybrid, root));
    EXPECT_EQ(root, "/sys/fs/cgroup/unified");
    EXPECT_FALSE(cgroup2Root(nested, root));
    EXPECT_TRUE(cgroup2Root(escaped, root));
    EXPECT_EQ(root, "/mnt/cg two");
    EXPECT_FALSE(cgroup2Root("26 25 0:24 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", root));
}
