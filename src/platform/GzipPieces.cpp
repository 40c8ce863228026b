#include "platform/GzipPieces.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

namespace gzippieces
{

namespace
{

std::atomic<unsigned> g_nMostThreads{4};

// zlib takes its memory where the rest of the stream takes its own, so that
// running out of it meets the compressor the same way wherever it happens.
voidpf allocate(voidpf, uInt items, uInt size)
{
    return ::operator new(static_cast<std::size_t>(items) * size, std::nothrow);
}

void release(voidpf, voidpf address)
{
    ::operator delete(address);
}

void failPiece(Piece& piece, const char* step, int code)
{
    piece.failure = code == Z_MEM_ERROR ? ePieceOutOfMemory : ePieceZlib;
    piece.failedStep = step;
    piece.zlibCode = code;
}

} // namespace

unsigned mostThreads()
{
    return g_nMostThreads.load();
}

void setMostThreads(unsigned count)
{
    g_nMostThreads.store(count);
}

Deflater::Deflater()
{
    std::memset(&m_stream, 0, sizeof m_stream);
    m_stream.zalloc = allocate;
    m_stream.zfree = release;
    m_nInitCode = deflateInit2(&m_stream, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
}

Deflater::~Deflater()
{
    if (m_nInitCode == Z_OK)
        (void)deflateEnd(&m_stream); // nothing is lost: the piece was taken already
}

void Deflater::run(Piece& piece) noexcept
{
    try
    {
        compress(piece);
    }
    catch (const std::exception&)
    {
        // std::bad_alloc, or std::length_error for room past any size:
        // either way no room for the compressed piece.
        failPiece(piece, "room for the compressed piece", Z_MEM_ERROR);
    }
}

void Deflater::compress(Piece& piece)
{
    piece.crc = crc32_z(0L, reinterpret_cast<const Bytef*>(piece.input.get()), piece.inputLength);
    if (m_nInitCode != Z_OK)
    {
        failPiece(piece, "deflateInit2", m_nInitCode);
        return;
    }
    int rc = deflateReset(&m_stream);
    if (rc != Z_OK)
    {
        failPiece(piece, "deflateReset", rc);
        return;
    }
    if (!piece.window.empty())
    {
        rc = deflateSetDictionary(&m_stream, reinterpret_cast<const Bytef*>(piece.window.data()),
                                  static_cast<uInt>(piece.window.size()));
        if (rc != Z_OK)
        {
            failPiece(piece, "deflateSetDictionary", rc);
            return;
        }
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
        rc = deflate(&m_stream, piece.last ? Z_FINISH : Z_SYNC_FLUSH);
        used = piece.output.size() - m_stream.avail_out;
        // A flush is complete when it left room; the end, when it says so.
        const bool complete = piece.last ? rc == Z_STREAM_END : rc == Z_OK && m_stream.avail_out > 0;
        if (complete)
            break;
        if (rc != Z_OK)
        {
            failPiece(piece, "deflate", rc);
            return;
        }
        piece.output.resize(piece.output.size() * 2);
    }
    piece.output.resize(used);
}

Compressor::Compressor()
{
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned most = mostThreads();
    unsigned threads = cores > 1 ? cores - 1 : 1;
    if (threads > most)
        threads = most;
    try
    {
        // Room for every buffer under way, so that giving one back never
        // allocates (it happens on the way out of a failure too).
        m_vecSpare.reserve(threads + 2);
        m_vecWorkers.reserve(threads);
        for (unsigned i = 0; i < threads; ++i)
            m_vecWorkers.emplace_back([this] { work(); });
    }
    catch (const std::system_error&)
    {
        // Fewer threads, or none: the writer takes up what they leave.
    }
    catch (const std::bad_alloc&)
    {
        // As above: no memory for a thread is no thread.
    }
}

Compressor::~Compressor()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_changed.notify_all();
    for (std::thread& worker : m_vecWorkers)
        worker.join();
}

void Compressor::submit(std::unique_ptr<Piece> piece)
{
    if (m_vecWorkers.empty())
    {
        if (!m_pInline)
            m_pInline.reset(new Deflater);
        m_pInline->run(*piece);
        piece->done = true;
        m_dequeOrder.push_back(std::move(piece));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Kept first, queued second: a piece the queue has no room for is
        // taken back out, so no thread ever holds one that is gone.
        m_dequeOrder.push_back(std::move(piece));
        try
        {
            m_dequeWaiting.push_back(m_dequeOrder.back().get());
        }
        catch (...)
        {
            m_dequeOrder.pop_back();
            throw;
        }
    }
    m_changed.notify_all();
}

std::unique_ptr<Piece> Compressor::takeOldest()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Piece* oldest = m_dequeOrder.front().get();
    m_changed.wait(lock, [oldest] { return oldest->done; });
    std::unique_ptr<Piece> piece = std::move(m_dequeOrder.front());
    m_dequeOrder.pop_front();
    return piece;
}

std::unique_ptr<char[]> Compressor::buffer()
{
    if (!m_vecSpare.empty())
    {
        std::unique_ptr<char[]> b = std::move(m_vecSpare.back());
        m_vecSpare.pop_back();
        return b;
    }
    return std::unique_ptr<char[]>(new char[kBufferSize]);
}

void Compressor::recycle(std::unique_ptr<char[]> b) noexcept
{
    if (b && m_vecSpare.size() < m_vecSpare.capacity())
        m_vecSpare.push_back(std::move(b));
}

void Compressor::work()
{
    Deflater deflater;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_changed.wait(lock, [this] { return !m_dequeWaiting.empty() || m_bStop; });
        if (m_dequeWaiting.empty())
            return;
        Piece* piece = m_dequeWaiting.front();
        m_dequeWaiting.pop_front();
        lock.unlock();
        piece->byThread = true;
        deflater.run(*piece);
        lock.lock();
        piece->done = true;
        m_changed.notify_all();
    }
}

} // namespace gzippieces
