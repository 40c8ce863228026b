// Connections of signed programs that open and close between two
// snapshots, recorded through the exploiter's connection events
// (brenquil.events = on). These tests need BPF and cgroup v2 (root); they
// are skipped only when BRENQUIL_TESTS_WITHOUT_BPF=1 says the machine has
// neither.

#include "Harness.h"

#include <bpf/bpf.h>
#include "BpfTests.h"
#include "Holder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// The configuration of install with extra lines.
void configure(const Install& install, const std::string& lines)
{
    writeFile(install.dir() / "brenquil.conf",
              "brenquil.cache_dir = " + install.dir().path() + "/cache/\n" + lines);
}

// A copy of connloop that only the calling test signs, under a file name of
// its own: the kernel's filter compares names, and other tests' copies run
// beside it.
std::string connloop(const TempDir& dir)
{
    static int made = 0;
    const std::string copy = dir / ("connloop-" + std::to_string(getpid()) + "-" + std::to_string(++made));
    writeFile(copy, readFile(std::string(BRENQUIL_HELPERS_DIR) + "/connloop"));
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
    return copy;
}

// The pid connloop printed last, and the local ports of its sockets.
struct Looped
{
    unsigned pid = 0;
    std::set<unsigned> ports;
};

Looped runLoop(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runProgram(program, argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Looped looped;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream words(line);
        std::string kind;
        unsigned local = 0;
        if (line.rfind("pid=", 0) == 0)
            looped.pid = static_cast<unsigned>(std::stoul(line.substr(4)));
        else if (words >> kind >> local && local != 0)
            looped.ports.insert(local);
    }
    return looped;
}

std::vector<std::pair<CNetStatKey, CNetStatTimestamps>> recordsOf(const Install& install, unsigned pid)
{
    std::vector<std::pair<CNetStatKey, CNetStatTimestamps>> found;
    for (const auto& record : loadRecords(install))
        if (record.first.m_ullPid == pid)
            found.push_back(record);
    return found;
}

// The events of install armed by its setup with program signed, and read
// once by a first snapshot.
void arm(const Install& install, const std::string& program)
{
    configure(install, "brenquil.events = on\n");
    ASSERT_EQ(install.setup(signatures(sig("g", program))).exitCode, 0) << install.trace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
}

// One connection to 127.0.0.1:port, closed by this end at once, or once
// the server has closed its own (waitForClose); the client's port, 0 when
// it could not connect.
unsigned connectTo(unsigned port, bool waitForClose)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(port));
    socklen_t length = sizeof address;
    unsigned client = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        client = ntohs(address.sin_port);
    EXPECT_NE(client, 0u) << std::strerror(errno);
    char c = 0;
    if (waitForClose)
    {
        EXPECT_EQ(read(fd, &c, 1), 0) << "the server closed its end";
    }
    close(fd);
    return client;
}

// The program behind the release hook of the host's hooks of this build;
// 0 when there are none.
unsigned sharedReleaseHook()
{
    return linkedProgram(connectionEventHooksDir() + "/end");
}

// The tests of the host's hooks themselves (made, shared, removed) need a
// host where no other exploiter of this build has them: ctest runs them
// alone, and they stand aside where another installation has them armed.
#define REQUIRE_HOST_HOOKS_UNUSED()                                                                          \
    do                                                                                                       \
    {                                                                                                        \
        if (fileExists(connectionEventHooksDir()))                                                           \
            GTEST_SKIP() << "another exploiter of this build has the host's connection-event hooks armed: "  \
                         << connectionEventHooksDir();                                                       \
    } while (0)

// Whether a line of trace at MIN holds text.
bool tracedAtMin(const std::string& trace, const std::string& text)
{
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" MIN ") != std::string::npos && line.find(text) != std::string::npos)
            return true;
    return false;
}

