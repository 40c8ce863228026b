/*
 * Fills a signature from the attributes of an XML node, orders signatures, and writes and reads
 * them as versioned binary records. Parsing passes size and partition through the setters, while
 * reading a record sets the fields directly. Ordering and the record both cover all four fields.
 */
#include "NetSignature.h"

#include "platform/xml/Node.h"
#include "control/NetResult.h"

int CNetSignature::ParseXmlSignature(const Node* node)
{
    const StringMap& attributes = node->m_mapAttributes;
    if (attributes.getEntry(String(L"guid"), m_strGuid) != 0)
        return eNetXmlFileInvalidAttribute;
    if (attributes.getEntry(String(L"name"), m_strName) != 0)
        return eNetXmlFileInvalidAttribute;
    String value;
    if (attributes.getEntry(String(L"size"), value) == 0)
        SetSize(value);
    if (attributes.getEntry(String(L"partition"), value) == 0)
        SetPartition(value);
    // An absent and an empty partition attribute both end as global, but a partition set before
    // the call survives when the attribute is absent.
    if (m_strPartition.length() == 0)
        SetPartition(String(L"global"));
    return eNetOk;
}

void CNetSignature::SetSize(String text)
{
    // Sign extension is intended: -1 stands for the largest size.
    m_ullSize = static_cast<unsigned long long>(toInt32(text));
}

void CNetSignature::SetPartition(String text)
{
    m_strPartition = text;
}

bool CNetSignature::IsOk() const
{
    return m_strName.length() > 0 && m_strGuid.length() > 0;
}

bool CNetSignature::operator<(const CNetSignature& other) const
{
    // The comparison is unsigned, so a size set from -1 sorts last, not before 0.
    if (m_ullSize != other.m_ullSize)
        return m_ullSize < other.m_ullSize;
    int c = m_strName.compareTo(other.m_strName, 0);
    if (c != 0)
        return c < 0;
    c = m_strPartition.compareTo(other.m_strPartition, 0);
    if (c != 0)
        return c < 0;
    return m_strGuid.compareTo(other.m_strGuid, 0) < 0;
}

CNetSerializer& operator<<(CNetSerializer& s, const CNetSignature& signature)
{
    const unsigned char version = 1;
    return s << version << signature.m_ullSize << signature.m_strGuid << signature.m_strName
             << signature.m_strPartition;
}

CNetSerializer& operator>>(CNetSerializer& s, CNetSignature& signature)
{
    unsigned char version = 0;
    s >> version;
    // Checked before any field is read, so a wrong version leaves signature unchanged.
    if (version != 1)
        throw CNetSerializerException(eNetSerializerErrVersion);
    return s >> signature.m_ullSize >> signature.m_strGuid >> signature.m_strName >> signature.m_strPartition;
}
