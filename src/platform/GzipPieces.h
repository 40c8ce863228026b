#ifndef BRENQUIL_PLATFORM_GZIPPIECES_H
#define BRENQUIL_PLATFORM_GZIPPIECES_H

// A text deflated in pieces on a few threads and joined into one gzip
// member; the compressed form of zipofstream.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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

// Why a piece came back without its compressed form.
enum ePieceFailure
{
    ePieceOk,
    ePieceOutOfMemory, // an allocation failed, ours or zlib's
    ePieceZlib,        // zlib refused a step
};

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
    // A piece that failed: why, the step that failed and zlib's answer to
    // it, and whether a compression thread or the writer ran it.
    ePieceFailure failure = ePieceOk;
    const char* failedStep = "";
    int zlibCode = Z_OK;
    bool byThread = false;
};

// Compresses a piece with a stream that lives as long as its thread.
class Deflater
{
public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Never throws: a failure, out of memory included, is the piece's.
    void run(Piece& piece) noexcept;

private:
    void compress(Piece& piece);

    z_stream m_stream;
    int m_nInitCode = Z_OK;
};

// Deflates the pieces on a few threads while the writer fills the next
// piece, and gives them back in order: a compressed report then takes about
// as long as formatting it, not formatting plus compressing. With no thread
// to be had, the writer compresses each piece itself.
class Compressor
{
public:
    Compressor();
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Queues the piece; its input buffer is the caller's no more. May throw
    // std::bad_alloc, and then the piece is gone.
    void submit(std::unique_ptr<Piece> piece);

    // Pieces submitted and not yet taken back.
    std::size_t pending() const { return m_dequeOrder.size(); }

    // Waits for the oldest piece and hands it back.
    std::unique_ptr<Piece> takeOldest();

    // A buffer of kBufferSize bytes, from a piece that came back if any.
    std::unique_ptr<char[]> buffer();
    // Keeps a buffer for buffer(); never allocates (one beyond the room
    // set aside is let go).
    void recycle(std::unique_ptr<char[]> b) noexcept;

    // Pieces under way at most: one per thread and the one coming back.
    std::size_t depth() const { return m_vecWorkers.size() + 1; }

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Piece*> m_dequeWaiting;               // waiting for a thread
    std::deque<std::unique_ptr<Piece>> m_dequeOrder; // every piece not taken back, in order
    std::vector<std::unique_ptr<char[]>> m_vecSpare; // the writer's only
    std::unique_ptr<Deflater> m_pInline;             // the writer's, made when there is no thread
    bool m_bStop = false;
    std::vector<std::thread> m_vecWorkers; // last: they start once the rest is set up
};

} // namespace gzippieces

#endif