// The count that a MIN line of trace tells as "N connections since the
// last snapshot were not recorded"; -1 when no such line is there.
long long lostTold(const std::string& trace)
{
    const std::size_t at = trace.find(" connections since the last snapshot were not recorded");
    if (at == std::string::npos)
        return -1;
    const std::size_t line = trace.rfind('\n', at);
    if (trace.find(" MIN ", line == std::string::npos ? 0 : line) > at)
        return -1;
    const std::size_t count = trace.rfind(' ', at - 1);
    return std::stoll(trace.substr(count + 1, at - count - 1));
}

} // namespace

// N short TCP connections of a signed program (client and accepted ends,
// and its listener) between two snapshots: one record each, with its own
// port, the program's pid and times within the period. With the events
// off, none; clean leaves no pin.
TEST(Events, ShortConnectionsBetweenSnapshotsBecomeRecords)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string program = connloop(dir);
    for (bool on : {true, false})
    {
        SCOPED_TRACE(on ? "events on" : "events off");
        Install install;
        configure(install, on ? "brenquil.events = on\n" : "");
        ASSERT_EQ(install.setup(signatures(sig("g", program))).exitCode, 0);
        EXPECT_EQ(fileExists(install.pinDir() + "/events_ring"), on);
        ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
        const unsigned long long before = static_cast<unsigned long long>(std::time(nullptr));
        const Looped looped = runLoop(program, {"self", "20", "3"});
        // The listener and 20 clients; the accepted ends share the
        // listener's port. A client port the kernel hands out twice gives
        // one key for two connections.
        ASSERT_GE(looped.ports.size(), 2u);
        install.clearTrace();
        ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
        const unsigned long long after = static_cast<unsigned long long>(std::time(nullptr));
        const auto records = recordsOf(install, looped.pid);
        if (!on)
        {
            EXPECT_TRUE(records.empty());
            continue;
        }
        EXPECT_EQ(install.trace().find("Connection events are not read"), std::string::npos)
            << install.trace();
        std::set<unsigned> ports;
        for (const auto& [key, times] : records)
        {
            ports.insert(key.m_nSrcPort);
            EXPECT_EQ(std::string(key.m_strPath.c_str()), program);
            EXPECT_LE(before, times.m_ullStartTime);
            EXPECT_LE(times.m_ullStartTime, times.m_ullEndTime);
            EXPECT_LE(times.m_ullEndTime, after);
        }
        EXPECT_EQ(records.size(), 2 * looped.ports.size() - 1)
            << "the listener and both ends of 20 connections";
        EXPECT_EQ(ports, looped.ports);
        ASSERT_EQ(install.run({"clean"}).exitCode, 0);
        EXPECT_FALSE(fileExists(install.pinDir()));
    }
}

