// Writes the seed cache files of the three cache-reader targets with the
// writers the program itself uses:
//
//   fuzz_seed_writer CORPUS_DIR INPUT.xml...
//
// Each input is loaded as setup loads it and stored as
// CORPUS_DIR/cache_signatures/<input>.dat and CORPUS_DIR/cache_netconfig/<input>.dat;
// CORPUS_DIR/cache_netstat/ gets record sets built here (a snapshot needs
// live processes), plus in every directory a file of an unknown version and
// one cut short. Run it again after a change of the file layout and commit
// what changed.
#include "FuzzSupport.h"

#include <cstdio>
#include <string>

namespace
{

std::string baseName(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

void add(CNetScanner& scanner, const wchar_t* guid, const wchar_t* path, const char* src,
         unsigned int srcPort, const char* dst, unsigned int dstPort, const char* type, unsigned int version,
         unsigned long long pid, const char* state, unsigned long long start, unsigned long long end)
{
    CNetStatKey key(String(guid), String("root"), String(path), String(src), srcPort, String(dst), dstPort,
                    String(type), version, pid, 4096, String());
    CNetStatTimestamps& times = scanner.m_mapNetStat[key];
    times.m_ullStartTime = start;
    times.m_ullEndTime = end;
    times.m_strProtocolState = String(state);
}

// A file of another version, and the valid file without its last byte.
void writeDamaged(const std::string& dir, const std::string& valid)
{
    fuzz::writeBytes(dir + "/unknown-version.dat", "\x02\x00\x00\x00\x00", 5);
    std::string bytes = fuzz::readBytes(valid);
    if (bytes.size() > 1)
        fuzz::writeBytes(dir + "/truncated.dat", bytes.data(), bytes.size() - 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        (void)std::fprintf(stderr, "usage: %s CORPUS_DIR INPUT.xml...\n", argv[0]);
        return 2;
    }
    const std::string corpus = argv[1];
    const std::string signatures = corpus + "/cache_signatures";
    const std::string netConfig = corpus + "/cache_netconfig";
    const std::string netStat = corpus + "/cache_netstat";

    std::string lastSignatures;
    std::string lastNetConfig;
    for (int i = 2; i < argc; ++i)
    {
        g_bNetConfigAllStates = false;
        CNetScanner scanner;
        scanner.m_strFilePath = String(argv[i]);
        if (scanner.LoadXmlConfig() != eNetOk)
        {
            (void)std::fprintf(stderr, "%s: %s does not load\n", argv[0], argv[i]);
            return 1;
        }
        const std::string name = "/" + baseName(argv[i]) + ".dat";
        lastSignatures = signatures + name;
        lastNetConfig = netConfig + name;
        fuzz::writeWith(scanner, &CNetScanner::SerializeSignatures, lastSignatures);
        fuzz::writeWith(scanner, &CNetScanner::SerializeNetConfig, lastNetConfig);
    }
    writeDamaged(signatures, lastSignatures);
    writeDamaged(netConfig, lastNetConfig);

    CNetScanner none;
    fuzz::writeWith(none, &CNetScanner::SerializeNetStat, netStat + "/empty.dat");

    CNetScanner one;
    add(one, L"agent", L"/usr/bin/agent", "127.0.0.1", 41000, "127.0.0.1", 80, "TCP", 4, 1200, "ESTABLISHED",
        1700000000, 1700000060);
    fuzz::writeWith(one, &CNetScanner::SerializeNetStat, netStat + "/one.dat");

    // Both versions and protocols, a text beyond ASCII, a kept raw byte
    // (U+DC80 + byte), the largest numbers, and keys that differ only late.
    CNetScanner mixed;
    add(mixed, L"agent", L"/usr/bin/agent", "10.0.0.2", 22, "10.0.0.9", 51234, "TCP", 4, 1, "LISTEN", 1, 2);
    add(mixed, L"agent", L"/usr/bin/agent", "10.0.0.2", 22, "10.0.0.9", 51235, "TCP", 4, 1, "TIME_WAIT", 1,
        2);
    add(mixed, L"caf\u00e9", L"/opt/caf\u00e9/\U0001F600", "::1", 53, "::", 0, "UDP", 6, 77, "CLOSE", 5, 5);
    add(mixed, L"raw", L"/tmp/\xdcff\xdc80", "fe80::1", 65535, "2001:db8::7", 65535, "UDP", 6,
        18446744073709551615ull, "", 18446744073709551615ull, 18446744073709551615ull);
    const std::string mixedPath = netStat + "/mixed.dat";
    fuzz::writeWith(mixed, &CNetScanner::SerializeNetStat, mixedPath);
    writeDamaged(netStat, mixedPath);
    return 0;
}
