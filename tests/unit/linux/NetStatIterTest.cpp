// The scan through the pinned kernel iterator against the scan through the
// socket dump and the text tables, on sockets the test's own helpers hold.
// These tests need BPF (root, a kernel with type information); they are
// skipped only when BRENQUIL_TESTS_WITHOUT_BPF=1 says that the machine has
// none.

#include "linux/NetStatScaner.h"

#include "control/NetLogger.h"
#include "linux/iter/NetStatPins.h"

#include "DiagTestSupport.h"
#include "BpfTests.h"
#include "Holder.h"
#include "IterTestSupport.h"
#include "ScanTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

struct Scan
{
    eNetResult result;
    std::vector<std::string> lines; // describe(), sorted
    std::string trace;
};

// One scan of the signature set paths: through the iterator of owner, or,
// for an empty owner, through the dump and the text tables.
Scan scan(CNetConfig config, const std::set<std::string>& paths, const std::string& owner)
{
    TraceCapture capture;
    LineRecorder recorder;
    CNetStatScaner scaner;
    if (!owner.empty())
        scaner.UseKernelIterator(owner);
    Scan out;
    out.result = scaner.GetNetStats(config, recorder, paths);
    std::sort(recorder.lines.begin(), recorder.lines.end());
    out.lines = recorder.lines;
    out.trace = capture.text();
    return out;
}

const char kFallback[] = "Reading the socket tables, not the kernel socket iterator";

std::vector<std::string> linesOf(const std::vector<std::string>& lines, const std::string& part)
{
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

// The infos of the iterator and of the dump for the same holders, under
// each configuration: equal, and the iterator used.
void expectSameInfos(const std::set<std::string>& paths, const std::function<void(CNetConfig&)>& configure,
                     const std::string& what)
{
    SCOPED_TRACE(what);
    IterOwner owner;
    CNetConfig config;
    configure(config);
    Scan dumped = scan(config, paths, "");
    Scan iterated = scan(config, paths, owner.id());
    ASSERT_EQ(dumped.result, eNetOk);
    ASSERT_EQ(iterated.result, eNetOk);
    EXPECT_EQ(iterated.trace.find(kFallback), std::string::npos) << iterated.trace;
    EXPECT_EQ(iterated.lines, dumped.lines);
}

// The configurations every case is scanned under: everything, one state,
// and an endpoint filter on the loopback address with port.
std::vector<std::pair<std::string, std::function<void(CNetConfig&)>>> configurations(unsigned port)
{
    return {
        {"no filter", [](CNetConfig&) {}},
        {"LISTEN only", [](CNetConfig& c) { c.m_listStates.push_back(String("LISTEN")); }},
        {"ESTABLISHED only", [](CNetConfig& c) { c.m_listStates.push_back(String("ESTABLISHED")); }},
        {"127.0.0.1:port",
         [port](CNetConfig& c)
         {
             in_addr address{};
             inet_pton(AF_INET, "127.0.0.1", &address);
             c.m_listIPv4.push_back(CNetConfigIP(address, port));
         }},
        {"TCP over IPv6 only", [](CNetConfig& c) { c.m_oProtocol.m_bTcp6 = true; }},
    };
}

} // namespace

