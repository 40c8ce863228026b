#include "NetSerializer.h"

#include "control/NetLogger.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool readFileVersion(CNetSerializer& s, CNetLogger& log, unsigned char version)
{
    unsigned char read = 0;
    s >> read;
    log.traceMAX(__LINE__, "Version=%d", read);
    return read == version;
}

unsigned int readFileCount(CNetSerializer& s, CNetLogger& log, unsigned long long minBytes)
{
    unsigned int count = 0;
    s >> count;
    log.traceMAX(__LINE__, "Size=%d", static_cast<int>(count));
    s.Expect(count * minBytes);
    return count;
}

CNetSerializer::~CNetSerializer()
{
    Close();
}

void CNetSerializer::Reset(FILE* file, long long llSize)
{
    m_pFile = file;
    m_nPos = 0;
    m_nEnd = 0;
    m_bWriting = false;
    m_llSize = llSize;
    m_ullStreamPos = 0;
    m_ullFloor = 0;
    m_ullWritten = 0;
    m_ullSent = 0;
    m_ullExtent = 0;
    m_bNoKernelCopy = false;
    if (file != nullptr && !m_pBuffer)
        m_pBuffer.reset(new char[kBufferSize]);
}

eNetResult CNetSerializer::Open(const char* path, const char* mode)
{
    CNetLogger log(__LINE__, __FILE__, "CNetSerializer::Open", "path=%s mode=%s", path, mode);
    if (m_pFile != nullptr)
        Close();
    FILE* file = std::fopen(path, mode);
    if (file == nullptr)
    {
        log.traceMID(__LINE__, "unable to open file (errno=%d)", errno);
        return eNetSerializeUnableToOpenFile;
    }
    // A size that cannot be had only leaves the lengths to the reads.
    struct stat st;
    const bool sized = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    Reset(file, sized ? static_cast<long long>(st.st_size) : -1);
    return eNetOk;
}

void CNetSerializer::Attach(FILE* file, long long llSize)
{
    if (m_pFile != nullptr)
        Close();
    Reset(file, llSize);
}

eNetResult CNetSerializer::Close()
{
    CNetLogger log(__LINE__, __FILE__, "CNetSerializer::Close");
    if (m_pFile == nullptr)
        return eNetOk;
    // What still waits in the buffer belongs to the file: losing it is a
    // failed close, like a failed flush inside fclose.
    const CTransfer flushed = FlushBuffer();
    const int rc = std::fclose(m_pFile);
    const int err = rc != 0 ? errno : flushed.m_nError;
    Reset(nullptr, -1);
    if (err != 0 || rc != 0)
    {
        log.traceMID(__LINE__, "unable to close file (errno=%d)", err);
        return eNetSerializeUnableToCloseFile;
    }
    return eNetOk;
}

CNetSerializer::CTransfer CNetSerializer::FlushBuffer()
{
    if (!m_bWriting || m_nEnd == 0)
        return {0, 0};
    std::size_t n = m_nEnd;
    m_nEnd = 0;
    return WriteThrough(m_pBuffer.get(), n);
}

CNetSerializer::CTransfer CNetSerializer::WriteThrough(const void* data, std::size_t size)
{
    // Straight to the descriptor: nothing of ours waits in the stream's own
    // buffer, and a write interrupted part-way goes on where it stopped.
    if (std::fflush(m_pFile) != 0 || !writeAll(fileno(m_pFile), data, size))
        return {0, errno != 0 ? errno : EIO};
    Written(size);
    return {size, 0};
}

void CNetSerializer::Written(unsigned long long size)
{
    // A long file is synced at its end: its pages are sent on their way to
    // the disk while the rest is written, so that the sync waits only for
    // the last of them. A hint only; the sync tells what reached the disk.
    m_ullWritten += size;
    m_ullExtent = std::max(m_ullExtent, m_ullWritten);
    if (m_ullWritten - m_ullSent < kWritebackStep)
        return;
    (void)sync_file_range(fileno(m_pFile), static_cast<off_t>(m_ullSent),
                          static_cast<off_t>(m_ullWritten - m_ullSent), SYNC_FILE_RANGE_WRITE);
    m_ullSent = m_ullWritten;
}

bool CNetSerializer::Flush()
{
    if (m_pFile == nullptr)
        return false;
    const CTransfer flushed = FlushBuffer();
    return std::fflush(m_pFile) == 0 && !flushed.Failed();
}

bool CNetSerializer::Seek(long long offset)
{
    if (m_pFile == nullptr || (m_bWriting && FlushBuffer().Failed()))
        return false;
    m_nPos = 0;
    m_nEnd = 0;
    m_ullStreamPos = static_cast<unsigned long long>(offset);
    m_ullWritten = static_cast<unsigned long long>(offset);
    m_ullSent = m_ullWritten;
    m_ullFloor = 0;
    return offset >= 0 && fseeko(m_pFile, static_cast<off_t>(offset), SEEK_SET) == 0;
}

