#ifndef BRENQUIL_PLATFORM_GZIPPIECES_H
#define BRENQUIL_PLATFORM_GZIPPIECES_H

// A text deflated in pieces on a few threads and joined into one gzip
// member; the compressed form of zipofstream.

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <zlib.h>

namespace gzippieces
{

// The text of one piece at most; every piece but the last is this long.
constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

// The most threads that deflate one text (set through zipofstream).
unsigned mostThreads();
void setMostThreads(unsigned count);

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
    std::string window; // the text just before, at most kWindow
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
        const unsigned most = mostThreads();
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

} // namespace gzippieces

#endif