// Listeners, established pairs and bound UDP sockets over IPv4 and IPv6; a
// connected UDP socket, v4-mapped ends of a dual-stack listener, sockets the
// kernel's tables do not hold, and a descriptor shared with a child; each
// under state and endpoint filters.
TEST(NetStatIter, InfosEqualTheDumpsForEveryKindOfSocket)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string plain = helperCopy(dir, "sockholder", "iter-plain");
    const std::string kinds = helperCopy(dir, "sockkinds", "iter-kinds");
    Holder holder(plain);
    Holder other(kinds, {kinds, "--kinds"});
    ASSERT_TRUE(holder.ready());
    ASSERT_TRUE(other.ready()) << other.line();
    const std::set<std::string> paths{plain, kinds};

    for (unsigned port : {holder.port("tcp4_listen"), other.port("udp4_connected")})
        for (const auto& [name, configure] : configurations(port))
            expectSameInfos(paths, configure, name + " (port " + std::to_string(port) + ")");

    // What the comparison rests on: the kinds are there, in both processes,
    // and the sockets outside the tables are not.
    IterOwner owner;
    Scan all = scan(CNetConfig(), paths, owner.id());
    const std::string child = "pid=" + std::to_string(other.port("child")) + " ";
    const std::string parent = "pid=" + std::to_string(other.pid()) + " ";
    EXPECT_EQ(linesOf(all.lines, child).size(), linesOf(all.lines, parent).size());
    EXPECT_EQ(linesOf(linesOf(all.lines, parent),
                      "UDP4 127.0.0.1:" + std::to_string(other.port("udp4_connected")) +
                          " -> 127.0.0.1:" + std::to_string(other.port("udp4_receiver")) + " ESTABLISHED")
                  .size(),
              1u);
    EXPECT_EQ(linesOf(linesOf(all.lines, parent),
                      "TCP6 ::ffff:127.0.0.1:" + std::to_string(other.port("tcp6_dual_listen")) +
                          " -> ::ffff:127.0.0.1:" + std::to_string(other.port("tcp4_client")))
                  .size(),
              1u);
    EXPECT_TRUE(linesOf(all.lines, ":" + std::to_string(other.port("tcp4_bound_only")) + " ").empty());
}

// A process of any size is read through the iterator: the walk takes one
// whose rows fit the kernel's buffer for one object (372 rows of 88 bytes in
// 32 KiB) and leaves a larger one to be read by itself; about either bound,
// and far past it, every socket comes through, as the dump gives them.
TEST(NetStatIter, ProcessesOfEverySizeAreReadThroughTheIterator)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string path = helperCopy(dir, "sockholder", "iter-sizes-" + std::to_string(getpid()));
    const long sizes[] = {369, 372, 373, 448, 449, 2000};
    std::vector<std::unique_ptr<Holder>> holders;
    for (long size : sizes)
    {
        holders.push_back(
            std::make_unique<Holder>(path, std::vector<std::string>{path, "--udp", std::to_string(size)}));
        ASSERT_TRUE(holders.back()->ready()) << size << ": " << holders.back()->line();
    }
    IterOwner owner;
    Scan dumped = scan(CNetConfig(), {path}, "");
    Scan iterated = scan(CNetConfig(), {path}, owner.id());
    ASSERT_EQ(dumped.result, eNetOk);
    ASSERT_EQ(iterated.result, eNetOk) << iterated.trace;
    EXPECT_EQ(iterated.trace.find(kFallback), std::string::npos) << iterated.trace;
    EXPECT_EQ(iterated.lines, dumped.lines);
    for (std::size_t i = 0; i != holders.size(); ++i)
        EXPECT_EQ(linesOf(iterated.lines, "pid=" + std::to_string(holders[i]->pid()) + " ").size(),
                  static_cast<std::size_t>(sizes[i]))
            << sizes[i];
}

