// A setup input: the bytes as the input file, loaded into signatures and
// network configuration the way setup loads them. What loads is stored as
// the two cache files and must read back the same.
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    const std::string input = fuzz::scratchPath("input.xml");
    fuzz::writeBytes(input, data, length);
    // Process-wide and never reset in a run; each input is a run of its own.
    g_bNetConfigAllStates = false;

    CNetScanner scanner;
    scanner.m_strFilePath = String(input.c_str());
    if (scanner.LoadXmlConfig() != eNetOk)
        return 0;
    for (auto i = scanner.m_listSignatures.begin(); i != scanner.m_listSignatures.end(); ++i)
    {
        fuzz::check(i->IsOk(), "an incomplete signature was kept");
        for (auto j = scanner.m_listSignatures.begin(); j != i; ++j)
            fuzz::check(!(j->m_strGuid == i->m_strGuid && j->m_strName == i->m_strName),
                        "a signature with the guid and name of an earlier one was kept");
    }

    fuzz::checkRewrite(scanner, &CNetScanner::SerializeSignatures, &CNetScanner::DeSerializeSignatures,
                       fuzz::sameSignatures, "signatures.dat");
    fuzz::checkRewrite(scanner, &CNetScanner::SerializeNetConfig, &CNetScanner::DeSerializeNetConfig,
                       fuzz::sameNetConfig, "netconfig.dat");
    return 0;
}
