// One socket scan per run, for timing from outside.
//
//   scan_once [--sink] [EXECUTABLE...]
//
// Reads every socket table and resolves the owners; with executable paths,
// walks only the processes that run one of them (the work of a snapshot
// whose signatures name those paths). Prints the number of infos found.
// With --sink the infos are counted as the scan hands them over, the form
// an untraced snapshot uses, instead of being collected in a list.

#include "NetConfig.h"
#include "control/NetResult.h"
#include "linux/NetStatScaner.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <set>
#include <string>

namespace
{

class CountingSink : public CNetStatSink
{
public:
    eNetResult Take(const CNetStatInfo&) override
    {
        ++m_nCount;
        return eNetOk;
    }
    std::size_t m_nCount = 0;
};

} // namespace

int main(int argc, char** argv)
{
    bool sink = false;
    std::set<std::string> executables;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--sink") == 0)
            sink = true;
        else
            executables.insert(argv[i]);
    }

    CNetConfig config;
    CNetStatScaner scanner;
    eNetResult result;
    std::size_t found;
    if (sink)
    {
        CountingSink counter;
        result = scanner.GetNetStats(config, counter, executables);
        found = counter.m_nCount;
    }
    else
    {
        std::list<CNetStatInfo> infos;
        result = executables.empty() ? scanner.GetNetStats(config, infos)
                                     : scanner.GetNetStats(config, infos, executables);
        found = infos.size();
    }
    std::printf("result=%s infos=%zu\n", GetResultTextCode(result), found);
    return result == eNetOk ? 0 : 1;
}