void CNetSerializer::Skip(std::size_t size)
{
    if (m_pFile == nullptr || m_bWriting)
        throw CNetSerializerException(eNetSerializerErrRead);
    while (size > m_nEnd - m_nPos)
    {
        size -= m_nEnd - m_nPos;
        if (Refill().m_ullBytes == 0)
            throw CNetSerializerException(eNetSerializerErrRead);
    }
    m_nPos += size;
}

void CNetSerializer::SkipString()
{
    unsigned long long count = 0;
    GetExact(&count, sizeof count);
    // The same bounds as a read of the string.
    if (count > UINT32_MAX)
        throw CNetSerializerException(eNetSerializerErrRead);
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(wchar_t);
    MakeRoom(bytes);
    Skip(bytes);
}

void CNetSerializer::Expect(unsigned long long bytes)
{
    if (m_pFile == nullptr || m_bWriting || m_llSize < 0)
        return;
    const unsigned long long size = static_cast<unsigned long long>(m_llSize);
    const unsigned long long here = Position();
    if (here > size || bytes > size - here)
        throw CNetSerializerException(eNetSerializerErrRead);
    // Both are least ends of what is still to come: the later one holds.
    m_ullFloor = std::max(m_ullFloor, here + bytes);
}

void CNetSerializer::MakeRoom(unsigned long long bytes)
{
    if (m_bWriting || m_llSize < 0)
        return;
    const unsigned long long size = static_cast<unsigned long long>(m_llSize);
    const unsigned long long here = Position();
    // A count that lay inside what was expected was counted there as an
    // empty string: its characters push the end of the expected values
    // further out. A count past it needs only room for its own characters.
    const bool expected = m_ullFloor + sizeof(unsigned long long) > here;
    const unsigned long long end = expected ? std::max(m_ullFloor, here) : here;
    if (end > size || bytes > size - end)
        throw CNetSerializerException(eNetSerializerErrRead);
    if (expected)
        m_ullFloor = end + bytes;
}

void CNetSerializer::ExpectEnd()
{
    if (m_pFile == nullptr || m_bWriting || m_nPos < m_nEnd)
        throw CNetSerializerException(eNetSerializerErrRead);
    // A read error is no end: the file could not be read to tell.
    const CTransfer more = Refill();
    if (more.m_ullBytes != 0 || more.Failed())
        throw CNetSerializerException(eNetSerializerErrRead);
}

std::size_t CNetSerializer::ReadOn()
{
    if (m_pFile == nullptr || m_bWriting)
        return 0;
    const std::size_t left = m_nEnd - m_nPos;
    std::memmove(m_pBuffer.get(), m_pBuffer.get() + m_nPos, left);
    m_nPos = 0;
    m_nEnd = left;
    if (left == kBufferSize)
        return 0;
    const CTransfer got = ReadRetrying(m_pBuffer.get() + left, kBufferSize - left);
    if (got.Failed())
        throw CNetSerializerException(eNetSerializerErrRead);
    m_nEnd += static_cast<std::size_t>(got.m_ullBytes);
    return static_cast<std::size_t>(got.m_ullBytes);
}

void CNetSerializer::Write(const void* data, std::size_t size)
{
    if (size < kBufferSize / 4 || !m_bWriting)
    {
        Put(data, size);
        return;
    }
    if (FlushBuffer().Failed() || WriteThrough(data, size).Failed())
        throw CNetSerializerException(eNetSerializerErrWrite);
}

