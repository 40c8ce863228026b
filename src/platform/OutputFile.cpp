#include "platform/OutputFile.h"

#include "platform/TemporaryFile.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A named temporary of the output untouched for longer than this is a
// killed run's; a younger one may be another run's, still being written.
const std::time_t kStaleSeconds = 60;

// Files that cannot be synced (pipes, character devices) have nothing to
// lose by it; everything else that fsync reports is a lost write.
bool syncFailed(int fd)
{
    if (fsync(fd) == 0)
        return false;
    return errno != EINVAL && errno != EROFS && errno != ENOTSUP;
}

// The file that path names, links followed; path itself when there is none
// yet. False with errno set when that cannot be told.
bool resolveTarget(const char* path, std::string& target)
{
    char* real = realpath(path, nullptr);
    if (real == nullptr)
    {
        if (errno != ENOENT)
            return false;
        target = path;
        return true;
    }
    target = real;
    std::free(real);
    return true;
}

} // namespace

bool OutputFile::open(const char* path)
{
    std::string target;
    if (!resolveTarget(path, target))
        return false;
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        return false;
    if (exists && !S_ISREG(st.st_mode))
    {
        m_oFd.reset(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        return m_oFd.valid();
    }
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    m_strTargetName = slash == std::string::npos ? target : target.substr(slash + 1);
    m_oDir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_oDir.valid())
        return false;
    removeStaleTemporaries(m_oDir.get(), m_strTargetName.c_str(), kStaleSeconds, m_vecRemoved);
    m_oFd.reset(openUnnamedTemporary(m_oDir.get()));
    m_bUnnamed = m_oFd.valid();
    if (!m_oFd.valid() && unnamedRefused(errno))
        m_oFd.reset(createTemporary(m_oDir.get(), m_strTargetName.c_str(), m_strTempName, 0600));
    if (!m_oFd.valid())
        return false;
    m_bReplacing = true;
    // A new report is readable by its user only, whatever the creation
    // mask: it tells what the cache files tell. A report that replaces one
    // keeps the permissions that the user gave the old one.
    if (fchmod(m_oFd.get(), exists ? st.st_mode & 07777 : 0600) != 0)
        return fail();
    return true;
}

bool OutputFile::finish()
{
    if (syncFailed(m_oFd.get()))
        return fail();
    // A file without a name gets one once everything in it is on disk.
    if (m_bUnnamed && !nameTemporary(m_oFd.get(), m_oDir.get(), m_strTargetName.c_str(), m_strTempName))
        return fail();
    if (!m_oFd.close())
        return fail();
    if (!m_bReplacing)
        return true;
    if (renameat(m_oDir.get(), m_strTempName.c_str(), m_oDir.get(), m_strTargetName.c_str()) != 0)
        return fail();
    m_strTempName.clear();
    m_bReplacing = false;
    return !syncFailed(m_oDir.get());
}

void OutputFile::discard()
{
    m_oFd.reset();
    if (m_bReplacing && !m_strTempName.empty())
        (void)unlinkat(m_oDir.get(), m_strTempName.c_str(), 0); // the failure is what gets told
    m_strTempName.clear();
    m_bReplacing = false;
}

// Discards the output, keeping the errno of the failure.
bool OutputFile::fail()
{
    const int error = errno;
    discard();
    errno = error;
    return false;
}