// A kernel that refuses the hooks (here a policy that makes no links) is
// asked once: later snapshots remember the refusal and scan only, saying
// why, until a setup tries again and arms them. The hooks are made only
// where the host has none of this build: the test runs alone.
TEST(HostHooks, ARefusalIsRememberedUntilASetupTriesAgain)
{
    REQUIRE_BPF();
    REQUIRE_HOST_HOOKS_UNUSED();
    TempDir dir;
    const std::string program = connloop(dir);
    Install install;
    const std::string nobpf = std::string(BRENQUIL_HELPERS_DIR) + "/nobpf";
    RunOptions options;
    options.env["BRENQUIL_CONFIG"] = install.dir() / "brenquil.conf";
    const std::string input = install.dir() / "input.xml";
    writeFile(input, signatures(sig("g", program)));
    // A setup that may make no kernel objects at all remembers nothing:
    // it says the snapshots try again, and the next one with the rights
    // arms the events and says so at MIN.
    configure(install, "brenquil.events = on\n");
    const RunResult noBpf =
        runProgram(nobpf, {nobpf, launcherPath(), "setup", "-i", input, "-id", install.exploiter()}, options);
    ASSERT_EQ(noBpf.exitCode, 0) << noBpf.err;
    EXPECT_NE(noBpf.err.find("connection events are off"), std::string::npos) << noBpf.err;
    EXPECT_NE(noBpf.err.find("; each snapshot tries again"), std::string::npos) << noBpf.err;
    install.clearTrace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0);
    EXPECT_TRUE(tracedAtMin(install.trace(), "Connection events armed under")) << install.trace();
    configure(install, "");
    ASSERT_EQ(install.setup(signatures(sig("g", program))).exitCode, 0);
    configure(install, "brenquil.events = on\n");
    const std::string kLinkCreate = "28";
    const std::vector<std::string> refused{nobpf,      "--command", kLinkCreate,        launcherPath(),
                                           "snapshot", "-id",       install.exploiter()};
    const char kScansOnly[] = "Connection events are not read, the snapshot scans only: ";
    const char kTried[] = "The connection events under";
    struct Step
    {
        const char* what;
        bool policy;  // under the policy that makes no links
        bool tries;   // the snapshot loads the hooks
        bool refused; // and says it scans only
    };
    const Step steps[] = {
        {"first snapshot under the policy", true, true, true},
        {"second snapshot under the policy", true, false, true},
        {"snapshot without the policy, before a setup", false, false, true},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        install.clearTrace();
        const RunResult r = step.policy ? runProgram(nobpf, refused, options) : install.run({"snapshot"});
        ASSERT_EQ(r.exitCode, 0) << r.err << install.trace();
        EXPECT_EQ(r.err, "") << "what the loader says goes to the trace";
        const std::string trace = install.trace();
        EXPECT_EQ(trace.find(kTried) != std::string::npos, step.tries) << trace;
        // Written by the events' loader inside a scope opened elsewhere: the
        // line names the loader's file.
        if (step.tries)
        {
            EXPECT_NE(trace.find("NetStatEvents.cpp:"), std::string::npos) << trace;
        }
        EXPECT_EQ(trace.find(kScansOnly) != std::string::npos, step.refused) << trace;
        // The change told at MIN once: when the refusal is met, not after.
        EXPECT_EQ(tracedAtMin(trace, "Connection events are off under"), step.tries) << trace;
        if (!step.tries)
        {
            EXPECT_NE(trace.find("refused the connection events' hooks: Operation not permitted (since this "
                                 "boot; a setup tries again)"),
                      std::string::npos)
                << trace;
        }
    }
    ASSERT_EQ(install.setup(signatures(sig("g", program))).exitCode, 0) << install.trace();
    EXPECT_TRUE(fileExists(install.pinDir() + "/events_ring"));
    install.clearTrace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0);
    EXPECT_EQ(install.trace().find(kScansOnly), std::string::npos) << install.trace();
}

// A snapshot whose look at the kernel objects fails (EPERM at any one of
// its bpf() calls, as a policy may answer) loses no connection event: it
// either does its whole work or fails and stores nothing, and leaves the
// pins and what waits in them to the next snapshot, which records every
// connection. One that arms the events (its ring's pins gone, as after a
// reboot; the host's hooks there) and fails leaves nothing half made that
// keeps the next from arming them.
TEST(Events, AFailedLookAtThePinsLosesNoEvent)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string program = connloop(dir);
    for (const bool arming : {false, true})
    {
        SCOPED_TRACE(arming ? "a snapshot that arms" : "a snapshot that drains");
        // Another exploiter keeps the host's hooks there: the snapshot that
        // arms puts its ring into them and loads no program (a load that
        // fails is a refusal, remembered until a setup).
        Install keeper;
        ASSERT_NO_FATAL_FAILURE(arm(keeper, program));
        Install install;
        ASSERT_NO_FATAL_FAILURE(arm(install, program));
        int injected = 0;
        for (int nth = 1; nth < 400; ++nth)
        {
            SCOPED_TRACE("EPERM at bpf() call " + std::to_string(nth));
            if (arming)
            {
                for (const char* pin : {"events_ring", "events_counters"})
                {
                    ASSERT_EQ(::unlink((install.pinDir() + "/" + pin).c_str()), 0) << pin;
                }
            }
            const Looped looped = runLoop(program, {"self", "2", "1"});
            ASSERT_GE(looped.ports.size(), 2u);
            const std::string log = dir / "faults.log";
            ::remove(log.c_str());
            RunOptions options;
            preloadFault(options, "bpf:cmd=:" + std::to_string(nth) + ":EPERM", log);
            install.clearTrace();
            const RunResult faulted = install.run({"snapshot"}, options);
            if (!fileExists(log))
            {
                EXPECT_EQ(faulted.exitCode, 0) << install.trace();
                break; // the snapshot makes fewer calls
            }
            ++injected;
            const std::string trace = install.trace();
            // Done, or failed with nothing stored: never an exit 0 that did
            // not read the events (none wait where they are armed anew).
            if (faulted.exitCode == 0 && !arming)
            {
                EXPECT_EQ(trace.find("Connection events are not read"), std::string::npos) << trace;
                EXPECT_EQ(recordsOf(install, looped.pid).size(), 2 * looped.ports.size() - 1) << trace;
            }
            EXPECT_EQ(lostTold(trace), -1) << trace;
            install.clearTrace();
            ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
            if (arming)
            {
                // Armed now: what the program does next is recorded.
                EXPECT_TRUE(fileExists(install.pinDir() + "/events_ring")) << install.trace();
                const Looped after = runLoop(program, {"self", "2", "1"});
                install.clearTrace();
                ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
                EXPECT_EQ(recordsOf(install, after.pid).size(), 2 * after.ports.size() - 1)
                    << install.trace();
            }
            else
            {
                EXPECT_EQ(recordsOf(install, looped.pid).size(), 2 * looped.ports.size() - 1)
                    << "every connection, after a snapshot that could not look:\n"
                    << readFile(log) << install.trace();
            }
            EXPECT_EQ(lostTold(install.trace()), -1) << install.trace();
        }
        EXPECT_GT(injected, 5);
    }
}