// Holders in the scanner's namespace and in a new one; a socket made in
// one namespace by a process that has since moved to another, which only
// the iterator finds; a signed program replaced on disk while it runs.
TEST(NetStatIter, NamespacesAndReplacedPrograms)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string plain = helperCopy(dir, "sockholder", "iter-ns");
    const std::string kinds = helperCopy(dir, "sockkinds", "iter-moved");
    Holder outside(plain);
    ASSERT_TRUE(outside.ready());
    Holder moved(kinds, {kinds, "--moved"});
    ASSERT_TRUE(moved.ready()) << moved.line();

    // A holder in a network namespace of its own, as a container runs one.
    Holder inside(plain,
                  {"/usr/bin/unshare", "--net", "/bin/sh", "-c", "ip link set lo up && exec \"$0\"", plain});
    ASSERT_TRUE(inside.ready()) << "unshare --net and ip link set lo up must work here";

    IterOwner owner;
    const std::set<std::string> paths{plain, kinds};
    Scan dumped = scan(CNetConfig(), paths, "");
    Scan iterated = scan(CNetConfig(), paths, owner.id());
    ASSERT_EQ(iterated.result, eNetOk);
    EXPECT_EQ(iterated.trace.find(kFallback), std::string::npos) << iterated.trace;
    const std::string movedPid = "pid=" + std::to_string(moved.pid()) + " ";
    const std::string listen =
        "TCP4 127.0.0.1:" + std::to_string(moved.port("tcp4_listen")) + " -> 0.0.0.0:0 LISTEN";
    EXPECT_TRUE(linesOf(dumped.lines, movedPid).empty());
    ASSERT_EQ(linesOf(iterated.lines, movedPid).size(), 3u);
    EXPECT_EQ(linesOf(linesOf(iterated.lines, movedPid), listen).size(), 1u);
    std::vector<std::string> others;
    for (const std::string& line : iterated.lines)
        if (line.find(movedPid) == std::string::npos)
            others.push_back(line);
    EXPECT_EQ(others, dumped.lines);
    EXPECT_FALSE(linesOf(iterated.lines, "pid=" + std::to_string(outside.pid()) + " ").empty());
    EXPECT_FALSE(linesOf(iterated.lines, "pid=" + std::to_string(inside.pid()) + " ").empty());

    // Replaced on disk while it runs: the running image keeps its old inode
    // and its link reads "... (deleted)"; both sources keep recording it.
    const std::string next = plain + ".next";
    writeFile(next, readFile(plain));
    ASSERT_EQ(rename(next.c_str(), plain.c_str()), 0);
    Scan dumpedAfter = scan(CNetConfig(), paths, "");
    Scan iteratedAfter = scan(CNetConfig(), paths, owner.id());
    EXPECT_FALSE(linesOf(iteratedAfter.lines, "pid=" + std::to_string(outside.pid()) + " ").empty());
    EXPECT_EQ(linesOf(iteratedAfter.lines, "pid=" + std::to_string(outside.pid()) + " "),
              linesOf(dumpedAfter.lines, "pid=" + std::to_string(outside.pid()) + " "));
}

// Processes of one program share its lookup, and only those that run it
// through the same name: a second name of the file (a hard link) is told as
// the process runs it, as the dump tells it.
TEST(NetStatIter, OneFileThroughTwoNamesKeepsEachName)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string first = helperCopy(dir, "sockholder", "iter-first");
    const std::string second = dir / "iter-second";
    ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
    Holder one(first);
    Holder two(first);
    Holder other(second);
    ASSERT_TRUE(one.ready());
    ASSERT_TRUE(two.ready());
    ASSERT_TRUE(other.ready());
    IterOwner owner;
    const std::set<std::string> paths{first, second};
    Scan dumped = scan(CNetConfig(), paths, "");
    Scan iterated = scan(CNetConfig(), paths, owner.id());
    ASSERT_EQ(iterated.result, eNetOk);
    EXPECT_EQ(iterated.trace.find(kFallback), std::string::npos) << iterated.trace;
    EXPECT_EQ(iterated.lines, dumped.lines);
    const auto of = [&](const Holder& h)
    { return linesOf(iterated.lines, "pid=" + std::to_string(h.pid()) + " "); };
    ASSERT_EQ(of(other).size(), 8u);
    EXPECT_EQ(linesOf(of(other), " path=" + second + " ").size(), 8u);
    EXPECT_EQ(linesOf(of(two), " path=" + first + " ").size(), 8u);
}

