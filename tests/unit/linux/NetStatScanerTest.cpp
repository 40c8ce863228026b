// Scans of the live system about sockets that the test's own helper holds.

#include "linux/NetStatScaner.h"

#include "NetScanner.h"
#include "Holder.h"
#include "ScanTestSupport.h"
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// What the holder says it holds, in the form of describe(info, false).
std::vector<std::string> expected(const Holder& holder)
{
    // A port of 0 means that the holder has no such socket, so a family whose ports are all 0 adds
    // no line.
    std::vector<std::string> lines;
    struct Family
    {
        const char* tag;
        const char* loopback;
        const char* any;
    };
    for (Family f : {Family{"4", "127.0.0.1", "0.0.0.0"}, Family{"6", "::1", "::"}})
    {
        std::string t = f.tag;
        unsigned listen = holder.port("tcp" + t + "_listen");
        unsigned client = holder.port("tcp" + t + "_client");
        unsigned udp = holder.port("udp" + t);
        std::string lo = f.loopback;
        if (listen != 0)
            lines.push_back("TCP" + t + " " + lo + ":" + std::to_string(listen) + " -> " + f.any +
                            ":0 LISTEN");
        if (client != 0)
        {
            // Both ends of the loopback connection belong to the holder, so it gives two lines
            // with the ports swapped: with listen 5000 and client 40000, one is 40000 -> 5000 and
            // the other 5000 -> 40000.
            lines.push_back("TCP" + t + " " + lo + ":" + std::to_string(client) + " -> " + lo + ":" +
                            std::to_string(listen) + " ESTABLISHED");
            lines.push_back("TCP" + t + " " + lo + ":" + std::to_string(listen) + " -> " + lo + ":" +
                            std::to_string(client) + " ESTABLISHED");
        }
        if (udp != 0)
            lines.push_back("UDP" + t + " " + lo + ":" + std::to_string(udp) + " -> " + f.any + ":0 CLOSED");
    }
    // Sorted as text, like the results of socketsOf and recordsOf, so whole vectors can be
    // compared whatever the order of the scan.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Gives 0 when stat fails, which looks the same as an empty file.
unsigned long long fileSize(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

std::string currentUser()
{
    struct passwd* entry = getpwuid(geteuid());
    // A uid without an entry in the user database gives null, and its digits then serve as the
    // name.
    return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

// The infos of one process, without their process fields; the process
// fields must be the same in all of them.
std::vector<std::string> socketsOf(const std::list<CNetStatInfo>& infos, unsigned pid,
                                   const std::string& path, unsigned long long bytes)
{
    std::vector<std::string> lines;
    for (const CNetStatInfo& info : infos)
    {
        // The live system has sockets of other processes too. A pid that the scan did not find
        // gives an empty vector, which fails against a list that has lines.
        if (info.m_ullPid != pid)
            continue;
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void.
        EXPECT_EQ(std::string(info.m_strPath.c_str()), path);
        EXPECT_EQ(info.m_ullSize, bytes);
        EXPECT_EQ(std::string(info.m_strUser.c_str()), currentUser());
        lines.push_back(describe(info, false));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::list<CNetStatInfo> scanLive(const std::set<std::string>* executables = nullptr)
{
    ScopedProcRoot root("");
    CNetConfig config;
    std::list<CNetStatInfo> out;
    CNetStatScaner scanner;
    eNetResult result = executables != nullptr ? scanner.GetNetStats(config, out, *executables)
                                               : scanner.GetNetStats(config, out);
    EXPECT_EQ(result, eNetOk);
    return out;
}

// "127.0.0.1:80", "[::1]:80", "0.0.0.0:*", "[::]:*" in the form of describe().
std::string fromSs(const std::string& endpoint)
{
    // An IPv6 host has colons of its own, so only the last one parts off the port: "[::1]:80"
    // gives "[::1]" and "80".
    std::size_t colon = endpoint.rfind(':');
    std::string host = endpoint.substr(0, colon);
    std::string port = endpoint.substr(colon + 1);
    if (!host.empty() && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    return host + ":" + (port == "*" ? "0" : port);
}

} // namespace

// Sets the holder's own account against the scan, with and without a signature set, and then
// against ss. The part with ss comes last, so a machine without it still runs the checks of the
// scan.
TEST(NetStatLive, FindsTheHoldersSocketsAsSsDoes)
{
    Holder holder;
    ASSERT_TRUE(holder.ready()) << holder.line();
    // With no port at all, expected() would be empty and would agree with a scan that found
    // nothing.
    ASSERT_NE(holder.port("tcp4_listen"), 0u);
    ASSERT_NE(holder.port("udp4"), 0u);

    const std::vector<std::string> want = expected(holder);
    const unsigned long long bytes = fileSize(holder.path());
    std::list<CNetStatInfo> all = scanLive();
    EXPECT_EQ(socketsOf(all, holder.pid(), holder.path(), bytes), want);

    // The signature set leaves the holder's infos as they were.
    std::set<std::string> signed_{holder.path()};
    // With the set given, each info that is left must carry the signed path, whatever its pid.
    std::list<CNetStatInfo> only = scanLive(&signed_);
    EXPECT_EQ(socketsOf(only, holder.pid(), holder.path(), bytes), want);
    for (const CNetStatInfo& info : only)
        EXPECT_EQ(std::string(info.m_strPath.c_str()), holder.path()) << describe(info);

    std::string ss;
    for (const char* candidate : {"/usr/bin/ss", "/bin/ss", "/usr/sbin/ss", "/sbin/ss"})
        if (access(candidate, X_OK) == 0)
        {
            ss = candidate;
            break;
        }
    if (ss.empty())
        GTEST_SKIP() << "ss is not installed";
    // The p option adds the pid= text that picks out the holder's lines, n keeps ports as numbers,
    // a includes listening sockets, and H leaves out the header.
    RunResult listing = runProgram(ss, {ss, "-tanupH"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    std::vector<std::string> theirs;
    std::istringstream lines(listing.out);
    // The comma ends the number, so pid 123 does not also pick lines with pid=1234.
    const std::string mark = "pid=" + std::to_string(holder.pid()) + ",";
    for (std::string line; std::getline(lines, line);)
    {
        if (line.find(mark) == std::string::npos)
            continue;
        std::istringstream words(line);
        std::string netid, state, recvq, sendq, local, peer;
        words >> netid >> state >> recvq >> sendq >> local >> peer;
        // ss prints the same netid for both families; the bracket before an IPv6 host tells them
        // apart.
        std::string version = local.front() == '[' ? "6" : "4";
        // ss shortens two of the names that describe() uses; LISTEN is the same in both.
        std::string name = state == "ESTAB" ? "ESTABLISHED" : state == "UNCONN" ? "CLOSED" : state;
        theirs.push_back((netid == "tcp" ? "TCP" : "UDP") + version + " " + fromSs(local) + " -> " +
                         fromSs(peer) + " " + name);
    }
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(theirs, want);
}

// A program whose file was removed while it runs is still found under its
// path, with the size of the running image.
TEST(NetStatLive, DeletedExecutableKeepsItsPath)
{
    Holder holder;
    ASSERT_TRUE(holder.ready()) << holder.line();
    const std::string copy = holder.path();
    // Taken before the unlink, since stat on the path fails afterwards. The check for more than 0
    // rules out a stat that had already failed here.
    const unsigned long long bytes = fileSize(copy);
    ASSERT_GT(bytes, 0u);
    // The kernel keeps the file's content as long as the process runs it, so only the name is gone
    // and /proc/PID/exe still leads to the image.
    ASSERT_EQ(unlink(copy.c_str()), 0);
    // readlink writes no terminating zero; the zeroed buffer and the length less one supply it.
    char link[PATH_MAX] = {0};
    std::string exe = "/proc/" + std::to_string(holder.pid()) + "/exe";
    ASSERT_GT(readlink(exe.c_str(), link, sizeof link - 1), 0);
    // Proves the premise of the test: the link text now ends in " (deleted)", and the scan has to
    // report the path without it.
    ASSERT_EQ(std::string(link), copy + " (deleted)");

    std::list<CNetStatInfo> all = scanLive();
    EXPECT_EQ(socketsOf(all, holder.pid(), copy, bytes), expected(holder));
    // The set holds the plain path, so the running image must match it although its link text
    // differs.
    std::set<std::string> signed_{copy};
    std::list<CNetStatInfo> only = scanLive(&signed_);
    EXPECT_EQ(socketsOf(only, holder.pid(), copy, bytes), expected(holder));
}

namespace
{

// The order of the candidates is the order of preference. An empty result means that none can be
// run, and the tests skip on it.
std::string firstExecutable(const std::vector<std::string>& candidates)
{
    for (const std::string& candidate : candidates)
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return "";
}

// A copy of the helper that only the calling test signs.
std::string helperCopy(const TempDir& dir, const std::string& name)
{
    const std::string copy = dir / name;
    writeFile(copy, readFile(std::string(BRENQUIL_HELPERS_DIR) + "/sockholder"));
    // A Holder can start the copy only once it has execute permission.
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
    return copy;
}

std::string netNamespaceOf(unsigned pid)
{
    // The link text looks like net:[4026532001], and two processes share a network namespace when
    // their texts are equal. A link that cannot be read gives an empty string.
    char link[64] = {0};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    return readlink(path.c_str(), link, sizeof link - 1) > 0 ? link : "";
}

// Setup with the one signature of path, in install.
void signOnly(const Install& install, const std::string& path)
{
    // The path goes into the XML attribute as it is, so it must hold no character that XML would
    // need escaped.
    RunResult setup = install.setup("<QelCli><NetSignatures><NetSignature guid=\"g\" name=\"" + path +
                                    "\"/></NetSignatures></QelCli>");
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
}

// The stored records of pid, in the form of describe(info, false), or
// nothing when there is no records file.
std::vector<std::string> recordsOf(const Install& install, unsigned pid)
{
    std::vector<std::string> lines;
    CNetScanner scanner;
    CNetSerializer in;
    if (in.Open(install.cacheFile("netstat.dat").c_str(), "rb") != eNetOk)
        return lines;
    EXPECT_EQ(scanner.DeSerializeNetStat(in), eNetOk);
    for (const auto& [key, times] : scanner.m_mapNetStat)
    {
        if (key.m_ullPid != pid)
            continue;
        // Never the uid in place of the name after a failed lookup.
        EXPECT_EQ(std::string(key.m_strUser.c_str()), currentUser());
        // The endpoints are in the map's key but the state is in its value, so an info is put
        // together from both before describe() can give the form that expected() uses.
        CNetStatInfo info;
        info.m_strProtocolType = key.m_strProtocolType;
        info.m_nProtocolVersion = key.m_nProtocolVersion;
        info.m_strSrcAddress = key.m_strSrcAddress;
        info.m_nSrcPort = key.m_nSrcPort;
        info.m_strDstAddress = key.m_strDstAddress;
        info.m_nDstPort = key.m_nDstPort;
        info.m_strProtocolState = times.m_strProtocolState;
        lines.push_back(describe(info, false));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

// A helper in a network namespace of its own (as a container runs) beside
// one in the scanner's: one snapshot records both, each with its own pid,
// addresses and states, while ss in the scanner's namespace sees only the
// second.
TEST(NetStatLive, HelperInAnotherNetworkNamespace)
{
    const std::string unshare = firstExecutable({"/usr/bin/unshare", "/bin/unshare"});
    const std::string ip = firstExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    if (unshare.empty() || ip.empty())
        GTEST_SKIP() << "unshare (util-linux) or ip (iproute2) is not installed";
    TempDir dir;
    const std::string copy = helperCopy(dir, "sockholder-netns");
    // A new network namespace starts with its loopback down, so the shell brings lo up before the
    // helper binds to it. The word after the script becomes $0, which is the copy, and exec keeps
    // the shell's pid for the helper. If ip fails, && keeps the helper from starting and ready()
    // is false.
    Holder inside(copy, {unshare, "--net", "/bin/sh", "-c", ip + " link set lo up && exec \"$0\"", copy});
    if (!inside.ready())
        GTEST_SKIP() << "no network namespace can be created here (unshare --net, ip link set lo up)";
    Holder outside(copy);
    ASSERT_TRUE(outside.ready());
    // Without this check the test could pass with both helpers in one namespace.
    ASSERT_NE(netNamespaceOf(inside.pid()), netNamespaceOf(outside.pid()));
    ASSERT_NE(inside.port("tcp4_client"), 0u);
    ASSERT_NE(inside.port("udp4"), 0u);
    // IPv6 is asked for inside only when the outer helper has it, so a machine without it still
    // runs the test.
    if (outside.port("tcp6_client") != 0)
    {
        ASSERT_NE(inside.port("tcp6_client"), 0u) << "::1 is missing in the new namespace";
    }

    Install install;
    // Both helpers run the same file, so this one signature covers them both.
    signOnly(install, copy);
    RunResult snapshot = install.run({"snapshot"});
    ASSERT_EQ(snapshot.exitCode, 0) << install.trace();
    EXPECT_EQ(recordsOf(install, inside.pid()), expected(inside));
    EXPECT_EQ(recordsOf(install, outside.pid()), expected(outside));

    // The scan that keeps no row store (untraced) finds the same.
    class Recorder : public CNetStatSink
    {
    public:
        eNetResult Take(const CNetStatInfo& info) override
        {
            infos.push_back(info);
            return eNetOk;
        }
        std::list<CNetStatInfo> infos;
    };
    Recorder sink;
    CNetConfig config;
    {
        // The block limits the capture to this one scan, while the sink outside it keeps the infos
        // for the checks that follow.
        TraceCapture traces;
        ASSERT_EQ(CNetStatScaner().GetNetStats(config, sink, {copy}), eNetOk);
        // The other namespace's tables came from the kernel's dump.
        const std::string link = netNamespaceOf(inside.pid());
        // The prefix "net:[" takes 5 characters and the closing bracket 1: of the 16 in
        // net:[4026532001], the 10 from index 5 are the inode.
        const std::string inode = link.substr(5, link.size() - 6); // net:[INODE]
        const std::string text = traces.text();
        const std::size_t begin = text.find("Reading the tables of net namespace " + inode + " through");
        ASSERT_NE(begin, std::string::npos) << text;
        // Cuts out the part of the trace about this namespace, so a table read for another one
        // cannot satisfy the check. The search starts at begin + 1 to pass over the heading
        // itself; with no later heading, npos - begin is still long enough for substr to take the
        // rest.
        const std::string read = text.substr(begin, text.find("Reading the tables", begin + 1) - begin);
        for (const char* table : {"TCPv4", "UDPv4"})
            EXPECT_NE(read.find(std::string(table) + " read through sock_diag"), std::string::npos) << read;
    }
    EXPECT_EQ(socketsOf(sink.infos, inside.pid(), copy, fileSize(copy)), expected(inside));
    EXPECT_EQ(socketsOf(sink.infos, outside.pid(), copy, fileSize(copy)), expected(outside));

    const std::string ss = firstExecutable({"/usr/bin/ss", "/bin/ss", "/usr/sbin/ss", "/sbin/ss"});
    if (ss.empty())
        GTEST_SKIP() << "ss is not installed";
    RunResult listing = runProgram(ss, {ss, "-tanupH"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_EQ(listing.out.find("pid=" + std::to_string(inside.pid()) + ","), std::string::npos)
        << listing.out;
    // Shows that the listing does name the helper's processes, so the absence of the inner pid
    // comes from its namespace and not from ss leaving out pids.
    EXPECT_NE(listing.out.find("pid=" + std::to_string(outside.pid()) + ","), std::string::npos)
        << listing.out;
}

// Too few descriptors for the scan, at every limit and trace level: a
// snapshot either fails and stores nothing, or records every connection.
TEST(NetStatLive, DescriptorLimitNeverStoresAPartialScan)
{
    const std::string prlimit = firstExecutable({"/usr/bin/prlimit", "/bin/prlimit"});
    if (prlimit.empty())
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    TempDir dir;
    const std::string copy = helperCopy(dir, "sockholder-nofile");
    Holder holder(copy);
    ASSERT_TRUE(holder.ready());
    Install install;
    signOnly(install, copy);
    const std::string properties = install.dir() / "QelTrace.properties";
    // Kept so that the first round can write back the install's own settings; the second round
    // replaces them with tracing off.
    const std::string traced = readFile(properties);

    int failed = 0;
    for (bool tracing : {true, false})
    {
        writeFile(properties, tracing ? traced : "trace.level = OFF\n");
        // A limit of 4 allows descriptors 0 to 3, one beyond the three standard streams. The
        // records file is removed before each run, so a file found afterwards comes from that run.
        for (int limit = 4; limit <= 16; ++limit)
        {
            SCOPED_TRACE(std::string(tracing ? "traced, " : "untraced, ") +
                         "nofile=" + std::to_string(limit));
            ::remove(install.cacheFile("netstat.dat").c_str());
            // Soft and hard limit are set alike, so an unprivileged program cannot raise its own
            // limit again.
            const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
            std::vector<std::string> argv{prlimit, nofile, launcherPath(), "snapshot"};
            RunOptions options;
            // The launcher is started through prlimit and not through install.run, so the
            // install's configuration and id are passed here.
            options.env["BRENQUIL_CONFIG"] = install.dir() / "brenquil.conf";
            argv.push_back("-id");
            argv.push_back(install.exploiter());
            RunResult run = runProgram(prlimit, argv, options);
            // Either outcome is accepted at a given limit. What must not happen is a success with
            // connections left out, or a failure that leaves a records file.
            if (run.exitCode == 0)
            {
                EXPECT_EQ(recordsOf(install, holder.pid()), expected(holder));
            }
            else
            {
                ++failed;
                EXPECT_FALSE(fileExists(install.cacheFile("netstat.dat")));
            }
        }
    }
    // The lowest limits cannot be enough; the highest is.
    EXPECT_GT(failed, 0);
    // The file left after the loops is that of the last run, untraced with a limit of 16. Had that
    // run failed, recordsOf would give nothing and this would not match.
    EXPECT_EQ(recordsOf(install, holder.pid()), expected(holder));
}

// The name of an exploiter's pin directory: a name the BPF file system
// takes (no '.', no '/', under 255 bytes) whatever the id's bytes, with no
// '@' before the one that starts the cache directory's identity, which the
// package's removal matches, and no escape cut in two.
TEST(KernelObjectsKey, EscapesCutsAndEndsWithTheCacheDirectorysIdentity)
{
    struct stat dir
    {
    };
    dir.st_dev = 2049;
    dir.st_ino = 18446744073709551615ULL;
    const std::string identity = "@2049-18446744073709551615";
    struct Case
    {
        std::string id;
        std::string escaped;
    };
    const Case cases[] = {
        {"agent1", "agent1"},
        {"Az_09-", "Az_09-"},
        {"a.b", "a%2Eb"},
        {"50%done", "50%25done"},
        {"x@1-2", "x%401-2"},
        {std::string("\xff \x01", 3), "%FF%20%01"},
        {std::string(300, 'a'), std::string(160, 'a')},
        // 53 escapes fit in 160 bytes; the 54th is left out whole.
        {std::string(100, '.'),
         []
         {
             std::string e;
             for (int i = 0; i < 53; ++i)
                 e += "%2E";
             return e;
         }()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        const std::string key = kernelObjectsKey(c.id, dir);
        EXPECT_EQ(key, c.escaped + identity);
        EXPECT_LT(key.size(), 255u);
        EXPECT_EQ(key.find_first_of("./"), std::string::npos);
    }
    // Another cache directory, another name.
    struct stat other = dir;
    other.st_ino = 7;
    EXPECT_EQ(kernelObjectsKey("agent1", other), "agent1@2049-7");
}
