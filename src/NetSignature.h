/*
 * Declares a signature as four public fields that XML attributes or a serialized record can fill;
 * two signatures rank equal under operator< only when all four match.
 */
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
    // Looks at name and guid only: size 0 and an empty partition pass.
    bool IsOk() const;
    bool operator<(const CNetSignature& other) const;

    String m_strName;
    String m_strGuid;
    String m_strPartition;
    unsigned long long m_ullSize = 0;
};

CNetSerializer& operator<<(CNetSerializer& s, const CNetSignature& signature);
CNetSerializer& operator>>(CNetSerializer& s, CNetSignature& signature);

#endif