// A process that may not use bpf() reads the socket tables, tells why, and
// finds the same infos.
TEST(NetStatIter, RefusedBpfFallsBackToTheSameInfos)
{
    REQUIRE_BPF();
    Holder holder;
    ASSERT_TRUE(holder.ready());
    IterOwner owner;
    const std::set<std::string> paths{holder.path()};
    Scan iterated = scan(CNetConfig(), paths, owner.id());
    ASSERT_EQ(iterated.trace.find(kFallback), std::string::npos) << iterated.trace;
    Scan refused;
    ASSERT_TRUE(
        withCallRefused(SYS_bpf, -1, EPERM, [&] { refused = scan(CNetConfig(), paths, owner.id()); }));
    EXPECT_EQ(refused.result, eNetOk);
    EXPECT_NE(refused.trace.find(std::string(kFallback) + ": unable to open the pinned control words: "
                                                          "Operation not permitted"),
              std::string::npos)
        << refused.trace;
    EXPECT_EQ(refused.lines, iterated.lines);
    EXPECT_FALSE(iterated.lines.empty());
}

namespace
{

// Notes keys, as a snapshot does: the scan may then read the kernel's rows
// in a thread of its own while it makes infos of them. after(n) runs at
// the n-th info and gives the result.
class KeyRecorder : public CNetStatSink
{
public:
    explicit KeyRecorder(std::function<eNetResult(std::size_t)> after = nullptr) : m_fAfter(std::move(after))
    {
    }
    eNetResult Take(const CNetStatInfo& info) override
    {
        lines.push_back(describe(info));
        return m_fAfter ? m_fAfter(lines.size()) : eNetOk;
    }
    bool TakesKeys() const override { return true; }
    std::vector<std::string> lines;

private:
    std::function<eNetResult(std::size_t)> m_fAfter;
};

} // namespace

// Untraced, with a sink that notes keys, the rows are read while they
// become infos: the same infos as read first and taken after, with a taker
// slower than the reader (which then waits), and a taker that fails part
// way ends the scan with its result. One process of many sockets, and a
// dozen of few (whose rows go over in pieces of several processes).
TEST(NetStatIter, ReadingBesideTheTakingGivesTheSameInfos)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string path = helperCopy(dir, "sockholder", "iter-beside-" + std::to_string(getpid()));
    struct Shape
    {
        const char* what;
        int holders;
        int connections;
    };
    for (const Shape& shape : {Shape{"one holder", 1, 2000}, Shape{"twelve holders", 12, 30}})
    {
        SCOPED_TRACE(shape.what);
        std::vector<std::unique_ptr<Holder>> holders;
        for (int i = 0; i < shape.holders; ++i)
        {
            holders.push_back(std::make_unique<Holder>(
                path, std::vector<std::string>{path, "--connections", std::to_string(shape.connections)}));
            ASSERT_TRUE(holders.back()->ready());
        }
        IterOwner owner;
        const Scan first = scan(CNetConfig(), {path}, owner.id());
        ASSERT_EQ(first.result, eNetOk);
        ASSERT_EQ(first.lines.size(), static_cast<std::size_t>(shape.holders * (2 * shape.connections + 1)))
            << "the listener and both ends of every connection";

        struct Case
        {
            const char* what;
            std::function<eNetResult(std::size_t)> after;
            eNetResult result;
        };
        const Case cases[] = {
            {"as fast as it goes", nullptr, eNetOk},
            {"a slow taker",
             [](std::size_t n)
             {
                 if (n <= 20)
                     std::this_thread::sleep_for(std::chrono::milliseconds(2));
                 return eNetOk;
             },
             eNetOk},
            {"a taker that fails", [](std::size_t n) { return n == 100 ? eNetErrInternal : eNetOk; },
             eNetErrInternal},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            KeyRecorder keys(c.after);
            CNetStatScaner scaner;
            scaner.UseKernelIterator(owner.id());
            CNetConfig config;
            EXPECT_EQ(scaner.GetNetStats(config, keys, {path}), c.result);
            if (c.result != eNetOk)
            {
                EXPECT_EQ(keys.lines.size(), 100u);
                continue;
            }
            std::sort(keys.lines.begin(), keys.lines.end());
            EXPECT_EQ(keys.lines, first.lines);
        }
    }
}
