#ifndef BRENQUIL_TESTS_E2E_HARNESS_H
#define BRENQUIL_TESTS_E2E_HARNESS_H

#include "NetScanner.h"
#include "Run.h"
#include "linux/NetStatScaner.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

// One scratch installation: a configuration file whose cache base is a
// fresh directory, and a MAX-level trace log beside it. Its exploiter id is
// its own unless one is given. The kernel objects that live runs pin are
// named by the id and the cache directory's identity; they are removed
// with it.
class Install
{
public:
    explicit Install(const std::string& exploiter = uniqueExploiter()) : m_exploiter(exploiter)
    {
        writeFile(m_dir / "brenquil.conf", "brenquil.cache_dir = " + m_dir.path() + "/cache/\n");
        writeFile(m_dir / "QelTrace.properties", "trace.level = MAX\ntrace.file = trace.log\n");
        mkdir((m_dir / "cache").c_str(), 0700);
    }
    // By the cache directory there now, and by the one pinDir() last saw,
    // which may be gone since.
    ~Install()
    {
        const std::string noted = m_key;
        if (!pinKey().empty())
            removeKernelObjects(m_key);
        if (!noted.empty() && noted != m_key)
            removeKernelObjects(noted);
    }
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

    static std::string uniqueExploiter()
    {
        static int made = 0;
        return "x-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    }

    const std::string& exploiter() const { return m_exploiter; }
    const TempDir& dir() const { return m_dir; }
    std::string cacheDir() const { return m_dir.path() + "/cache/" + m_exploiter; }
    std::string cacheFile(const std::string& name) const { return cacheDir() + "/" + name; }
    // The name of the exploiter's pinned kernel objects as the program
    // makes it from the cache directory there now (noted for the
    // destructor), or the one noted last when there is none.
    const std::string& pinKey() const
    {
        struct stat st
        {
        };
        if (::stat(cacheDir().c_str(), &st) == 0)
            m_key = kernelObjectsKey(m_exploiter, st);
        return m_key;
    }
    std::string pinDir() const
    {
        if (pinKey().empty())
            ADD_FAILURE() << "no cache directory names the pins of " << m_exploiter;
        return std::string("/sys/fs/bpf/brenquil/") + (m_key.empty() ? m_exploiter + "@" : m_key);
    }
    std::string trace() const { return readFile(m_dir / "trace.log"); }
    void clearTrace() const { ::remove((m_dir / "trace.log").c_str()); }

    // Runs brenquil with "-id <exploiter>" appended to args.
    RunResult run(std::vector<std::string> args, RunOptions options = RunOptions()) const
    {
        options.env["BRENQUIL_CONFIG"] = m_dir / "brenquil.conf";
        std::vector<std::string> argv{launcherPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("-id");
        argv.push_back(m_exploiter);
        return runProgram(launcherPath(), argv, options);
    }

    // Setup from XML text.
    RunResult setup(const std::string& xml) const
    {
        writeFile(m_dir / "input.xml", xml);
        return run({"setup", "-i", m_dir / "input.xml"});
    }

private:
    TempDir m_dir;
    std::string m_exploiter;
    mutable std::string m_key;
};

using Records = std::map<CNetStatKey, CNetStatTimestamps>;

// The records of the exploiter's netstat.dat; none when there is no file.
inline Records loadRecords(const Install& install)
{
    CNetScanner scanner;
    CNetSerializer in;
    if (in.Open(install.cacheFile("netstat.dat").c_str(), "rb") != eNetOk)
        return {};
    EXPECT_EQ(scanner.DeSerializeNetStat(in), eNetOk);
    return scanner.m_mapNetStat;
}

// An input document with the signatures of body.
inline std::string signatures(const std::string& body)
{
    return "<QelCli><NetSignatures>" + body + "</NetSignatures></QelCli>";
}

inline std::string sig(const std::string& guid, const std::string& name, const std::string& size = "")
{
    return "<NetSignature guid=\"" + guid + "\" name=\"" + name + "\"" +
           (size.empty() ? "" : " size=\"" + size + "\"") + "/>";
}

// The text of a gzip file; what could be read of it when it is damaged.
inline std::string gunzip(const std::string& path)
{
    gzFile in = gzopen(path.c_str(), "rb");
    std::string text;
    char buf[65536];
    int n;
    while (in != nullptr && (n = gzread(in, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    if (in != nullptr)
        gzclose(in);
    return text;
}

#ifdef BRENQUIL_FAULT_SHIM
// The environment that preloads the fault shim with fault (see
// tests/support/FaultShim.c), its hits logged to log when one is named.
inline void preloadFault(RunOptions& options, const std::string& fault, const std::string& log = "")
{
    options.env["LD_PRELOAD"] = BRENQUIL_FAULT_SHIM;
    options.env["BRENQUIL_FAULT"] = fault;
    if (!log.empty())
        options.env["BRENQUIL_FAULT_LOG"] = log;
#if defined(__SANITIZE_ADDRESS__)
    // The shim comes before the sanitizer's runtime in the library list.
    const char* asan = getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
#endif
}
#endif

inline bool fileExists(const std::string& path)
{
    struct stat st
    {
    };
    return lstat(path.c_str(), &st) == 0;
}

// Whether the file system of directory has files without a name (O_TMPFILE):
// overlayfs before Linux 6.6 has none, and so the root of a VM made of one.
inline bool unnamedFilesIn(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
    {
        ::close(fd);
        return true;
    }
    return errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL;
}

#endif

// A small /proc tree for BRENQUIL_PROC_ROOT: socket tables and processes
// whose descriptors are links that read "socket:[INODE]".
class ProcTree
{
public:
    explicit ProcTree(const std::string& root) : m_root(root)
    {
        mkdir(m_root.c_str(), 0755);
        mkdir((m_root + "/net").c_str(), 0755);
    }
    const std::string& root() const { return m_root; }

    // One row of a TCP table; addresses and ports as the kernel writes them
    // ("0100007F:1F90"), state in hex.
    void tcp4(const std::string& local, const std::string& remote, const std::string& state, unsigned uid,
              unsigned long long inode)
    {
        m_tcp4 += "   " + std::to_string(m_rows++) + ": " + local + " " + remote + " " + state +
                  " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + " 0 " +
                  std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
        writeFile(m_root + "/net/tcp", kHeader + m_tcp4);
    }
    void clearTcp4()
    {
        m_tcp4.clear();
        writeFile(m_root + "/net/tcp", kHeader);
    }

    // A process with an executable and descriptors holding the inodes.
    void process(int pid, const std::string& exe, const std::vector<unsigned long long>& inodes)
    {
        std::string dir = m_root + "/" + std::to_string(pid);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/fd").c_str(), 0755);
        if (symlink(exe.c_str(), (dir + "/exe").c_str()) != 0)
            throw std::runtime_error("symlink failed");
        int fd = 3;
        for (unsigned long long inode : inodes)
        {
            std::string target = "socket:[" + std::to_string(inode) + "]";
            if (symlink(target.c_str(), (dir + "/fd/" + std::to_string(fd++)).c_str()) != 0)
                throw std::runtime_error("symlink failed");
        }
    }

private:
    static constexpr const char* kHeader =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
        "retrnsmt   uid  timeout inode\n";
    std::string m_root;
    std::string m_tcp4;
    int m_rows = 0;
};
