// One socket scan per run, for timing from outside.
//
//   scan_once [EXECUTABLE...]
//
// Reads every socket table and resolves the owners; with executable paths,
// walks only the processes that run one of them (the work of a snapshot
// whose signatures name those paths). Prints the number of infos found.

#include "NetConfig.h"
#include "NetResult.h"
#include "NetStatScaner.h"

#include <cstdio>
#include <list>
#include <set>
#include <string>

int main(int argc, char** argv)
{
    std::set<std::string> executables;
    for (int i = 1; i < argc; ++i)
        executables.insert(argv[i]);

    CNetConfig config;
    std::list<CNetStatInfo> infos;
    CNetStatScaner scanner;
    eNetResult result = executables.empty() ? scanner.GetNetStats(config, infos)
                                            : scanner.GetNetStats(config, infos, executables);
    std::printf("result=%s infos=%zu\n", GetResultTextCode(result), infos.size());
    return result == eNetOk ? 0 : 1;
}