// A signed link that now leads to another program: the snapshot that
// sees it has the hooks watch that program, so that its short connections
// made before the next snapshot are recorded by it.
TEST(Events, ASignedLinkThatChangesIsWatchedFromTheSnapshotThatSeesIt)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string first = connloop(dir);
    const std::string second = connloop(dir);
    const std::string link = dir / "signed";
    ASSERT_EQ(symlink(first.c_str(), link.c_str()), 0);
    Install install;
    ASSERT_NO_FATAL_FAILURE(arm(install, link));
    const std::string next = dir / "signed.next";
    ASSERT_EQ(symlink(second.c_str(), next.c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
    const Looped looped = runLoop(second, {"self", "3", "0"});
    install.clearTrace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
    EXPECT_EQ(recordsOf(install, looped.pid).size(), 2 * looped.ports.size() - 1) << install.trace();
}

// An exploiter whose pins went without a word (removed by hand, or with
// its package) leaves the host's hooks at the next snapshot of another:
// its ring is freed, and the other's events go on.
TEST(Events, AnExploiterWhosePinsWentLeavesTheHooksAtAnothersSnapshot)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string program = connloop(dir);
    Install gone;
    Install stays;
    ASSERT_NO_FATAL_FAILURE(arm(gone, program));
    ASSERT_NO_FATAL_FAILURE(arm(stays, program));
    const int ring = bpf_obj_get((gone.pinDir() + "/events_ring").c_str());
    ASSERT_GE(ring, 0) << std::strerror(errno);
    bpf_map_info info{};
    __u32 length = sizeof info;
    ASSERT_EQ(bpf_obj_get_info_by_fd(ring, &info, &length), 0);
    ::close(ring);
    // Until a mend, the hooks hold its ring (another exploiter's run may
    // mend first: any run of any exploiter does).
    std::filesystem::remove_all(gone.pinDir());
    const Looped looped = runLoop(program, {"self", "3", "0"});
    ASSERT_EQ(stays.run({"snapshot"}).exitCode, 0) << stays.trace();
    EXPECT_EQ(recordsOf(stays, looped.pid).size(), 2 * looped.ports.size() - 1) << stays.trace();
    // A map goes once its last holder lets it go, which the kernel does a
    // moment later.
    bool freed = false;
    for (int wait = 0; wait < 100 && !freed; ++wait)
    {
        const int fd = bpf_map_get_fd_by_id(info.id);
        freed = fd < 0;
        if (fd >= 0)
            ::close(fd);
        else
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(freed) << "the ring of the exploiter that went is still held";
}

// Hooks armed anew (a setup with another ring size) leave what waits in
// the ring before for the next snapshot: every connection is recorded and
// none is told as lost.
TEST(Events, ArmedAnewTheWaitingConnectionsAreRecorded)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string program = connloop(dir);
    Install install;
    ASSERT_NO_FATAL_FAILURE(arm(install, program));
    const Looped looped = runLoop(program, {"self", "3", "1"});
    ASSERT_GE(looped.ports.size(), 2u);
    configure(install, "brenquil.events = on\nbrenquil.events_ring_kib = 64\n");
    ASSERT_EQ(install.setup(signatures(sig("g", program))).exitCode, 0) << install.trace();
    install.clearTrace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
    EXPECT_EQ(recordsOf(install, looped.pid).size(), 2 * looped.ports.size() - 1) << install.trace();
    EXPECT_EQ(lostTold(install.trace()), -1) << install.trace();
    EXPECT_FALSE(fileExists(install.pinDir() + "/events_ring_before"));
}

