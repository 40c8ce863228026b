#ifndef BRENQUIL_NETSTATDIRENTRIES_H
#define BRENQUIL_NETSTATDIRENTRIES_H

// The entries of a directory of /proc, read without the C library's
// directory streams: the caller's buffer, filled by the kernel alone.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

// Directory entries straight from getdents64, in the order the kernel
// yields them.
class CDirEntries
{
public:
    CDirEntries(int fd, char* buffer, std::size_t length) : m_nFd(fd), m_pBuffer(buffer), m_nSize(length) {}

    // The next entry's name, or null when the directory is exhausted or
    // could not be read further (then error() is the errno).
    const char* next()
    {
        for (;;)
        {
            if (m_nPos >= m_nEnd)
            {
                long got = ::syscall(SYS_getdents64, m_nFd, m_pBuffer, m_nSize);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    m_nError = errno;
                if (got <= 0)
                    return nullptr;
                m_nPos = 0;
                m_nEnd = static_cast<std::size_t>(got);
            }
            // d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
            const char* record = m_pBuffer + m_nPos;
            unsigned short length = 0;
            std::memcpy(&length, record + 16, sizeof length);
            m_nPos += length;
            const char* name = record + 19;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            return name;
        }
    }

    int error() const { return m_nError; }

private:
    int m_nFd;
    char* m_pBuffer;
    std::size_t m_nSize;
    std::size_t m_nPos = 0;
    std::size_t m_nEnd = 0;
    int m_nError = 0;
};

#endif
