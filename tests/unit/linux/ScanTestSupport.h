#ifndef BRENQUIL_TESTS_UNIT_LINUX_SCANTESTSUPPORT_H
#define BRENQUIL_TESTS_UNIT_LINUX_SCANTESTSUPPORT_H

// Shared pieces of the socket-scanning tests: a /proc root for the scope of
// a test, a trace log to read back, and kernel-format table lines built
// from readable values.

#include "platform/HxLogWrapper.h"
#include "linux/NetStatScaner.h"
#include "Run.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Points BRENQUIL_PROC_ROOT at root (or removes it for "") and restores the
// earlier value on destruction.
class ScopedProcRoot
{
public:
    explicit ScopedProcRoot(const std::string& root)
    {
        const char* old = std::getenv("BRENQUIL_PROC_ROOT");
        m_bHad = old != nullptr;
        if (m_bHad)
            m_strOld = old;
        if (root.empty())
            unsetenv("BRENQUIL_PROC_ROOT");
        else
            setenv("BRENQUIL_PROC_ROOT", root.c_str(), 1);
    }
    ~ScopedProcRoot()
    {
        if (m_bHad)
            setenv("BRENQUIL_PROC_ROOT", m_strOld.c_str(), 1);
        else
            unsetenv("BRENQUIL_PROC_ROOT");
    }
    ScopedProcRoot(const ScopedProcRoot&) = delete;
    ScopedProcRoot& operator=(const ScopedProcRoot&) = delete;

private:
    bool m_bHad = false;
    std::string m_strOld;
};

// Every trace up to MAX level goes to a scratch file while this lives.
class TraceCapture
{
public:
    TraceCapture()
    {
        writeFile(m_dir / "QelTrace.properties", "trace.level = MAX\ntrace.file = trace.log\n");
        HxLogWrapper::initialize((m_dir / "QelTrace.properties").c_str());
    }
    ~TraceCapture() { HxLogWrapper::shutdown(); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // What has been traced so far.
    std::string text() const { return readFile(m_dir / "trace.log"); }

private:
    TempDir m_dir;
};

// A captured kernel table of the fixtures (tcp, udp, tcp6, udp6).
inline std::string fixture(const std::string& name)
{
    return readFile(std::string(BRENQUIL_TEST_FIXTURES) + "/proc-net/" + name);
}

// An address as inet_ntop writes it.
inline std::string ntop(int family, const void* address)
{
    char text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(family, address, text, sizeof text);
    return text;
}

// An address word as the kernel prints it: the 32 bits as they lie in
// memory, read as a native integer.
inline std::string kernelWords(const void* bytes, int words)
{
    std::string out;
    for (int i = 0; i < words; ++i)
    {
        uint32_t native = 0;
        std::memcpy(&native, static_cast<const unsigned char*>(bytes) + 4 * i, sizeof native);
        char word[9];
        std::snprintf(word, sizeof word, "%08X", native);
        out += word;
    }
    return out;
}

// One table line in the kernel's layout; the family follows from the
// address text.
inline std::string tableLine(int slot, const char* local, unsigned localPort, const char* remote,
                             unsigned remotePort, unsigned state, unsigned uid, unsigned long long inode)
{
    bool v6 = std::strchr(local, ':') != nullptr;
    unsigned char l[16] = {0};
    unsigned char r[16] = {0};
    inet_pton(v6 ? AF_INET6 : AF_INET, local, l);
    inet_pton(v6 ? AF_INET6 : AF_INET, remote, r);
    int words = v6 ? 4 : 1;
    char line[512];
    std::snprintf(line, sizeof line,
                  "%4d: %s:%04X %s:%04X %02X 00000000:00000000 00:00000000 00000000 %5u        0 %llu 1 "
                  "0000000000000000 100 0 0 10 0\n",
                  slot, kernelWords(l, words).c_str(), localPort, kernelWords(r, words).c_str(), remotePort,
                  state, uid, inode);
    return line;
}

inline const char* tableHeader(bool v6)
{
    return v6 ? "  sl  local_address                         remote_address                        st "
                "tx_queue "
                "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
              : "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                "inode\n";
}

// One info as a line of text, for readable comparisons.
inline std::string describe(const CNetStatInfo& info, bool withProcess = true)
{
    std::string text;
    if (withProcess)
        text = "pid=" + std::to_string(info.m_ullPid) + " path=" + info.m_strPath.c_str() +
               " size=" + std::to_string(info.m_ullSize) + " user=" + info.m_strUser.c_str() + " ";
    text += std::string(info.m_strProtocolType.c_str()) + std::to_string(info.m_nProtocolVersion) + " " +
            info.m_strSrcAddress.c_str() + ":" + std::to_string(info.m_nSrcPort) + " -> " +
            info.m_strDstAddress.c_str() + ":" + std::to_string(info.m_nDstPort) + " " +
            info.m_strProtocolState.c_str();
    if (!info.m_strReserved.isEmpty())
        text += " reserved=" + std::string(info.m_strReserved.c_str());
    return text;
}

// A sink that keeps every info it takes, as a line of describe().
class LineRecorder : public CNetStatSink
{
public:
    eNetResult Take(const CNetStatInfo& info) override
    {
        lines.push_back(describe(info));
        return eNetOk;
    }
    std::vector<std::string> lines;
};

#endif