// A watched server's short connections that the peer closes first end in
// CLOSE_WAIT; they are recorded as ESTABLISHED, as the snapshots saw them
// while they lived, and so pass the state filter of the shipped example
// input (ESTABLISHED, LISTEN, SYN_SENT).
TEST(Events, ConnectionsArePassedByTheStateTheyLivedIn)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string program = connloop(dir);
    std::string example = readFile(std::string(BRENQUIL_TEST_FIXTURES) + "/../../docs/example-input.xml");
    const std::string signed_ = "name=\"/usr/bin/curl\"";
    const std::size_t at = example.find(signed_);
    ASSERT_NE(at, std::string::npos);
    example.replace(at, signed_.size(), "name=\"" + program + "\"");
    Install install;
    configure(install, "brenquil.events = on\n");
    ASSERT_EQ(install.setup(example).exitCode, 0) << install.trace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
    // The server holds each connection 300 ms; the client closes at once.
    Holder server(program, {program, "serve", "3", "300"});
    const unsigned port = server.port("port");
    ASSERT_NE(port, 0u) << server.line();
    std::set<unsigned> clients;
    for (int i = 0; i < 3; ++i)
        clients.insert(connectTo(port, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    install.clearTrace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
    std::set<unsigned> recorded;
    for (const auto& [key, times] : recordsOf(install, static_cast<unsigned>(server.pid())))
        if (key.m_nDstPort != 0)
        {
            EXPECT_EQ(std::string(times.m_strProtocolState.c_str()), "ESTABLISHED");
            recorded.insert(key.m_nDstPort);
        }
    EXPECT_EQ(recorded, clients) << install.trace();
}

// Hooks of ours that no pin of the BPF file system holds (one moved away,
// or mounted over, as here in a mount namespace of its own) are told, and
// no second set is armed beside them.
TEST(Events, HooksThatNoPinHoldsAreToldAndNotDoubled)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string program = connloop(dir);
    Install armed;
    configure(armed, "brenquil.events = on\n");
    ASSERT_EQ(armed.setup(signatures(sig("g", program))).exitCode, 0);
    ASSERT_TRUE(fileExists(connectionEventHooksDir() + "/end"));
    // Hooks loaded moments ago may be another run's on their way to their
    // pins: only older ones count.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Install hidden;
    configure(hidden, "brenquil.events = on\n");
    writeFile(hidden.dir() / "input.xml", signatures(sig("g", program)));
    const std::string script = "mount -t bpf bpf /sys/fs/bpf && exec \"$0\" \"$@\"";
    RunOptions options;
    options.env["BRENQUIL_CONFIG"] = hidden.dir() / "brenquil.conf";
    const RunResult r =
        runProgram("/usr/bin/unshare",
                   {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                    launcherPath(), "setup", "-i", hidden.dir() / "input.xml", "-id", hidden.exploiter()},
                   options);
    ASSERT_EQ(r.exitCode, 0) << r.err << hidden.trace();
    EXPECT_NE(r.err.find("that no pin under /sys/fs/bpf/brenquil holds"), std::string::npos) << r.err;
    EXPECT_NE(hidden.trace().find("no other set is armed beside them"), std::string::npos) << hidden.trace();
    // A clean there cannot reach them either, and says so.
    hidden.clearTrace();
    const RunResult cleaned =
        runProgram("/usr/bin/unshare",
                   {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                    launcherPath(), "clean", "-id", hidden.exploiter()},
                   options);
    ASSERT_EQ(cleaned.exitCode, 0) << cleaned.err << hidden.trace();
    EXPECT_NE(hidden.trace().find("stay attached to the cgroup root"), std::string::npos) << hidden.trace();
}

