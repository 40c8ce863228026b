#ifndef BRENQUIL_NETSERIALIZER_H
#define BRENQUIL_NETSERIALIZER_H

#include "NetResult.h"
#include "String.h"

#include <cstdio>
#include <memory>
#include <netinet/in.h>

enum eNetSerializerError
{
    eNetSerializerErrWrite = 0,
    eNetSerializerErrRead = 1,
    eNetSerializerErrVersion = 2,
};

class CNetSerializerException
{
public:
    explicit CNetSerializerException(eNetSerializerError error) : m_eError(error) {}
    eNetSerializerError m_eError;
};

// Fixed-width binary values over a C stream, host byte order, no padding.
class CNetSerializer
{
public:
    CNetSerializer() = default;
    ~CNetSerializer();
    CNetSerializer(const CNetSerializer&) = delete;
    CNetSerializer& operator=(const CNetSerializer&) = delete;

    eNetResult Open(const char* path, const char* mode);
    // Takes over an open stream that nothing has read or written yet (the
    // cache code opens its files itself); called only on a closed serializer.
    void Attach(FILE* file);
    eNetResult Close();
    bool Eof() const;
    FILE* GetFile() const { return m_pFile; }

    CNetSerializer& operator<<(const bool& value);
    CNetSerializer& operator<<(const unsigned char& value);
    CNetSerializer& operator<<(const unsigned int& value);
    CNetSerializer& operator<<(const unsigned long long& value);
    CNetSerializer& operator<<(const in_addr& value);
    CNetSerializer& operator<<(const in6_addr& value);
    CNetSerializer& operator<<(const String& value);

    CNetSerializer& operator>>(bool& value);
    CNetSerializer& operator>>(unsigned char& value);
    CNetSerializer& operator>>(unsigned int& value);
    CNetSerializer& operator>>(unsigned long long& value);
    CNetSerializer& operator>>(in_addr& value);
    CNetSerializer& operator>>(in6_addr& value);
    CNetSerializer& operator>>(String& value);

private:
    void UseBuffer();

    FILE* m_pFile = nullptr;
    // A stream buffer much larger than stdio's default: a cache file is a
    // long run of small values, and each full buffer costs one system call.
    std::unique_ptr<char[]> m_pBuffer;
};

#endif
