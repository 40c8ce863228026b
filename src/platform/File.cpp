/*
 * Builds path strings and puts each question about an entry to the kernel afresh, so an answer can
 * be outdated once it returns.
 */
#include "platform/File.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

const wchar_t* const File::pathSeparator = L"/";

namespace
{

String join(const String& directory, const String& name)
{
    String joined(directory);
    // An empty directory gets no separator, or a relative name would become one under the root.
    if (joined.length() > 0 && joined.charAt(joined.length() - 1) != L'/')
        joined.concat(File::pathSeparator);
    joined.concat(name);
    return joined;
}

} // namespace

File::File(const String& path, const wchar_t* child)
    : m_strPath(child != nullptr ? join(path, String(child)) : path)
{
}

File::File(const char* directory, const char* name) : m_strPath(join(String(directory), String(name))) {}

String File::getAbsolutePath() const
{
    if (m_strPath.charAt(0) == L'/')
        return m_strPath;
    std::string cwd;
    cwd.resize(4096);
    while (getcwd(&cwd[0], cwd.size()) == nullptr)
    {
        // The buffer doubles from 4096 bytes to 2 MiB at most; past that, or on another error, the
        // path comes back still relative.
        if (errno != ERANGE || cwd.size() > (1u << 20))
            return m_strPath;
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return join(String::fromNarrow(cwd.data(), cwd.size()), m_strPath);
}

ePathState pathStateOf(int result)
{
    if (result == 0)
        return ePathState::Present;
    return errno == ENOENT || errno == ENOTDIR ? ePathState::Absent : ePathState::Unknown;
}

bool File::exists() const
{
    return lookup() == ePathState::Present;
}

ePathState File::lookup() const
{
    struct stat st;
    return pathStateOf(lstat(m_strPath, &st));
}

bool File::canRead() const
{
    // Unlike lookup(), access follows a symbolic link and judges by the real user id.
    return access(m_strPath, R_OK) == 0;
}

bool File::remove()
{
    return unlink(m_strPath) == 0;
}
