#include "NetSerializer.h"

#include "NetLogger.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/stat.h>

static_assert(sizeof(wchar_t) == 4, "cache files hold 4-byte characters");
static_assert(sizeof(unsigned int) == 4 && sizeof(unsigned long long) == 8, "fixed-width encodings");
static_assert(sizeof(in_addr) == 4 && sizeof(in6_addr) == 16, "address encodings");

namespace
{

constexpr std::size_t kBufferSize = 256 * 1024;
// Strings up to this many characters are read with one buffer of the stated
// size; longer ones first have to prove that the file holds them.
constexpr unsigned long long kSmallString = 4096;

// The serializer is the only user of its stream, so stdio's locking is dead
// weight on millions of small values.
template <typename T> void writeValue(FILE* file, const T& value)
{
    if (fwrite_unlocked(&value, sizeof(T), 1, file) != 1)
        throw CNetSerializerException(eNetSerializerErrWrite);
}

template <typename T> void readValue(FILE* file, T& value)
{
    if (fread_unlocked(&value, sizeof(T), 1, file) != 1)
        throw CNetSerializerException(eNetSerializerErrRead);
}

// Bytes between the stream's position and the end of its file, or -1 when
// the stream is no regular file and its end cannot be known in advance.
long long bytesLeft(FILE* file)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    off_t pos = ftello(file);
    if (pos < 0)
        return -1;
    return pos >= st.st_size ? 0 : static_cast<long long>(st.st_size - pos);
}

// Reads count characters without trusting count: the buffer grows only as
// far as data actually arrives.
bool readCharsGrowing(FILE* file, std::wstring& chars, std::size_t count)
{
    std::size_t have = 0;
    std::size_t step = static_cast<std::size_t>(kSmallString);
    while (have < count)
    {
        std::size_t want = std::min(step, count - have);
        chars.resize(have + want);
        std::size_t got = fread_unlocked(&chars[have], sizeof(wchar_t), want, file);
        have += got;
        if (got != want)
            return false;
        step *= 2;
    }
    return true;
}

} // namespace

CNetSerializer::~CNetSerializer()
{
    Close();
}

void CNetSerializer::UseBuffer()
{
    if (!m_pBuffer)
        m_pBuffer.reset(new char[kBufferSize]);
    setvbuf(m_pFile, m_pBuffer.get(), _IOFBF, kBufferSize);
}

eNetResult CNetSerializer::Open(const char* path, const char* mode)
{
    CNetLogger log(__LINE__, __FILE__, "CNetSerializer::Open", "path=%s mode=%s", path, mode);
    if (m_pFile != nullptr)
        Close();
    m_pFile = std::fopen(path, mode);
    if (m_pFile == nullptr)
    {
        log.traceMID(__LINE__, "unable to open file (errno=%d)", errno);
        return eNetSerializeUnableToOpenFile;
    }
    UseBuffer();
    return eNetOk;
}

void CNetSerializer::Attach(FILE* file)
{
    if (m_pFile != nullptr)
        Close();
    m_pFile = file;
    if (m_pFile != nullptr)
        UseBuffer();
}

eNetResult CNetSerializer::Close()
{
    CNetLogger log(__LINE__, __FILE__, "CNetSerializer::Close");
    if (m_pFile == nullptr)
        return eNetOk;
    int rc = std::fclose(m_pFile);
    int err = errno;
    m_pFile = nullptr;
    if (rc != 0)
    {
        log.traceMID(__LINE__, "unable to close file (errno=%d)", err);
        return eNetSerializeUnableToCloseFile;
    }
    return eNetOk;
}

bool CNetSerializer::Eof() const
{
    if (m_pFile == nullptr || std::feof(m_pFile))
        return true;
    int c = std::fgetc(m_pFile);
    if (c == EOF)
        return true;
    std::ungetc(c, m_pFile);
    return false;
}

CNetSerializer& CNetSerializer::operator<<(const bool& value)
{
    unsigned char byte = value ? 1 : 0;
    writeValue(m_pFile, byte);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const unsigned char& value)
{
    writeValue(m_pFile, value);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const unsigned int& value)
{
    writeValue(m_pFile, value);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const unsigned long long& value)
{
    writeValue(m_pFile, value);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const in_addr& value)
{
    writeValue(m_pFile, value);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const in6_addr& value)
{
    writeValue(m_pFile, value);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const String& value)
{
    unsigned long long count = value.length();
    writeValue(m_pFile, count);
    if (count > 0 && fwrite_unlocked(value.wc_str(), sizeof(wchar_t), count, m_pFile) != count)
        throw CNetSerializerException(eNetSerializerErrWrite);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(bool& value)
{
    unsigned char byte = 0;
    readValue(m_pFile, byte);
    value = byte != 0;
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(unsigned char& value)
{
    readValue(m_pFile, value);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(unsigned int& value)
{
    readValue(m_pFile, value);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(unsigned long long& value)
{
    readValue(m_pFile, value);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(in_addr& value)
{
    readValue(m_pFile, value);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(in6_addr& value)
{
    readValue(m_pFile, value);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(String& value)
{
    unsigned long long count = 0;
    readValue(m_pFile, count);
    if (count > UINT32_MAX)
        throw CNetSerializerException(eNetSerializerErrRead);
    std::size_t n = static_cast<std::size_t>(count);
    std::wstring chars;
    if (count <= kSmallString)
    {
        chars.resize(n);
        if (n > 0 && fread_unlocked(&chars[0], sizeof(wchar_t), n, m_pFile) != n)
            throw CNetSerializerException(eNetSerializerErrRead);
    }
    else
    {
        long long left = bytesLeft(m_pFile);
        if (left >= 0 && static_cast<unsigned long long>(left) / sizeof(wchar_t) < count)
            throw CNetSerializerException(eNetSerializerErrRead);
        bool whole;
        if (left >= 0)
        {
            chars.resize(n);
            whole = fread_unlocked(&chars[0], sizeof(wchar_t), n, m_pFile) == n;
        }
        else
            whole = readCharsGrowing(m_pFile, chars, n);
        if (!whole)
            throw CNetSerializerException(eNetSerializerErrRead);
    }
    // A stored zero character ends the text; what follows it is dropped.
    std::size_t end = chars.find(L'\0');
    if (end != std::wstring::npos)
        chars.resize(end);
    value = String(std::move(chars));
    return *this;
}
