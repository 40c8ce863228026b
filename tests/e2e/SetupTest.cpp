// Setup mode through the real binary: result codes and the cache files it
// leaves, for a table of small inputs.
#include "Harness.h"

#include "NetScanner.h"
#include "control/NetResult.h"

#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::string input(const std::string& config, const std::string& signatures)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QelCli>\n" + config + signatures + "</QelCli>\n";
}

const std::string kSig =
    "<NetSignatures><NetSignature guid=\"g1\" name=\"/usr/bin/a\" size=\"10\"/></NetSignatures>";

// What setup left in the cache, read back with this build's readers.
struct Stored
{
    bool signaturesFile = false;
    bool netConfigFile = false;
    std::list<CNetSignature> signatures;
    CNetConfig config;
};

Stored readCache(const Install& install)
{
    Stored s;
    CNetScanner scanner;
    s.signaturesFile = fileExists(install.cacheFile("signatures.dat"));
    s.netConfigFile = fileExists(install.cacheFile("netconfig.dat"));
    if (s.signaturesFile)
    {
        CNetSerializer in;
        EXPECT_EQ(in.Open(install.cacheFile("signatures.dat").c_str(), "rb"), eNetOk);
        EXPECT_EQ(scanner.DeSerializeSignatures(in), eNetOk);
        s.signatures = scanner.m_listSignatures;
    }
    if (s.netConfigFile)
    {
        CNetSerializer in;
        EXPECT_EQ(in.Open(install.cacheFile("netconfig.dat").c_str(), "rb"), eNetOk);
        EXPECT_EQ(scanner.DeSerializeNetConfig(in), eNetOk);
        s.config = scanner.m_oNetConfig;
    }
    return s;
}

// The signature names of the inputs below: "EXE" stands for a file of the
// test's own, so that only the rows that mean it name a file that is not there.
std::string withExe(std::string xml, const Install& install)
{
    const std::string exe = install.dir() / "exe";
    if (!fileExists(exe))
        writeFile(exe, "exe");
    for (std::size_t at = xml.find("EXE"); at != std::string::npos; at = xml.find("EXE", at + exe.size()))
        xml.replace(at, 3, exe);
    return xml;
}

const std::string kSigExe =
    "<NetSignatures><NetSignature guid=\"g1\" name=\"EXE\" size=\"10\"/></NetSignatures>";

struct Case
{
    const char* what;
    std::string xml;
    int exitValue;
    std::size_t signatures; // stored signature count after a setup that succeeds
    const char* traced;     // a text the trace must hold, or null
    const char* told;       // a text of the one line on standard error, or null for none
};

} // namespace

