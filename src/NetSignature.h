#ifndef BRENQUIL_NETSIGNATURE_H
#define BRENQUIL_NETSIGNATURE_H

#include "NetSerializer.h"
#include "platform/String.h"

class Node;

// One program whose connections are recorded.
class CNetSignature
{
public:
    CNetSignature() = default;
    CNetSignature(const CNetSignature&) = default;
    CNetSignature& operator=(const CNetSignature&) = default;
    ~CNetSignature() = default;

    int ParseXmlSignature(const Node* node);
    void SetSize(String text);
    void SetPartition(String text);
    bool IsOk() const;
    bool operator<(const CNetSignature& other) const;

    String m_strName;
    String m_strGuid;
    String m_strPartition;
    unsigned long long m_ullSize = 0;
};

// A number of the input as a size is read: the C library's strtol in base
// 10, saturated to the signed 32-bit range (ports are read the same way).
long long toInt32(const String& text);
// How text, read by toInt32, reads as something other than it says: "is no
// number" (it reads as 0), "has trailing text" (it reads as its leading
// number); nullptr when it reads as written.
const char* numberFlaw(const String& text);

CNetSerializer& operator<<(CNetSerializer& s, const CNetSignature& signature);
CNetSerializer& operator>>(CNetSerializer& s, CNetSignature& signature);

#endif
