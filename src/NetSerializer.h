#ifndef BRENQUIL_NETSERIALIZER_H
#define BRENQUIL_NETSERIALIZER_H

#include "control/NetResult.h"
#include "platform/String.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <type_traits>

class CNetLogger;

// The version byte that every cache file starts with, and that each record
// inside starts with: a writer writes it, a reader knows only it.
constexpr unsigned char kCacheFileVersion = 1;
constexpr unsigned char kCacheRecordVersion = 1;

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
    // What a file-level operation gives for this failure.
    eNetResult Result() const
    {
        // A record version other than 1 inside a file of version 1 is no
        // file of another format (that is the file version's business, and
        // gets its own code): a writer of this format only ever writes 1
        // there, so the file is damaged, as it is when it ends too soon.
        return m_eError == eNetSerializerErrWrite ? eNetErrOutputFileWriting : eNetErrOutputFileReading;
    }
    eNetSerializerError m_eError;
};

// Fixed-width binary values over a C stream, host byte order, no padding.
//
// Values pass through a buffer of the serializer's own and reach the stream
// in large blocks: a cache file is a long run of small values, and a library
// call per value would cost more than the encoding itself.
class CNetSerializer
{
public:
    CNetSerializer() = default;
    ~CNetSerializer();
    CNetSerializer(const CNetSerializer&) = delete;
    CNetSerializer& operator=(const CNetSerializer&) = delete;

    eNetResult Open(const char* path, const char* mode);
    // Takes over an open stream at its start that nothing has read or
    // written yet (the cache code opens its files itself); llSize is the
    // file's size when the caller looked at it, -1 when it is not known.
    // Called only on a closed serializer.
    void Attach(FILE* file, long long llSize = -1);
    eNetResult Close();
    bool Eof() const;
    // Hands everything written so far to the stream and flushes it; false
    // when that failed (a full disk shows here at the latest).
    bool Flush();
    // Moves to offset bytes from the start: when writing, what waits in the
    // buffer goes out first; when reading, what was read ahead is dropped.
    // False when that failed.
    bool Seek(long long offset);
    // Writing: the end of the furthest byte handed to the file so far (a
    // file written over from its start ends there).
    unsigned long long Extent() const { return m_ullExtent; }
    // Passes over size bytes, or a string, without decoding them; throws
    // eNetSerializerErrRead as a read of the same values would.
    void Skip(std::size_t size);
    void SkipString();

    // Damage found before anything is taken for it. A file of known size
    // must hold what its counts and lengths claim: Expect says that the
    // values still to be read take at least bytes more (a record count
    // times the smallest record) and throws eNetSerializerErrRead when the
    // file cannot hold that much; from then on a string is read only when
    // its characters leave that room, and fails before its characters are
    // given any. Without Expect a string only has to fit the rest of the file.
    void Expect(unsigned long long bytes);
    // A file of this format ends right after its last value: throws
    // eNetSerializerErrRead when a byte follows the read position, or when
    // the stream fails to tell.
    void ExpectEnd();

    // Reading in place, for readers that take values apart where they lie:
    // the bytes read ahead from the read position (size set to how many);
    // Skip passes over them.
    const char* Ahead(std::size_t& size) const
    {
        size = m_bWriting ? 0 : m_nEnd - m_nPos;
        return m_pBuffer.get() + m_nPos;
    }
    // Moves the bytes read ahead to the front of the buffer and reads on
    // until it is full; the number of bytes that came, 0 at the end of the
    // stream or with the buffer full already. What Ahead gave is void then.
    // Throws eNetSerializerErrRead when the stream cannot be read.
    std::size_t ReadOn();
    // Writes size bytes as they stand; a long run goes straight to the
    // file, not through the buffer.
    void Write(const void* data, std::size_t size);
    // The file offset of the next byte a read gives.
    unsigned long long Offset() const { return Position(); }
    // Writes the size bytes of in's file from offset on, copied inside the
    // kernel from file to file where it can, else read and written; in is
    // left where it stands. Throws eNetSerializerErrRead when in's file
    // holds fewer bytes or cannot be read, eNetSerializerErrWrite when the
    // output has no room or cannot be written.
    void CopyFrom(const CNetSerializer& in, unsigned long long offset, unsigned long long size);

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
    static constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

    // How a transfer between this serializer and a file ended: the bytes
    // that moved and the errno of the failure that ended it, 0 for none
    // (fewer bytes than asked without a failure: the stream ended).
    struct CTransfer
    {
        unsigned long long m_ullBytes;
        int m_nError;
        bool Failed() const { return m_nError != 0; }
    };

