// The reader of "signatures.dat" over arbitrary bytes; what reads is written again
// and must read back the same.
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::fuzzCacheReader(data, size, &CNetScanner::DeSerializeSignatures, &CNetScanner::SerializeSignatures,
                          fuzz::sameSignatures);
    return 0;
}
