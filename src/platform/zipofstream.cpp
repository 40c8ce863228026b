#include "zipofstream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <zlib.h>

namespace
{

// Large on purpose: the compressor then runs over long stretches between the
// writer's formatting, which keeps its tables in cache (64 KiB stretches made
// a compressed report about a third slower), and zlib, given a buffer as big
// as its own, compresses straight out of it without another copy.
constexpr std::size_t kBufferSize = std::size_t{1024} * 1024;

// Files that cannot be synced (pipes, character devices) have nothing to
// lose by it; everything else that fsync reports is a lost write.
bool syncFailed(int fd)
{
    if (fsync(fd) == 0)
        return false;
    return errno != EINVAL && errno != EROFS && errno != ENOTSUP;
}

bool closeFailed(int fd)
{
    // The descriptor is gone even when close is interrupted.
    return close(fd) != 0 && errno != EINTR;
}

} // namespace

struct zipofstream::Impl
{
    enum Kind
    {
        kStream,
        kPlain,
        kGzip,
    };

    Kind eKind = kStream;
    FILE* pStream = nullptr; // not owned
    // The file's descriptor: written directly when plain; kept beside the
    // gzip handle (which owns a duplicate) so the data can be synced.
    int nFd = -1;
    gzFile pGz = nullptr;
    bool bOpen = false;
    bool bClosed = false;
    bool bCloseResult = false;
    int nError = 0;
    std::unique_ptr<char[]> pBuffer;
    std::size_t nUsed = 0;

    void fail(int error, bool& good)
    {
        if (good)
            nError = error != 0 ? error : EIO;
        good = false;
    }

    // Hands length bytes to the output; false after any failure.
    bool emit(const char* data, std::size_t length, bool& good)
    {
        while (length > 0 && good)
        {
            switch (eKind)
            {
            case kPlain:
            {
                ssize_t n = ::write(nFd, data, length);
                if (n < 0)
                {
                    if (errno == EINTR)
                        continue;
                    fail(errno, good);
                    break;
                }
                data += n;
                length -= static_cast<std::size_t>(n);
                break;
            }
            case kGzip:
            {
                unsigned chunk = length > kBufferSize ? static_cast<unsigned>(kBufferSize)
                                                      : static_cast<unsigned>(length);
                errno = 0;
                int n = gzwrite(pGz, data, chunk);
                if (n <= 0)
                {
                    int zerr = Z_OK;
                    gzerror(pGz, &zerr);
                    fail(zerr == Z_ERRNO ? errno : EIO, good);
                    break;
                }
                data += n;
                length -= static_cast<std::size_t>(n);
                break;
            }
            case kStream:
            {
                errno = 0;
                std::size_t n = std::fwrite(data, 1, length, pStream);
                if (n != length)
                {
                    fail(errno, good);
                    break;
                }
                length = 0;
                break;
            }
            }
        }
        return good;
    }

    bool flush(bool& good)
    {
        std::size_t n = nUsed;
        nUsed = 0;
        return emit(pBuffer.get(), n, good);
    }
};

zipofstream::zipofstream(FILE* stream) : m_pImpl(new Impl)
{
    m_pImpl->eKind = Impl::kStream;
    m_pImpl->pStream = stream;
    m_pImpl->bOpen = stream != nullptr;
    if (m_pImpl->bOpen)
        m_pImpl->pBuffer.reset(new char[kBufferSize]);
    else
        m_pImpl->fail(EBADF, m_bGood);
}

zipofstream::zipofstream(const char* path, bool compress) : m_pImpl(new Impl)
{
    m_pImpl->eKind = compress ? Impl::kGzip : Impl::kPlain;
    if (path == nullptr)
    {
        m_pImpl->fail(EINVAL, m_bGood);
        errno = EINVAL;
        return;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        int saved = errno;
        m_pImpl->fail(saved, m_bGood);
        errno = saved;
        return;
    }
    m_pImpl->nFd = fd;
    if (compress)
    {
        int dupFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        gzFile gz = dupFd < 0 ? nullptr : gzdopen(dupFd, "wb");
        if (gz == nullptr)
        {
            int saved = errno != 0 ? errno : ENOMEM;
            if (dupFd >= 0)
                ::close(dupFd);
            ::close(fd);
            m_pImpl->nFd = -1;
            m_pImpl->fail(saved, m_bGood);
            errno = saved;
            return;
        }
        gzbuffer(gz, kBufferSize);
        m_pImpl->pGz = gz;
    }
    m_pImpl->pBuffer.reset(new char[kBufferSize]);
    m_pImpl->bOpen = true;
}

zipofstream::~zipofstream()
{
    close();
    delete m_pImpl;
}

bool zipofstream::is_open() const
{
    return m_pImpl->bOpen && !m_pImpl->bClosed;
}

int zipofstream::error() const
{
    return m_pImpl->nError;
}

zipofstream& zipofstream::operator<<(const char* text)
{
    if (text != nullptr)
        write(text, std::strlen(text));
    return *this;
}

zipofstream& zipofstream::write(const char* data, std::size_t length)
{
    Impl& impl = *m_pImpl;
    if (!impl.bOpen || impl.bClosed)
    {
        impl.fail(EBADF, m_bGood);
        return *this;
    }
    if (!m_bGood || length == 0)
        return *this;
    if (impl.nUsed + length > kBufferSize)
    {
        if (!impl.flush(m_bGood))
            return *this;
        if (length >= kBufferSize)
        {
            impl.emit(data, length, m_bGood);
            return *this;
        }
    }
    std::memcpy(impl.pBuffer.get() + impl.nUsed, data, length);
    impl.nUsed += length;
    return *this;
}

bool zipofstream::close()
{
    Impl& impl = *m_pImpl;
    if (impl.bClosed)
        return impl.bCloseResult;
    impl.bClosed = true;
    if (!impl.bOpen)
    {
        impl.bCloseResult = false;
        return false;
    }
    impl.flush(m_bGood);
    switch (impl.eKind)
    {
    case Impl::kStream:
        errno = 0;
        if (std::fflush(impl.pStream) != 0)
            impl.fail(errno, m_bGood);
        break;
    case Impl::kGzip:
    {
        // gzclose writes the last compressed block and the trailer.
        errno = 0;
        int rc = gzclose(impl.pGz);
        impl.pGz = nullptr;
        if (rc != Z_OK)
            impl.fail(rc == Z_ERRNO ? errno : EIO, m_bGood);
    }
        [[fallthrough]];
    case Impl::kPlain:
        if (syncFailed(impl.nFd))
            impl.fail(errno, m_bGood);
        if (closeFailed(impl.nFd))
            impl.fail(errno, m_bGood);
        impl.nFd = -1;
        break;
    }
    impl.pBuffer.reset();
    impl.bCloseResult = m_bGood;
    return impl.bCloseResult;
}