TEST(Setup, TableOfInputs)
{
    const Case cases[] = {
        {"valid", input("<NetConfig><Protocol protocol=\"tcp\" version=\"4\"/></NetConfig>", kSigExe), 0, 1,
         nullptr, nullptr},
        {"no NetConfig", input("", kSigExe), 0, 1, "'NetConfig' does't exist in config file", nullptr},
        {"empty NetSignatures", input("", "<NetSignatures/>"), 0, 0, nullptr, nullptr},
        {"duplicate guid and name",
         input("",
               "<NetSignatures><NetSignature guid=\"g\" name=\"EXE\"/><NetSignature guid=\"g\" name=\"EXE\"/>"
               "</NetSignatures>"),
         0, 1, "exists in signatures list - skipping", nullptr},
        {"same guid other name",
         input("",
               "<NetSignatures><NetSignature guid=\"g\" name=\"EXE\"/><NetSignature guid=\"g\" name=\"/\"/>"
               "</NetSignatures>"),
         0, 2, nullptr, nullptr},
        {"empty name skipped",
         input("", "<NetSignatures><NetSignature guid=\"g\" name=\"\"/></NetSignatures>"), 0, 0,
         "wrong params in signature 'g' - skipping", nullptr},
        {"bad IpFilter address",
         input("<NetConfig><IpFilter ip=\"not-an-address\" port=\"80\"/></NetConfig>", kSigExe), 0, 1,
         "ip format failed: 'not-an-address', errno=22", "'not-an-address' is no IPv4 or IPv6 address"},
        {"illegal child", input("", "<NetSignatures><Signature guid=\"g\" name=\"/a\"/></NetSignatures>"), 53,
         0, "Parsing xml signatures failed with code='eNetXmlFileIllegalOption'", nullptr},
        {"unknown NetConfig child", input("<NetConfig><Filter/></NetConfig>", kSig), 26, 0,
         "Parsing xml config failed with code='eNetXmlFileInvalidAttribute'", nullptr},
        {"signature without guid", input("", "<NetSignatures><NetSignature name=\"/a\"/></NetSignatures>"),
         26, 0, nullptr, nullptr},
        {"signature without name", input("", "<NetSignatures><NetSignature guid=\"g\"/></NetSignatures>"), 26,
         0, "parsing signature 'g' error", nullptr},
        {"no NetSignatures", input("<NetConfig/>", ""), 36, 0, "'NetSignatures' does't exist in config file",
         nullptr},
        {"not well-formed", "<QelCli><NetSignatures></QelCli>", 2, 0, "Xml parser returned ", nullptr},
        {"document type declaration", "<!DOCTYPE QelCli SYSTEM \"x.dtd\">\n<QelCli>" + kSig + "</QelCli>", 2,
         0, nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Install install;
        // A first good setup, so that a failing one shows what it touched.
        ASSERT_EQ(install.setup(input("", kSig)).exitCode, 0);
        writeFile(install.cacheFile("netstat.dat"), std::string("\x01\x00\x00\x00\x00", 5));
        const std::string signatures = readFile(install.cacheFile("signatures.dat"));
        const std::string config = readFile(install.cacheFile("netconfig.dat"));
        install.clearTrace();

        RunResult r = install.setup(withExe(c.xml, install));
        EXPECT_EQ(r.exitCode, c.exitValue) << install.trace();
        EXPECT_EQ(r.out, "");
        if (c.told == nullptr)
        {
            EXPECT_EQ(r.err, "");
        }
        else
        {
            EXPECT_EQ(r.err.rfind("brenquil: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
        if (c.exitValue == 0)
        {
            EXPECT_EQ(readCache(install).signatures.size(), c.signatures);
        }
        else
        {
            // A setup that fails keeps the working one as it was.
            EXPECT_EQ(readFile(install.cacheFile("signatures.dat")), signatures);
            EXPECT_EQ(readFile(install.cacheFile("netconfig.dat")), config);
            // An exploiter new to setup is left without a cache directory.
            Install fresh("new");
            EXPECT_EQ(fresh.setup(c.xml).exitCode, c.exitValue);
            EXPECT_FALSE(fileExists(fresh.cacheDir()));
        }
        // Stored connection records are never setup's business.
        EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), std::string("\x01\x00\x00\x00\x00", 5));
        if (c.traced != nullptr)
        {
            EXPECT_NE(install.trace().find(c.traced), std::string::npos) << install.trace();
        }
    }
}

TEST(Setup, CreatesTheDirectoryThenRewritesTheSameFiles)
{
    Install install;
    const std::string xml =
        input("<NetConfig><Protocol protocol=\"tcp\" version=\"4\"/>"
              "<ConnectionStatus value=\"established\"/>"
              "<IpFilter ip=\"127.0.0.1\" port=\"22\"/></NetConfig>",
              "<NetSignatures><NetSignature guid=\"g1\" name=\"/usr/bin/a\" size=\"10\" "
              "partition=\"p\"/><NetSignature guid=\"g2\" name=\"/usr/bin/b\"/></NetSignatures>");
    ASSERT_EQ(install.setup(xml).exitCode, 0) << install.trace();
    struct stat st
    {
    };
    ASSERT_EQ(stat(install.cacheDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name : {"signatures.dat", "netconfig.dat"})
    {
        ASSERT_EQ(stat(install.cacheFile(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }

    Stored first = readCache(install);
    ASSERT_EQ(first.signatures.size(), 2u);
    const CNetSignature& a = first.signatures.front();
    EXPECT_STREQ(a.m_strGuid.c_str(), "g1");
    EXPECT_STREQ(a.m_strName.c_str(), "/usr/bin/a");
    EXPECT_EQ(a.m_ullSize, 10u);
    EXPECT_STREQ(a.m_strPartition.c_str(), "p");
    EXPECT_STREQ(first.signatures.back().m_strPartition.c_str(), "global");
    EXPECT_EQ(first.config.m_listIPv4.size(), 1u);

    std::string signatures = readFile(install.cacheFile("signatures.dat"));
    std::string config = readFile(install.cacheFile("netconfig.dat"));
    install.clearTrace();
    ASSERT_EQ(install.setup(xml).exitCode, 0);
    EXPECT_NE(install.trace().find("Cache directory already exist"), std::string::npos);
    EXPECT_EQ(readFile(install.cacheFile("signatures.dat")), signatures);
    EXPECT_EQ(readFile(install.cacheFile("netconfig.dat")), config);
}

namespace
{

// An exploiter set up with one signature whose program holds the connection
// on port 8080, and a snapshot that recorded it.
class WorkingSetup
{
public:
    WorkingSetup() : tree(install.dir() / "proc")
    {
        exe = install.dir() / "app";
        writeFile(exe, "app");
        tree.tcp4("0100007F:1F90", "0200000A:9C40", "01", 0, 1001);
        tree.process(7, exe, {1001});
        EXPECT_EQ(install.setup(input("", signatures(sig("g1", exe)))).exitCode, 0);
        EXPECT_EQ(run({"snapshot"}).exitCode, 0);
        EXPECT_EQ(ports(), std::set<unsigned>{8080});
        // A good input that changes both files.
        writeFile(install.dir() / "new.xml",
                  input("<NetConfig><Protocol protocol=\"tcp\" version=\"4\"/></NetConfig>",
                        signatures(sig("g2", exe))));
    }

    RunResult run(const std::vector<std::string>& args, RunOptions options = RunOptions()) const
    {
        options.env["BRENQUIL_PROC_ROOT"] = tree.root();
        return install.run(args, options);
    }

    std::set<unsigned> ports() const
    {
        std::set<unsigned> found;
        for (const auto& [key, times] : loadRecords(install))
            found.insert(key.m_nSrcPort);
        return found;
    }

    // Whether a snapshot records a connection that began since: the cache
    // still works.
    bool recordsANewConnection()
    {
        tree.tcp4("0100007F:1F91", "0200000A:9C41", "01", 0, 1002);
        tree.process(8, exe, {1002});
        return run({"snapshot"}).exitCode == 0 && ports().count(8081) == 1;
    }

    // The names in the cache directory, but for the spare that snapshots
    // leave for the next store of netstat.dat.
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(install.cacheDir().c_str()), closedir);
        while (const dirent* entry = dir ? readdir(dir.get()) : nullptr)
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != ".." &&
                std::string(entry->d_name) != ".netstat.dat.spare")
                names.insert(entry->d_name);
        return names;
    }

    Install install;
    ProcTree tree;
    std::string exe;
};

const char* const kAbsent = "(no file)";

const std::set<std::string> kCacheFiles = {"netconfig.dat", "netstat.dat", "signatures.dat"};

} // namespace

// Every way a setup can fail, on an exploiter whose setup works: the two
// files stay byte for byte as they were, no temporary is left, and the next
// snapshot records as before.
TEST(Setup, FailureKeepsTheWorkingSetup)
{
    struct Row
    {
        const char* what;
        const char* xml;   // the input's text, kAbsent, or null for the good new input
        const char* fault; // the fault shim's setting, or null
        int exitValue;
    };
    const Row rows[] = {
        {"input absent", kAbsent, nullptr, 5},
        // Readable by its mode, refused or failing all the same: unable to
        // read, not a document that is not well-formed.
        {"input not opened", nullptr, "open:new.xml:1:EACCES", 5},
        {"input not read", nullptr, "read:new.xml:1:EIO", 5},
        {"not XML", "this is no XML", nullptr, 2},
        {"no NetSignatures", "<QelCli><NetConfig/></QelCli>", nullptr, 36},
        {"illegal NetSignatures child", "<QelCli><NetSignatures><Other/></NetSignatures></QelCli>", nullptr,
         53},
        {"signature without guid",
         "<QelCli><NetSignatures><NetSignature name=\"/a\"/></NetSignatures></QelCli>", nullptr, 26},
        {"Protocol without version",
         "<QelCli><NetConfig><Protocol protocol=\"tcp\"/></NetConfig><NetSignatures/></QelCli>", nullptr, 26},
        {"unknown NetConfig child", "<QelCli><NetConfig><Filter/></NetConfig><NetSignatures/></QelCli>",
         nullptr, 26},
        {"signatures temporary not made", nullptr, "open:.signatures.dat.:1:ENOSPC",
         GetResultIntCode(eNetSerializeUnableToOpenFile)},
        {"signatures not written", nullptr, "write:signatures.dat:1:ENOSPC",
         GetResultIntCode(eNetErrOutputFileWriting)},
        {"netconfig not synced", nullptr, "fsync:netconfig.dat:1:EIO",
         GetResultIntCode(eNetErrOutputFileWriting)},
        {"signatures not replaced", nullptr, "rename:signatures.dat:1:EIO",
         GetResultIntCode(eNetErrOutputFileWriting)},
        // The signatures are in place: they are put back.
        {"netconfig not replaced", nullptr, "rename:netconfig.dat:1:EIO",
         GetResultIntCode(eNetErrOutputFileWriting)},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        WorkingSetup fx;
        const std::string signaturesBefore = readFile(fx.install.cacheFile("signatures.dat"));
        const std::string configBefore = readFile(fx.install.cacheFile("netconfig.dat"));
        const std::string inputPath = fx.install.dir() / "new.xml";
        if (row.xml == kAbsent)
            ASSERT_EQ(unlink(inputPath.c_str()), 0);
        else if (row.xml != nullptr)
            writeFile(inputPath, row.xml);
        RunOptions options;
        const std::string log = fx.install.dir() / "faults.log";
        if (row.fault != nullptr)
            preloadFault(options, row.fault, log);
        RunResult r = fx.run({"setup", "-i", inputPath}, options);
        EXPECT_EQ(r.exitCode, row.exitValue) << fx.install.trace();
        if (row.fault != nullptr)
        {
            EXPECT_TRUE(fileExists(log)) << "the fault did not hit";
        }
        EXPECT_TRUE(readFile(fx.install.cacheFile("signatures.dat")) == signaturesBefore);
        EXPECT_TRUE(readFile(fx.install.cacheFile("netconfig.dat")) == configBefore);
        EXPECT_EQ(fx.entries(), kCacheFiles);
        EXPECT_TRUE(fx.recordsANewConnection()) << fx.install.trace();
    }
}

// Killed between its two replacements, setup leaves the new signatures
// beside the old netconfig: snapshots record with them, and the next setup
// puts both new files in place and removes what the killed run left.
TEST(Setup, KilledBetweenTheReplacementsIsMendedByTheNextSetup)
{
    WorkingSetup fx;
    const std::string configBefore = readFile(fx.install.cacheFile("netconfig.dat"));
    const std::string inputPath = fx.install.dir() / "new.xml";
    RunOptions options;
    const std::string log = fx.install.dir() / "faults.log";
    preloadFault(options, "rename:netconfig.dat:1:SIGKILL", log);
    RunResult killed = fx.run({"setup", "-i", inputPath}, options);
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL);

    Stored half = readCache(fx.install);
    ASSERT_EQ(half.signatures.size(), 1u);
    EXPECT_STREQ(half.signatures.front().m_strGuid.c_str(), "g2");
    EXPECT_TRUE(readFile(fx.install.cacheFile("netconfig.dat")) == configBefore);
    EXPECT_TRUE(fx.recordsANewConnection()) << fx.install.trace();

    ASSERT_EQ(fx.run({"setup", "-i", inputPath}).exitCode, 0);
    Stored mended = readCache(fx.install);
    EXPECT_STREQ(mended.signatures.front().m_strGuid.c_str(), "g2");
    EXPECT_FALSE(readFile(fx.install.cacheFile("netconfig.dat")) == configBefore);
    EXPECT_TRUE(mended.config.m_oProtocol.m_bTcp4);
    EXPECT_FALSE(mended.config.m_oProtocol.m_bUdp4);
    EXPECT_EQ(fx.entries(), kCacheFiles);
}

// Input values that setup accepts but that can never do what they say: the
// setup succeeds as before, and says so in one line on standard error and
// at MIN in the trace.
TEST(Setup, ValuesThatCanNeverWorkAreTold)
{
    struct Row
    {
        const char* what;
        std::string config;
        std::string signature; // EXE stands for a file that is there
        const char* told;      // a text of the line, or null for a clean input
    };
    const std::string good = "<NetSignature guid=\"g\" name=\"EXE\" size=\"3\"/>";
    const Row rows[] = {
        {"clean",
         "<NetConfig><ConnectionStatus value=\"established\"/><IpFilter ip=\"::1\" port=\"22\"/>"
         "<Protocol protocol=\"udp\" version=\"any\"/></NetConfig>",
         good, nullptr},
        {"unknown state", "<NetConfig><ConnectionStatus value=\"ESTABLISHD\"/></NetConfig>", good,
         "ConnectionStatus 'ESTABLISHD' names no connection state"},
        {"size no number", "", "<NetSignature guid=\"g\" name=\"EXE\" size=\"abc\"/>",
         "size 'abc' is no number: it matches any size"},
        {"size with trailing text", "", "<NetSignature guid=\"g\" name=\"EXE\" size=\"43592junk\"/>",
         "size '43592junk' has trailing text: it matches as size 43592"},
        {"ip no address", "<NetConfig><IpFilter ip=\"localhost\" port=\"80\"/></NetConfig>", good,
         "IpFilter ip 'localhost' is no IPv4 or IPv6 address"},
        {"negative port", "<NetConfig><IpFilter ip=\"127.0.0.1\" port=\"-1\"/></NetConfig>", good,
         "IpFilter port '-1' is negative"},
        {"port out of range", "<NetConfig><IpFilter ip=\"127.0.0.1\" port=\"70000\"/></NetConfig>", good,
         "IpFilter port '70000' is above 65535"},
        {"unknown protocol", "<NetConfig><Protocol protocol=\"sctp\" version=\"4\"/></NetConfig>", good,
         "protocol 'sctp' is no protocol"},
        {"unknown version", "<NetConfig><Protocol protocol=\"tcp\" version=\"5\"/></NetConfig>", good,
         "version '5' is no version"},
        {"name of no file", "", "<NetSignature guid=\"g\" name=\"EXE.gone\"/>", "names no file"},
        {"relative name", "", "<NetSignature guid=\"g\" name=\"bin/app\"/>", "'bin/app' is no absolute path"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        Install install;
        writeFile(install.dir() / "QelTrace.properties", "trace.level = MIN\ntrace.file = trace.log\n");
        RunResult r = install.setup(withExe(input(row.config.empty() ? "" : row.config,
                                                  "<NetSignatures>" + row.signature + "</NetSignatures>"),
                                            install));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(readCache(install).signatures.size(), 1u);
        if (row.told == nullptr)
        {
            EXPECT_EQ(r.err, "");
            continue;
        }
        // One line, and the trace's MIN line ends in the same text.
        ASSERT_EQ(r.err.rfind("brenquil: ", 0), 0u) << r.err;
        ASSERT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(row.told), std::string::npos) << r.err;
        const std::string text = r.err.substr(10, r.err.size() - 11);
        std::istringstream trace(install.trace());
        bool said = false;
        for (std::string line; std::getline(trace, line);)
            said = said || (line.find(" MIN ") != std::string::npos && line.size() >= text.size() &&
                            line.compare(line.size() - text.size(), text.size(), text) == 0);
        EXPECT_TRUE(said) << install.trace();
    }
}

// A cache base under a plain file can hold no directory: it is not there.
// Setup cannot make it, snapshot and report find no cache, clean has
// nothing to remove.
TEST(Setup, CacheBaseUnderAPlainFileIsAbsent)
{
    struct Row
    {
        std::vector<std::string> args;
        int exitValue;
        const char* traced;
    };
    Install install;
    writeFile(install.dir() / "plain", "a file");
    writeFile(install.dir() / "brenquil.conf", "brenquil.cache_dir = " + install.dir() / "plain/" + "\n");
    writeFile(install.dir() / "input.xml", input("", kSig));
    const Row rows[] = {
        {{"setup", "-i", install.dir() / "input.xml"}, 51, "Unable to create cache directory"},
        {{"snapshot"}, 51, "Cache directory doesn't exist"},
        {{"report"}, 51, "Cache directory doesn't exist"},
        {{"clean"}, 0, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.args[0]);
        install.clearTrace();
        RunResult r = install.run(row.args);
        EXPECT_EQ(r.exitCode, row.exitValue) << install.trace();
        EXPECT_EQ(install.trace().find("unable to look at cache directory"), std::string::npos);
        if (row.traced != nullptr)
        {
            EXPECT_NE(install.trace().find(row.traced), std::string::npos) << install.trace();
        }
        EXPECT_EQ(readFile(install.dir() / "plain"), "a file");
    }
}
