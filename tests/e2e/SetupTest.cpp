// Setup mode through the real binary: result codes and the cache files it
// leaves, for a table of small inputs.
#include "Harness.h"

#include "NetScanner.h"

#include <gtest/gtest.h>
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

struct Case
{
    const char* what;
    std::string xml;
    int exitValue;
    bool filesAfter;        // both cache files present afterwards
    std::size_t signatures; // stored signature count when they are
    const char* traced;     // a text the trace must hold, or null
};

} // namespace

TEST(Setup, TableOfInputs)
{
    const Case cases[] = {
        {"valid", input("<NetConfig><Protocol protocol=\"tcp\" version=\"4\"/></NetConfig>", kSig), 0, true,
         1, nullptr},
        {"no NetConfig", input("", kSig), 0, true, 1, "'NetConfig' does't exist in config file"},
        {"empty NetSignatures", input("", "<NetSignatures/>"), 0, true, 0, nullptr},
        {"duplicate guid and name",
         input("",
               "<NetSignatures><NetSignature guid=\"g\" name=\"/a\"/><NetSignature guid=\"g\" name=\"/a\"/>"
               "</NetSignatures>"),
         0, true, 1, "guid 'g' with path '/a' exists in signatures list - skipping"},
        {"same guid other name",
         input("",
               "<NetSignatures><NetSignature guid=\"g\" name=\"/a\"/><NetSignature guid=\"g\" name=\"/b\"/>"
               "</NetSignatures>"),
         0, true, 2, nullptr},
        {"empty name skipped",
         input("", "<NetSignatures><NetSignature guid=\"g\" name=\"\"/></NetSignatures>"), 0, true, 0,
         "wrong params in signature 'g' - skipping"},
        {"bad IpFilter address",
         input("<NetConfig><IpFilter ip=\"not-an-address\" port=\"80\"/></NetConfig>", kSig), 0, true, 1,
         nullptr},
        {"illegal child", input("", "<NetSignatures><Signature guid=\"g\" name=\"/a\"/></NetSignatures>"), 53,
         false, 0, "Parsing xml signatures failed with code='eNetXmlFileIllegalOption'"},
        {"unknown NetConfig child", input("<NetConfig><Filter/></NetConfig>", kSig), 26, false, 0,
         "Parsing xml config failed with code='eNetXmlFileInvalidAttribute'"},
        {"signature without guid", input("", "<NetSignatures><NetSignature name=\"/a\"/></NetSignatures>"),
         26, false, 0, nullptr},
        {"signature without name", input("", "<NetSignatures><NetSignature guid=\"g\"/></NetSignatures>"), 26,
         false, 0, "parsing signature 'g' error"},
        {"no NetSignatures", input("<NetConfig/>", ""), 36, false, 0,
         "'NetSignatures' does't exist in config file"},
        {"not well-formed", "<QelCli><NetSignatures></QelCli>", 2, false, 0, "Xml parser returned "},
        {"document type declaration", "<!DOCTYPE QelCli SYSTEM \"x.dtd\">\n<QelCli>" + kSig + "</QelCli>", 2,
         false, 0, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Install install;
        // A first good setup, so that a failing one shows what it removed.
        ASSERT_EQ(install.setup(input("", kSig)).exitCode, 0);
        writeFile(install.cacheFile("netstat.dat"), std::string("\x01\x00\x00\x00\x00", 5));
        install.clearTrace();

        RunResult r = install.setup(c.xml);
        EXPECT_EQ(r.exitCode, c.exitValue) << install.trace();
        EXPECT_EQ(r.out + r.err, "");
        Stored s = readCache(install);
        EXPECT_EQ(s.signaturesFile, c.filesAfter);
        EXPECT_EQ(s.netConfigFile, c.filesAfter);
        if (c.filesAfter)
        {
            EXPECT_EQ(s.signatures.size(), c.signatures);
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

TEST(Setup, MissingInputAfterTheOldFilesWereRemoved)
{
    Install install;
    ASSERT_EQ(install.setup(input("", kSig)).exitCode, 0);
    RunResult r = install.run({"setup", "-i", install.dir() / "absent.xml"});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_FALSE(fileExists(install.cacheFile("signatures.dat")));
    EXPECT_FALSE(fileExists(install.cacheFile("netconfig.dat")));
    EXPECT_NE(install.trace().find("Loading xml input file failed with code='eNetXmlFileUnableToRead'"),
              std::string::npos);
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
