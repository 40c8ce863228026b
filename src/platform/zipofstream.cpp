#include "zipofstream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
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

// The most threads that deflate one compressed file.
std::atomic<unsigned> g_nCompressionThreads{4};

// The gzip member around the deflate data: no name, no time, Unix.
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
// Deflate's window: each piece may refer back this far into the one before.
constexpr std::size_t kWindow = std::size_t{32} * 1024;
constexpr int kLevel = 6;

// One piece of the text, compressed on its own: raw deflate primed with the
// last window of the text before it, ended on a byte boundary (a sync flush)
// so that the pieces joined in order are one deflate stream, the last piece
// ending it. Each piece also carries the CRC of its text.
struct Piece
{
    std::unique_ptr<char[]> input; // kBufferSize bytes of room
    std::size_t inputLength = 0;
    std::string window;            // the text just before, at most kWindow
    bool last = false;
    std::string output;
    unsigned long crc = 0;
    bool done = false;
    bool failed = false;
};

// Compresses a piece with a stream that lives as long as its thread.
class Deflater
{
public:
    Deflater()
    {
        std::memset(&m_stream, 0, sizeof m_stream);
        m_bReady = deflateInit2(&m_stream, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater()
    {
        if (m_bReady)
            (void)deflateEnd(&m_stream); // nothing is lost: the piece was taken already
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void run(Piece& piece)
    {
        piece.crc = crc32_z(0L, reinterpret_cast<const Bytef*>(piece.input.get()), piece.inputLength);
        if (!m_bReady || deflateReset(&m_stream) != Z_OK ||
            (!piece.window.empty() &&
             deflateSetDictionary(&m_stream, reinterpret_cast<const Bytef*>(piece.window.data()),
                                  static_cast<uInt>(piece.window.size())) != Z_OK))
        {
            piece.failed = true;
            return;
        }
        // Room for the worst case and the flush marker: one call normally
        // does it all; the room grows should zlib want more.
        piece.output.resize(deflateBound(&m_stream, static_cast<uLong>(piece.inputLength)) + 16);
        m_stream.next_in = reinterpret_cast<Bytef*>(piece.input.get());
        m_stream.avail_in = static_cast<uInt>(piece.inputLength);
        std::size_t used = 0;
        for (;;)
        {
            m_stream.next_out = reinterpret_cast<Bytef*>(&piece.output[used]);
            m_stream.avail_out = static_cast<uInt>(piece.output.size() - used);
            const int rc = deflate(&m_stream, piece.last ? Z_FINISH : Z_SYNC_FLUSH);
            used = piece.output.size() - m_stream.avail_out;
            // A flush is complete when it left room; the end, when it says so.
            const bool complete = piece.last ? rc == Z_STREAM_END : rc == Z_OK && m_stream.avail_out > 0;
            if (complete)
                break;
            if (rc != Z_OK)
            {
                piece.failed = true;
                return;
            }
            piece.output.resize(piece.output.size() * 2);
        }
        piece.output.resize(used);
    }

private:
    z_stream m_stream;
    bool m_bReady = false;
};

// Deflates the pieces on a few threads while the writer fills the next
// piece, and gives them back in order: a compressed report then takes about
// as long as formatting it, not formatting plus compressing. With no thread
// to be had, the writer compresses each piece itself.
class Compressor
{
public:
    Compressor()
    {
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned most = g_nCompressionThreads.load();
        unsigned threads = cores > 1 ? cores - 1 : 1;
        if (threads > most)
            threads = most;
        try
        {
            for (unsigned i = 0; i < threads; ++i)
                m_workers.emplace_back([this] { work(); });
        }
        catch (const std::system_error&)
        {
            // Fewer threads, or none: the writer takes up what they leave.
        }
    }
    ~Compressor()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_changed.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Queues the piece; its input buffer is the caller's no more.
    void submit(std::unique_ptr<Piece> piece)
    {
        if (m_workers.empty())
        {
            m_inline.run(*piece);
            piece->done = true;
            m_order.push_back(std::move(piece));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(piece.get());
            m_order.push_back(std::move(piece));
        }
        m_changed.notify_all();
    }

    // Pieces submitted and not yet taken back.
    std::size_t pending() const { return m_order.size(); }

    // Waits for the oldest piece and hands it back.
    std::unique_ptr<Piece> takeOldest()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Piece* oldest = m_order.front().get();
        m_changed.wait(lock, [oldest] { return oldest->done; });
        std::unique_ptr<Piece> piece = std::move(m_order.front());
        m_order.pop_front();
        return piece;
    }

    // A buffer of kBufferSize bytes, from a piece that came back if any.
    std::unique_ptr<char[]> buffer()
    {
        if (!m_spare.empty())
        {
            std::unique_ptr<char[]> b = std::move(m_spare.back());
            m_spare.pop_back();
            return b;
        }
        return std::unique_ptr<char[]>(new char[kBufferSize]);
    }
    void recycle(std::unique_ptr<char[]> b) { m_spare.push_back(std::move(b)); }

    // Pieces under way at most: one per thread and the one coming back.
    std::size_t depth() const { return m_workers.size() + 1; }

private:
    void work()
    {
        Deflater deflater;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_changed.wait(lock, [this] { return !m_queue.empty() || m_bStop; });
            if (m_queue.empty())
                return;
            Piece* piece = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            deflater.run(*piece);
            lock.lock();
            piece->done = true;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Piece*> m_queue;                   // waiting for a thread
    std::deque<std::unique_ptr<Piece>> m_order;   // every piece not taken back, in order
    std::vector<std::unique_ptr<char[]>> m_spare; // the writer's only
    Deflater m_inline;
    bool m_bStop = false;
    std::vector<std::thread> m_workers; // last: they start once the rest is set up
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
    // The file's descriptor, plain or compressed.
    int nFd = -1;
    bool bOpen = false;
    bool bClosed = false;
    bool bCloseResult = false;
    int nError = 0;
    std::unique_ptr<char[]> pBuffer;
    std::size_t nUsed = 0;

    // Compressed output: the pieces under way, the text's last window for
    // the next piece, and what the trailer says about the whole text.
    std::unique_ptr<Compressor> pCompressor;
    std::string strWindow;
    bool bHeaderWritten = false;
    unsigned long ulCrc = 0;
    unsigned long long ullTextLength = 0;

    void fail(int error, bool& good)
    {
        if (good)
            nError = error != 0 ? error : EIO;
        good = false;
    }

    // Hands length bytes to the file or stream; false after any failure.
    bool emit(const char* data, std::size_t length, bool& good)
    {
        while (length > 0 && good)
        {
            if (eKind == kStream)
            {
                errno = 0;
                if (std::fwrite(data, 1, length, pStream) != length)
                    fail(errno, good);
                break;
            }
            ssize_t n = ::write(nFd, data, length);
            if (n < 0)
            {
                if (errno != EINTR)
                    fail(errno, good);
                continue;
            }
            data += n;
            length -= static_cast<std::size_t>(n);
        }
        return good;
    }

    // Writes a compressed piece out, the header before the first.
    void writePiece(std::unique_ptr<Piece> piece, bool& good)
    {
        if (piece->failed)
            fail(ENOMEM, good);
        if (good && !bHeaderWritten)
        {
            bHeaderWritten = true;
            emit(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader, good);
        }
        if (good)
        {
            ulCrc = crc32_combine(ulCrc, piece->crc, static_cast<z_off_t>(piece->inputLength));
            ullTextLength += piece->inputLength;
            emit(piece->output.data(), piece->output.size(), good);
        }
        pCompressor->recycle(std::move(piece->input));
    }

    // Gives the buffer's text to the compressor as the next piece, and
    // writes out what is done while too many pieces are under way.
    void submitPiece(bool last, bool& good)
    {
        std::unique_ptr<Piece> piece(new Piece);
        piece->inputLength = nUsed;
        piece->window = strWindow;
        piece->last = last;
        const char* text = pBuffer.get();
        if (nUsed >= kWindow)
            strWindow.assign(text + nUsed - kWindow, kWindow);
        else
        {
            strWindow.append(text, nUsed);
            if (strWindow.size() > kWindow)
                strWindow.erase(0, strWindow.size() - kWindow);
        }
        piece->input = std::move(pBuffer);
        pBuffer = pCompressor->buffer();
        nUsed = 0;
        pCompressor->submit(std::move(piece));
        while (pCompressor->pending() >= pCompressor->depth())
            writePiece(pCompressor->takeOldest(), good);
    }

    bool flush(bool& good)
    {
        if (eKind == kGzip)
        {
            if (nUsed > 0 && good)
                submitPiece(false, good);
            nUsed = 0;
            return good;
        }
        std::size_t n = nUsed;
        nUsed = 0;
        return emit(pBuffer.get(), n, good);
    }

    // Ends the compressed text: the last piece, everything still under way,
    // and the trailer (CRC and length, little-endian).
    void finishGzip(bool& good)
    {
        if (good)
            submitPiece(true, good);
        while (pCompressor->pending() > 0)
            writePiece(pCompressor->takeOldest(), good);
        unsigned char trailer[8];
        const unsigned long long fields[2] = {ulCrc, ullTextLength};
        for (int f = 0; f < 2; ++f)
            for (int i = 0; i < 4; ++i)
                trailer[4 * f + i] = static_cast<unsigned char>(fields[f] >> (8 * i));
        if (good)
            emit(reinterpret_cast<const char*>(trailer), sizeof trailer, good);
        pCompressor.reset();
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
        m_pImpl->pCompressor.reset(new Compressor);
        m_pImpl->pBuffer = m_pImpl->pCompressor->buffer();
    }
    else
        m_pImpl->pBuffer.reset(new char[kBufferSize]);
    m_pImpl->bOpen = true;
}

void zipofstream::setCompressionThreads(unsigned count)
{
    g_nCompressionThreads.store(count);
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
    if (impl.eKind == Impl::kGzip)
    {
        // Every piece but the last is a full buffer.
        while (length > 0 && m_bGood)
        {
            const std::size_t take = std::min(length, kBufferSize - impl.nUsed);
            std::memcpy(impl.pBuffer.get() + impl.nUsed, data, take);
            impl.nUsed += take;
            data += take;
            length -= take;
            if (impl.nUsed == kBufferSize)
                impl.flush(m_bGood);
        }
        return *this;
    }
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
    switch (impl.eKind)
    {
    case Impl::kStream:
        impl.flush(m_bGood);
        errno = 0;
        if (std::fflush(impl.pStream) != 0)
            impl.fail(errno, m_bGood);
        break;
    case Impl::kGzip:
        impl.finishGzip(m_bGood);
        [[fallthrough]];
    case Impl::kPlain:
        impl.flush(m_bGood);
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