// Another user's copy of the signed program under the same file name,
// flooding with short connections, cannot push the real program's out of
// the ring: the kernel confirms the signed files by their inode, and an
// unconfirmed name fills only its share of the ring, its losses told apart.
TEST(Events, AnotherUsersCopyCannotPushTheSignedProgramOut)
{
    REQUIRE_BPF();
    struct Flood
    {
        const char* ring; // the configuration's line, or none for the default
        std::vector<std::string> args;
    };
    const Flood floods[] = {
        {"brenquil.events_ring_kib = 64\n", {"self", "2000", "0"}},
        {"", {"udp4", "9", "250000"}},
    };
    for (const Flood& flood : floods)
    {
        SCOPED_TRACE(flood.args[0]);
        TempDir dir;
        const std::string program = connloop(dir);
        // The copy, where another user may run it: a directory of its own
        // that every user can enter, under the same file name.
        char shared[] = "/tmp/brenquil-flood-XXXXXX";
        ASSERT_NE(mkdtemp(shared), nullptr);
        struct Removed
        {
            std::string path;
            ~Removed() { std::filesystem::remove_all(path); }
        } removed{shared};
        ASSERT_EQ(chmod(shared, 0755), 0);
        const std::string copy = std::string(shared) + program.substr(program.rfind('/'));
        writeFile(copy, readFile(program));
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);

        Install install;
        configure(install, std::string("brenquil.events = on\n") + flood.ring);
        ASSERT_EQ(install.setup(signatures(sig("g", program))).exitCode, 0);
        ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      copy};
        argv.insert(argv.end(), flood.args.begin(), flood.args.end());
        const RunResult flooded = runProgram(argv[0], argv);
        ASSERT_EQ(flooded.exitCode, 0) << flooded.err;
        const Looped looped = runLoop(program, {"self", "50", "0"});
        install.clearTrace();
        ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
        EXPECT_EQ(recordsOf(install, looped.pid).size(), 2 * looped.ports.size() - 1) << install.trace();
        EXPECT_EQ(lostTold(install.trace()), -1) << install.trace();
        EXPECT_TRUE(tracedAtMin(install.trace(),
                                "connections of programs with a signed name that are no signed file"))
            << install.trace();
    }
}

