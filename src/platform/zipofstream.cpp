#include "zipofstream.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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

// Hands length bytes to zlib; the C library's error number (EIO for one of
// zlib's own) when that failed, 0 when it did not.
int gzipAll(gzFile gz, const char* data, std::size_t length)
{
    while (length > 0)
    {
        unsigned chunk = length > kBufferSize ? static_cast<unsigned>(kBufferSize) : static_cast<unsigned>(length);
        errno = 0;
        int n = gzwrite(gz, data, chunk);
        if (n <= 0)
        {
            int zerr = Z_OK;
            gzerror(gz, &zerr);
            return zerr == Z_ERRNO && errno != 0 ? errno : EIO;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Compresses full buffers on a thread of its own while the writer fills the
// next one: formatting and deflating a report then take about as long as the
// slower of the two instead of both together. The gzip handle belongs to the
// worker while it is busy and to the writer whenever it is idle; every
// hand-over passes the mutex.
class Compressor
{
public:
    explicit Compressor(gzFile gz) : m_pGz(gz), m_worker([this] { run(); }) {}
    ~Compressor()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_changed.notify_all();
        m_worker.join();
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Waits until the worker is idle; the first failure it met, 0 when none.
    int wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_bBusy; });
        return m_nError;
    }

    // Gives the worker the buffer's length bytes once it is idle and takes
    // the buffer it is done with in exchange, so buffer holds free room on
    // return. The first failure met so far, 0 when none.
    int hand(std::unique_ptr<char[]>& buffer, std::size_t length)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_bBusy; });
        if (m_nError != 0)
            return m_nError;
        std::swap(buffer, m_pBuffer);
        if (!buffer)
            buffer.reset(new char[kBufferSize]);
        m_nLength = length;
        m_bBusy = true;
        lock.unlock();
        m_changed.notify_all();
        return 0;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_changed.wait(lock, [this] { return m_bBusy || m_bStop; });
            if (!m_bBusy)
                return;
            const char* data = m_pBuffer.get();
            const std::size_t length = m_nLength;
            lock.unlock();
            const int error = gzipAll(m_pGz, data, length);
            lock.lock();
            if (m_nError == 0)
                m_nError = error;
            m_bBusy = false;
            m_changed.notify_all();
        }
    }

    gzFile m_pGz;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<char[]> m_pBuffer; // what the worker compresses
    std::size_t m_nLength = 0;
    bool m_bBusy = false;
    bool m_bStop = false;
    int m_nError = 0;
    std::thread m_worker; // last: starts once the rest is set up
};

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
    // Present while compressing on the worker; without it (no thread could
    // be started) the writer compresses by itself.
    std::unique_ptr<Compressor> pCompressor;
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
                // In order: what the worker holds goes first.
                int error = pCompressor ? pCompressor->wait() : 0;
                if (error == 0)
                    error = gzipAll(pGz, data, length);
                if (error != 0)
                    fail(error, good);
                length = 0;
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
        if (eKind == kGzip && pCompressor && good)
        {
            if (n == 0)
                return true;
            int error = pCompressor->hand(pBuffer, n);
            if (error != 0)
                fail(error, good);
            return good;
        }
        return emit(pBuffer.get(), n, good);
    }

    // Waits for the worker and stops it; the gzip handle is the writer's
    // alone afterwards.
    void stopCompressor(bool& good)
    {
        if (!pCompressor)
            return;
        int error = pCompressor->wait();
        pCompressor.reset();
        if (error != 0)
            fail(error, good);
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
        try
        {
            m_pImpl->pCompressor.reset(new Compressor(gz));
        }
        catch (const std::system_error&)
        {
            // No thread to spare: the writer compresses as it goes.
        }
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
        impl.stopCompressor(m_bGood);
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