    void Reset(FILE* file, long long llSize);
    // A value that fits the buffer is a plain copy; the rest goes the long way.
    void Put(const void* data, std::size_t size)
    {
        if (m_bWriting && kBufferSize - m_nEnd >= size)
        {
            std::memcpy(m_pBuffer.get() + m_nEnd, data, size);
            m_nEnd += size;
            return;
        }
        PutSlow(data, size);
    }
    void PutSlow(const void* data, std::size_t size);
    // Copies up to size bytes; the number copied (fewer at the end of the
    // stream, or where it could not be read).
    std::size_t Get(void* data, std::size_t size);
    // Copies exactly size bytes or throws eNetSerializerErrRead.
    void GetExact(void* data, std::size_t size)
    {
        if (!m_bWriting && m_nEnd - m_nPos >= size)
        {
            std::memcpy(data, m_pBuffer.get() + m_nPos, size);
            m_nPos += size;
            return;
        }
        if (Get(data, size) != size)
            throw CNetSerializerException(eNetSerializerErrRead);
    }
    // Reads the buffer full again from the stream.
    CTransfer Refill() const;
    // fread of up to size bytes that reads on after an interruption.
    CTransfer ReadRetrying(void* data, std::size_t size) const;
    // Hands what waits in the buffer to the file.
    CTransfer FlushBuffer();
    // Copies up to size bytes of inFd from offset on to the file inside the
    // kernel. No failure and fewer bytes: the file ended there, or the
    // kernel copied short; the rest goes through the buffer.
    CTransfer CopyInKernel(int inFd, unsigned long long offset, unsigned long long size);
    // Reads from in by offset and writes through what the kernel did not copy.
    void CopyByReading(int inFd, unsigned long long offset, unsigned long long size);
    // Writes size bytes to the file, all of them or a failure.
    CTransfer WriteThrough(const void* data, std::size_t size);
    // Counts size bytes more handed to the file, starting their writeback
    // every kWritebackStep bytes.
    void Written(unsigned long long size);
    // The file offset of the next byte a read gives.
    unsigned long long Position() const { return m_ullStreamPos - (m_nEnd - m_nPos); }
    // A string count just read: throws eNetSerializerErrRead unless bytes of
    // characters fit the file with the room Expect asked for after them.
    void MakeRoom(unsigned long long bytes);

    FILE* m_pFile = nullptr;
    std::unique_ptr<char[]> m_pBuffer;
    // Writing: m_nEnd bytes wait in the buffer. Reading: the bytes from
    // m_nPos to m_nEnd are read ahead from the stream and not yet used.
    mutable std::size_t m_nPos = 0;
    mutable std::size_t m_nEnd = 0;
    bool m_bWriting = false;
    // Reading: the file's size (-1 when not known), the offset the stream
    // stands at, and the offset that the values still expected reach at
    // least (their strings counted as read so far; 0 when nothing is expected).
    long long m_llSize = -1;
    mutable unsigned long long m_ullStreamPos = 0;
    unsigned long long m_ullFloor = 0;
    // Writing: CopyFrom found that the kernel copies nothing between these files.
    bool m_bNoKernelCopy = false;
    // Writing: the offset the next byte goes to, and the offset up to which
    // the writeback of what was written is started.
    static constexpr unsigned long long kWritebackStep = 128ULL * 1024;
    unsigned long long m_ullWritten = 0;
    unsigned long long m_ullSent = 0;
    unsigned long long m_ullExtent = 0;
};

// Runs body, whose failures are the serializer's exceptions, as a result:
// the file-level operations speak result codes, the record readers throw.
// A body that returns a result gives that result when it does not throw.
template <typename Body> eNetResult serializing(Body body)
{
    try
    {
        if constexpr (std::is_void_v<decltype(body())>)
            body();
        else
            return body();
    }
    catch (const CNetSerializerException& e)
    {
        return e.Result();
    }
    return eNetOk;
}

// Reads a file's version byte, traced in log's scope; false for a version
// other than version, whose records this program cannot read.
bool readFileVersion(CNetSerializer& s, CNetLogger& log, unsigned char version = kCacheFileVersion);
// Reads a file's record count, traced in log's scope, which the rest of the
// file must have room for at minBytes a record.
unsigned int readFileCount(CNetSerializer& s, CNetLogger& log, unsigned long long minBytes);

// Reads a versioned file: its version byte, then body when it is version,
// as a result. Every cache file ends right after what body reads (it is
// written whole, then renamed into place): a byte after that is damage, as
// a record cut short is.
template <typename Body>
eNetResult readVersioned(CNetSerializer& s, CNetLogger& log, Body body,
                         unsigned char version = kCacheFileVersion)
{
    return serializing(
        [&]
        {
            if (!readFileVersion(s, log, version))
                return eNetSerializeUnknownVersion;
            body();
            s.ExpectEnd();
            return eNetOk;
        });
}

#endif