// A connection seen open by one snapshot and closed before the next is one
// record, whose end is its close.
TEST(Events, SeenOpenThenClosedIsOneRecord)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string program = connloop(dir);
    Install install;
    configure(install, "brenquil.events = on\n");
    ASSERT_EQ(install.setup(signatures(sig("g", program))).exitCode, 0);
    // One connection to a listener of its own, held 3 s; the first
    // snapshot falls into that time, the second after the close.
    Looped looped;
    std::thread loop([&] { looped = runLoop(program, {"self", "1", "3000"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const RunResult first = install.run({"snapshot"});
    const auto records = loadRecords(install);
    loop.join();
    ASSERT_EQ(first.exitCode, 0) << install.trace();
    ASSERT_EQ(records.size(), 3u) << "the listener and both ends, open";
    const unsigned long long seen = records.begin()->second.m_ullEndTime;
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
    const auto after = recordsOf(install, looped.pid);
    ASSERT_EQ(after.size(), 3u) << "one record each, not one more for the close";
    for (const auto& [key, times] : after)
    {
        EXPECT_LE(times.m_ullStartTime, seen);
        EXPECT_GT(times.m_ullEndTime, seen) << "the close, after the first snapshot";
    }
}

// A ring of one page: what fitted is recorded, the rest is counted and
// told at MIN by the next snapshot, and nothing is recorded twice.
TEST(Events, ATinyRingTellsWhatItLost)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string program = connloop(dir);
    Install install;
    configure(install, "brenquil.events = on\nbrenquil.events_ring_kib = 4\n");
    ASSERT_EQ(install.setup(signatures(sig("g", program))).exitCode, 0);
    const Looped looped = runLoop(program, {"self", "100", "0"});
    install.clearTrace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
    const auto records = recordsOf(install, looped.pid);
    EXPECT_GT(records.size(), 0u);
    EXPECT_LT(records.size(), looped.ports.size());
    const long long told = lostTold(install.trace());
    ASSERT_GE(told, 0) << install.trace();
    const auto lost = static_cast<unsigned long long>(told);
    // One event a socket (the listener and both ends of each connection):
    // what did not fit is counted, what fitted gives a record a key.
    const std::size_t sockets = 201;
    EXPECT_GT(lost, 0u);
    EXPECT_LT(records.size(), sockets);
    // Every key of which no event fitted has a lost one.
    EXPECT_GE(records.size() + lost, 2 * looped.ports.size() - 1);
    for (const auto& [key, times] : records)
        EXPECT_EQ(looped.ports.count(key.m_nSrcPort), 1u);
    // The count is told once.
    install.clearTrace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0);
    EXPECT_EQ(install.trace().find("were not recorded"), std::string::npos);
}

// A snapshot that reads the events and then fails to store its records
// leaves them in the ring, and their lost count unread: the next snapshot
// records them and tells the count.
TEST(Events, ASnapshotThatStoresNothingLeavesTheEventsToTheNext)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string program = connloop(dir);
    Install install;
    // A page of ring holds some twenty events: 41 sockets overflow it.
    configure(install, "brenquil.events = on\nbrenquil.events_ring_kib = 4\n");
    ASSERT_EQ(install.setup(signatures(sig("g", program))).exitCode, 0);
    const Looped looped = runLoop(program, {"self", "20", "0"});

    RunOptions failing;
    preloadFault(failing, "rename:netstat.dat:1:EIO");
    install.clearTrace();
    ASSERT_NE(install.run({"snapshot"}, failing).exitCode, 0) << install.trace();
    EXPECT_NE(install.trace().find("were not recorded"), std::string::npos) << install.trace();
    EXPECT_TRUE(recordsOf(install, looped.pid).empty());

    install.clearTrace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
    const auto records = recordsOf(install, looped.pid);
    const long long told = lostTold(install.trace());
    ASSERT_GE(told, 0) << "the count, told again: " << install.trace();
    const auto lost = static_cast<unsigned long long>(told);
    EXPECT_GT(records.size(), 0u);
    EXPECT_GT(lost, 0u);
    EXPECT_GE(records.size() + lost, 2 * looped.ports.size() - 1);

    // Taken out of the ring once stored: the next snapshot has none of them.
    install.clearTrace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0);
    EXPECT_EQ(install.trace().find("were not recorded"), std::string::npos);
    EXPECT_EQ(recordsOf(install, looped.pid).size(), records.size());
}

// A signed server that listened before setup armed the hooks: its listener
// has no storage for the connections it accepts to copy, so the hooks take
// its program from the socket iterator's reading of it. The connections it
// accepts between two snapshots are recorded, each with its client's port.
TEST(Events, AListenerMadeBeforeSetupHasItsAcceptedConnectionsRecorded)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string program = connloop(dir);
    Holder server(program, {program, "serve", "3", "50"});
    const unsigned port = server.port("port");
    ASSERT_NE(port, 0u) << server.line();
    Install install;
    ASSERT_NO_FATAL_FAILURE(arm(install, program));

    std::set<unsigned> clients;
    for (int i = 0; i < 3; ++i)
        clients.insert(connectTo(port, true));
    install.clearTrace();
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
    std::set<unsigned> accepted;
    for (const auto& [key, times] : recordsOf(install, static_cast<unsigned>(server.pid())))
    {
        EXPECT_EQ(key.m_nSrcPort, port);
        if (key.m_nDstPort != 0)
            accepted.insert(key.m_nDstPort);
    }
    EXPECT_EQ(accepted, clients);
}

