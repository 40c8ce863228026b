/*
 * Helpers for the report tests: unpacking gzip data in memory and redirecting standard output to a
 * scratch file. The redirection works on the file descriptor, so stdout's buffer is flushed before
 * each switch to keep text on its own side.
 */
#include "ReportTestSupport.h"

#include "support/Run.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

std::string gunzip(const std::string& compressed)
{
    z_stream zs{};
    // 16 + window bits: gzip framing only, no zlib or raw streams.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return "<not gzip>";
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    // Input that breaks off makes inflate return Z_BUF_ERROR, which ends the loop without
    // Z_STREAM_END.
    while (rc == Z_OK)
    {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - zs.avail_out);
    }
    // Bytes left after the gzip trailer count as a failure too.
    bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return complete ? out : "<not gzip>";
}

StdoutCapture::StdoutCapture()
{
    char path[] = "/tmp/brenquil-stdout-XXXXXX";
    int fd = mkstemp(path);
    m_strPath = path;
    std::fflush(stdout);
    m_nSaved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture()
{
    stop();
    unlink(m_strPath.c_str());
}

std::string StdoutCapture::stop()
{
    // Restores once; the destructor's call finds -1 here.
    if (m_nSaved >= 0)
    {
        std::fflush(stdout);
        dup2(m_nSaved, STDOUT_FILENO);
        close(m_nSaved);
        m_nSaved = -1;
    }
    return readFile(m_strPath);
}