namespace
{

// The errors of copy_file_range that say only that the kernel does not copy
// between these two files (other file systems, no support): the bytes go
// through a buffer instead.
bool cannotCopyInKernel(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Of the failures of a copy, the ones that are the output's.
bool isWriteError(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

} // namespace

void CNetSerializer::CopyFrom(const CNetSerializer& in, unsigned long long offset, unsigned long long size)
{
    if (m_pFile == nullptr || in.m_pFile == nullptr || in.m_bWriting)
        throw CNetSerializerException(eNetSerializerErrWrite);
    if (!m_bWriting)
    {
        m_bWriting = true;
        m_nPos = 0;
        m_nEnd = 0;
    }
    // What waits in the buffer comes before the copy.
    if (FlushBuffer().Failed() || std::fflush(m_pFile) != 0)
        throw CNetSerializerException(eNetSerializerErrWrite);
    const int inFd = fileno(in.m_pFile);
    unsigned long long copied = 0;
    if (!m_bNoKernelCopy)
    {
        const CTransfer kernel = CopyInKernel(inFd, offset, size);
        if (kernel.Failed() && !cannotCopyInKernel(kernel.m_nError))
            throw CNetSerializerException(isWriteError(kernel.m_nError) ? eNetSerializerErrWrite
                                                                        : eNetSerializerErrRead);
        m_bNoKernelCopy = kernel.Failed();
        copied = kernel.m_ullBytes;
    }
    // Not copied, or copied short: the rest through the buffer, which also
    // tells a file that ends too soon from one that went on.
    CopyByReading(inFd, offset + copied, size - copied);
}

CNetSerializer::CTransfer CNetSerializer::CopyInKernel(int inFd, unsigned long long offset,
                                                       unsigned long long size)
{
    const int outFd = fileno(m_pFile);
    unsigned long long copied = 0;
    while (copied != size)
    {
        loff_t from = static_cast<loff_t>(offset + copied);
        const std::size_t want =
            static_cast<std::size_t>(std::min<unsigned long long>(size - copied, SSIZE_MAX));
        const ssize_t n = copy_file_range(inFd, &from, outFd, nullptr, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {copied, errno};
        copied += static_cast<unsigned long long>(n);
        Written(static_cast<unsigned long long>(n));
        if (static_cast<std::size_t>(n) < want)
            break;
    }
    return {copied, 0};
}

void CNetSerializer::CopyByReading(int inFd, unsigned long long offset, unsigned long long size)
{
    while (size != 0)
    {
        const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(size, kBufferSize));
        const ssize_t n = pread(inFd, m_pBuffer.get(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw CNetSerializerException(eNetSerializerErrRead);
        if (!writeAll(fileno(m_pFile), m_pBuffer.get(), static_cast<std::size_t>(n)))
            throw CNetSerializerException(eNetSerializerErrWrite);
        Written(static_cast<unsigned long long>(n));
        offset += static_cast<unsigned long long>(n);
        size -= static_cast<unsigned long long>(n);
    }
}

CNetSerializer::CTransfer CNetSerializer::Refill() const
{
    m_nPos = 0;
    const CTransfer got = ReadRetrying(m_pBuffer.get(), kBufferSize);
    m_nEnd = static_cast<std::size_t>(got.m_ullBytes);
    return got;
}

CNetSerializer::CTransfer CNetSerializer::ReadRetrying(void* data, std::size_t size) const
{
    // An interrupted read is no read error: clear it and read on.
    std::size_t done = fread_unlocked(data, 1, size, m_pFile);
    while (done < size && ferror_unlocked(m_pFile) && errno == EINTR)
    {
        clearerr_unlocked(m_pFile);
        done += fread_unlocked(static_cast<char*>(data) + done, 1, size - done, m_pFile);
    }
    m_ullStreamPos += done;
    if (done < size && ferror_unlocked(m_pFile))
        return {done, errno != 0 ? errno : EIO};
    return {done, 0};
}

bool CNetSerializer::Eof() const
{
    if (m_pFile == nullptr)
        return true;
    if (m_nPos < m_nEnd)
        return false;
    if (m_bWriting || std::feof(m_pFile))
        return true;
    return Refill().m_ullBytes == 0;
}

void CNetSerializer::PutSlow(const void* data, std::size_t size)
{
    if (m_pFile == nullptr)
        throw CNetSerializerException(eNetSerializerErrWrite);
    if (!m_bWriting)
    {
        // Read-ahead bytes are no output: a stream is read or written, and
        // what was read ahead is dropped when writing starts.
        m_bWriting = true;
        m_nPos = 0;
        m_nEnd = 0;
    }
    if (kBufferSize - m_nEnd >= size)
    {
        std::memcpy(m_pBuffer.get() + m_nEnd, data, size);
        m_nEnd += size;
        return;
    }
    if (FlushBuffer().Failed())
        throw CNetSerializerException(eNetSerializerErrWrite);
    if (size >= kBufferSize)
    {
        if (WriteThrough(data, size).Failed())
            throw CNetSerializerException(eNetSerializerErrWrite);
        return;
    }
    std::memcpy(m_pBuffer.get(), data, size);
    m_nEnd = size;
}

std::size_t CNetSerializer::Get(void* data, std::size_t size)
{
    if (m_pFile == nullptr || m_bWriting)
        return 0;
    char* out = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size)
    {
        if (m_nPos == m_nEnd)
        {
            // Large requests bypass the buffer.
            if (size - done >= kBufferSize)
                return done + static_cast<std::size_t>(ReadRetrying(out + done, size - done).m_ullBytes);
            if (Refill().m_ullBytes == 0)
                return done;
        }
        std::size_t n = std::min(size - done, m_nEnd - m_nPos);
        std::memcpy(out + done, m_pBuffer.get() + m_nPos, n);
        m_nPos += n;
        done += n;
    }
    return done;
}
