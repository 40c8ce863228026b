#include "platform/zipofstream.h"

#include "platform/FileDescriptor.h"
#include "platform/GzipPieces.h"
#include "platform/OutputFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <zlib.h>

namespace
{

// Large on purpose: few system calls for a plain file, and for a compressed
// one long pieces, which keep the compressor's tables in cache (64 KiB
// stretches made a compressed report about a third slower). Not larger:
// every piece under way holds its text and its output, and 1 MiB pieces
// took a report over 16 MB of memory for no time gained.
using gzippieces::Compressor;
using gzippieces::kBufferSize;
using gzippieces::kGzipHeader;
using gzippieces::kWindow;
using gzippieces::Piece;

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
    // The file, plain or compressed.
    OutputFile oFile;
    bool bOpen = false;
    bool bClosed = false;
    bool bCloseResult = false;
    int nError = 0;
    // The first failure, and in words when it was the stream's own.
    eFailure eFirstFailure = eFailureNone;
    char szFailure[256] = "";
    std::unique_ptr<char[]> pBuffer;
    std::size_t nUsed = 0;

    // Compressed output: the pieces under way, the text's last window for
    // the next piece, and what the trailer says about the whole text.
    std::unique_ptr<Compressor> pCompressor;
    std::string strWindow;
    std::size_t nPiecesTaken = 0;
    bool bHeaderWritten = false;
    unsigned long ulCrc = 0;
    unsigned long long ullTextLength = 0;

    void fail(int error, bool& good)
    {
        if (good)
        {
            nError = error != 0 ? error : EIO;
            eFirstFailure = eFailureOutput;
        }
        good = false;
    }

    // A failure of the stream's own work, told in words.
    __attribute__((format(printf, 4, 5))) void failOwn(eFailure kind, bool& good, const char* format, ...)
    {
        if (good)
        {
            nError = kind == eFailureMemory ? ENOMEM : EIO;
            eFirstFailure = kind;
            va_list args;
            va_start(args, format);
            // Cut to the buffer: a trace line, nothing more.
            (void)std::vsnprintf(szFailure, sizeof szFailure, format, args);
            va_end(args);
        }
        good = false;
    }

    void failPiece(const Piece& piece, bool& good)
    {
        const char* where = piece.byThread ? "on a compression thread" : "by the writer";
        if (piece.failure == gzippieces::ePieceOutOfMemory)
            failOwn(eFailureMemory, good, "compressing piece %zu %s: out of memory (%s)", nPiecesTaken, where,
                    piece.failedStep);
        else
            failOwn(eFailureCompressor, good, "compressing piece %zu %s: %s failed (zlib %d, %s)",
                    nPiecesTaken, where, piece.failedStep, piece.zlibCode, zError(piece.zlibCode));
    }

    // Hands length bytes to the file or stream; false after any failure.
    bool emit(const char* data, std::size_t length, bool& good)
    {
        if (length == 0 || !good)
            return good;
        errno = 0;
        const bool written = eKind == kStream ? std::fwrite(data, 1, length, pStream) == length
                                              : writeAll(oFile.fd(), data, length);
        if (!written)
            fail(errno, good);
        return good;
    }

    // Writes a compressed piece out, the header before the first.
    void writePiece(std::unique_ptr<Piece> piece, bool& good)
    {
        ++nPiecesTaken;
        if (piece->failure != gzippieces::ePieceOk)
            failPiece(*piece, good);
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
    if (stream == nullptr)
    {
        m_pImpl->fail(EBADF, m_bGood);
        return;
    }
    try
    {
        m_pImpl->pBuffer.reset(new char[kBufferSize]);
        m_pImpl->bOpen = true;
    }
    catch (const std::bad_alloc&)
    {
        m_pImpl->failOwn(eFailureMemory, m_bGood, "out of memory for the output's buffer");
    }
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
    try
    {
        if (!m_pImpl->oFile.open(path))
        {
            int saved = errno;
            m_pImpl->fail(saved, m_bGood);
            errno = saved;
            return;
        }
        if (compress)
        {
            m_pImpl->pCompressor.reset(new Compressor);
            m_pImpl->pBuffer = m_pImpl->pCompressor->buffer();
        }
        else
            m_pImpl->pBuffer.reset(new char[kBufferSize]);
        m_pImpl->bOpen = true;
    }
    catch (const std::bad_alloc&)
    {
        m_pImpl->oFile.discard();
        m_pImpl->pCompressor.reset();
        m_pImpl->failOwn(eFailureMemory, m_bGood, "out of memory opening the output");
        errno = ENOMEM;
    }
}

void zipofstream::setCompressionThreads(unsigned count)
{
    gzippieces::setMostThreads(count);
}

zipofstream::~zipofstream()
{
    if (!m_pImpl->bClosed)
        abandon();
    close();
    delete m_pImpl;
}

void zipofstream::abandon()
{
    if (m_pImpl->oFile.replacing())
        m_pImpl->fail(ECANCELED, m_bGood);
}

bool zipofstream::is_open() const
{
    return m_pImpl->bOpen && !m_pImpl->bClosed;
}

int zipofstream::error() const
{
    return m_pImpl->nError;
}

const std::vector<std::string>& zipofstream::removedTemporaries() const
{
    return m_pImpl->oFile.removedTemporaries();
}

zipofstream::eFailure zipofstream::failure() const
{
    return m_pImpl->eFirstFailure;
}

const char* zipofstream::failureText() const
{
    return m_pImpl->szFailure;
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
        try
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
        }
        catch (const std::bad_alloc&)
        {
            impl.failOwn(eFailureMemory, m_bGood, "out of memory handing piece %zu to the compressor",
                         impl.nPiecesTaken + impl.pCompressor->pending() + 1);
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
        try
        {
            impl.finishGzip(m_bGood);
        }
        catch (const std::bad_alloc&)
        {
            impl.failOwn(eFailureMemory, m_bGood, "out of memory ending the compressed text");
            // What is still under way is waited for by the compressor's end.
            impl.pCompressor.reset();
        }
        [[fallthrough]];
    case Impl::kPlain:
        impl.flush(m_bGood);
        if (!m_bGood)
            impl.oFile.discard();
        else if (!impl.oFile.finish())
            impl.fail(errno, m_bGood);
        break;
    }
    impl.pBuffer.reset();
    impl.bCloseResult = m_bGood;
    return impl.bCloseResult;
}