// Every exploiter with events on shares one set of hooks: a socket passes
// one, whichever exploiters sign its program, and each of them records its
// connections (two installations that sign one program both record them,
// a third its own program's alone). The hooks go with the last exploiter's
// clean, and a kill at any step of a setup leaves nothing that the next
// clean does not take away.
TEST(HostHooks, ExploitersShareOneSetWhichGoesWithTheLast)
{
    REQUIRE_BPF();
    REQUIRE_HOST_HOOKS_UNUSED();
    TempDir dir;
    const std::string shared = connloop(dir);
    const std::string own = connloop(dir);
    // The first setup makes the hooks; the others' arm into them and
    // attach none of their own (whatever other builds on the host do).
    Install installs[3];
    const std::string programs[3] = {shared, shared, own};
    unsigned hook = 0;
    for (int i = 0; i < 3; ++i)
    {
        configure(installs[i], "brenquil.events = on\n");
        ASSERT_EQ(installs[i].setup(signatures(sig("g", programs[i]))).exitCode, 0) << installs[i].trace();
        ASSERT_EQ(installs[i].run({"snapshot"}).exitCode, 0) << installs[i].trace();
        if (i == 0)
            hook = sharedReleaseHook();
        EXPECT_EQ(sharedReleaseHook(), hook) << "one set for the three";
        EXPECT_EQ(attachedPrograms(BPF_CGROUP_INET_SOCK_RELEASE).count(hook), 1u);
        EXPECT_FALSE(fileExists(installs[i].pinDir() + "/events_end")) << "no hooks of an exploiter's own";
    }
    ASSERT_NE(hook, 0u);

    const Looped ofShared = runLoop(shared, {"self", "10", "0"});
    const Looped ofOwn = runLoop(own, {"self", "10", "0"});
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_EQ(installs[i].run({"snapshot"}).exitCode, 0) << installs[i].trace();
        const Looped& mine = i < 2 ? ofShared : ofOwn;
        const Looped& theirs = i < 2 ? ofOwn : ofShared;
        std::set<unsigned> ports;
        for (const auto& [key, times] : recordsOf(installs[i], mine.pid))
            ports.insert(key.m_nSrcPort);
        EXPECT_EQ(ports, mine.ports);
        EXPECT_TRUE(recordsOf(installs[i], theirs.pid).empty());
    }
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(installs[i].run({"clean"}).exitCode, 0) << installs[i].trace();
        EXPECT_EQ(sharedReleaseHook() != 0, i < 2) << "after the clean of exploiter " << i;
    }
    EXPECT_EQ(attachedPrograms(BPF_CGROUP_INET_SOCK_RELEASE).count(hook), 0u);

    // Setups killed at every moment of their arming: the clean that
    // follows leaves no hook and no pin, beside an exploiter that has its
    // iterator's pins but no events (hooks that serve no one must go even
    // where the pins' base stays).
    Install idle;
    ASSERT_EQ(idle.setup(signatures(sig("g", own))).exitCode, 0) << idle.trace();
    Install killed;
    configure(killed, "brenquil.events = on\n");
    writeFile(killed.dir() / "input.xml", signatures(sig("g", own)));
    int leaks = 0;
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        RunOptions options;
        options.env["BRENQUIL_CONFIG"] = killed.dir() / "brenquil.conf";
        options.killAfterMs = 2 * attempt;
        (void)runProgram(
            launcherPath(),
            {launcherPath(), "setup", "-i", killed.dir() / "input.xml", "-id", killed.exploiter()}, options);
        const unsigned made = sharedReleaseHook();
        ASSERT_EQ(killed.run({"clean"}).exitCode, 0) << killed.trace();
        leaks += fileExists(connectionEventHooksDir()) ||
                         (made != 0 && attachedPrograms(BPF_CGROUP_INET_SOCK_RELEASE).count(made) != 0)
                     ? 1
                     : 0;
    }
    EXPECT_EQ(leaks, 0);
}
