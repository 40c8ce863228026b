// The reader of "netstat.dat" over arbitrary bytes; what reads is written again
// and must read back the same. The first pass over the file must judge it as
// the reader does, and the record-by-record copy of a file in key order must
// write what the record map writes.
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>

namespace
{

void checkRecordFlow()
{
    const std::string path = fuzz::scratchPath("input.dat");
    CNetScanner loaded;
    const eNetResult result = fuzz::readWith(loaded, &CNetScanner::DeSerializeNetStat, path);
    CNetScanner checker;
    CNetSerializer in;
    if (in.Open(path.c_str(), "rb") != eNetOk)
        fuzz::fail("cannot open a scratch file for reading");
    bool ordered = false;
    fuzz::check(checker.CheckNetStat(in, ordered) == result,
                "the first pass judges a file unlike the reader");
    if (result != eNetOk || !in.Seek(0))
        return;
    const std::string copy = fuzz::scratchPath("copied.dat");
    CNetSerializer out;
    if (out.Open(copy.c_str(), "wb") != eNetOk)
        fuzz::fail("cannot open a scratch file for writing");
    bool copied = false;
    const eNetResult merged = checker.MergeNetStat(&in, CNetStatSeen(), 0, out, copied);
    fuzz::check(copied == ordered, "the copy and the first pass disagree on the key order");
    fuzz::check((merged == eNetOk) == ordered, "a file in key order was not copied");
    if (merged != eNetOk)
        return;
    if (out.Close() != eNetOk)
        fuzz::fail("cannot close a scratch file");
    const std::string expected =
        fuzz::writeWith(loaded, &CNetScanner::SerializeNetStat, fuzz::scratchPath("map.dat"));
    fuzz::check(fuzz::readBytes(copy) == expected, "the record copy differs from what the map writes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::fuzzCacheReader(data, size, &CNetScanner::DeSerializeNetStat, &CNetScanner::SerializeNetStat,
                          fuzz::sameNetStat);
    checkRecordFlow();
    return 0;
}
