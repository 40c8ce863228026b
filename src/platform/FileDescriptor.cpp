/*
 * Closes owned descriptors and carries reads and writes past signal interruptions.
 */
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <unistd.h>

void FileDescriptor::reset(int fd)
{
    if (m_nFd >= 0 && m_nFd != fd)
        (void)::close(m_nFd);
    m_nFd = fd;
}

bool FileDescriptor::close()
{
    // Given up before closing, so the destructor cannot close the same number again after its
    // reuse.
    const int fd = release();
    if (fd < 0)
        return true;
    return ::close(fd) == 0 || errno == EINTR;
}

ssize_t readRetrying(int fd, void* buffer, std::size_t size)
{
    ssize_t n;
    do
        n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0)
    {
        ssize_t n = ::write(fd, next, size);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        // After a short write, say 3 of 10 bytes, the loop goes on with the other 7.
        next += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
