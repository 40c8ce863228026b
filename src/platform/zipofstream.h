#ifndef BRENQUIL_PLATFORM_ZIPOFSTREAM_H
#define BRENQUIL_PLATFORM_ZIPOFSTREAM_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// The report's output: a plain file, a gzip file, or a standard stream.
// Every write and the close are checked; good() tells whether every byte so
// far reached the file, and close() whether the whole output did.
class zipofstream
{
public:
    // Over an open standard stream (not owned, never compressed).
    explicit zipofstream(FILE* stream);
    // Writes the file, gzip-compressed when compress is true, as OutputFile
    // does: a regular file is replaced whole by close(), and a failed or
    // abandoned output leaves it (or no file) as it was. is_open() is false
    // when the output cannot be created, with errno set.
    zipofstream(const char* path, bool compress);
    // An output not closed yet is abandoned (see abandon), then closed.
    virtual ~zipofstream();

    zipofstream(const zipofstream&) = delete;
    zipofstream& operator=(const zipofstream&) = delete;

    bool is_open() const;
    zipofstream& operator<<(const char* text);
    zipofstream& write(const char* data, std::size_t length);
    // Flushes and, when compressing, completes the compressed data; a file
    // is synced to disk and closed. True when everything reached the output.
    // Later calls return the first call's answer.
    bool close();
    // Gives up an output written through a temporary file: later writes
    // are dropped, close() removes the temporary and answers false, and the
    // name keeps what it had. A direct output goes on as if nothing happened.
    void abandon();
    bool good() const { return m_bGood; }
    // At most count threads deflate each compressed file opened from now on
    // (default 4, fewer on a machine with fewer cores); 0: the writer does.
    static void setCompressionThreads(unsigned count);
    // The C library's error number of the first failure, 0 when none.
    int error() const;
    // The temporaries of killed runs that the open removed, by name.
    const std::vector<std::string>& removedTemporaries() const;

    // What the first failure was: the output refused a write, sync, close
    // or rename (error() tells how), or the stream's own work failed: an
    // allocation, the writer's or a compression thread's, or the compressor.
    enum eFailure
    {
        eFailureNone,
        eFailureOutput,
        eFailureMemory,
        eFailureCompressor,
    };
    eFailure failure() const;
    // The stream's own failure in words, for a trace ("" for none and for
    // a failure of the output).
    const char* failureText() const;

private:
    struct Impl;
    Impl* m_pImpl;
    bool m_bGood = true;
};

#endif
