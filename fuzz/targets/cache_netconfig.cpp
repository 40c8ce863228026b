// The reader of "netconfig.dat" over arbitrary bytes; what reads is written again
// and must read back the same.
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::fuzzCacheReader(data, size, &CNetScanner::DeSerializeNetConfig, &CNetScanner::SerializeNetConfig,
                          fuzz::sameNetConfig);
    return 0;
}
