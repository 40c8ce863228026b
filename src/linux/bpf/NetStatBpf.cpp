/*
 * Helpers for loading and pinning BPF programs: word access to array maps, a hash that tells
 * program builds apart, upkeep of the pin directories and capture of libbpf's messages.
 * bpfFileSystem comes first, since pins can exist only on a BPF file system; makePinDirectory then
 * makes a directory there, and safePinTree checks the tree before its pins are touched. Functions
 * that take why fill it when they return false. The captured messages sit in one process-wide
 * string, which each new CBpfLoaderLog empties.
 */
#include "linux/bpf/NetStatBpf.h"

#include "platform/FileDescriptor.h"

#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

std::string errnoText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

bool mapWord(int map, unsigned int slot, unsigned long long& value)
{
    // The lookup copies a whole map value, so the map's values must be 8 bytes wide. The caller's
    // value stays as it was when the lookup fails.
    __u64 word = 0;
    if (bpf_map_lookup_elem(map, &slot, &word) != 0)
        return false;
    value = word;
    return true;
}

bool setMapWord(int map, unsigned int slot, unsigned long long value)
{
    __u64 word = value;
    return bpf_map_update_elem(map, &slot, &word, BPF_ANY) == 0;
}

bool unlinkPin(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// A 64-bit FNV-1a hash over the object's bytes, with the layout version mixed into the starting
// value, so a change in either gives another stamp. Setting the lowest bit keeps the result from
// being 0; hashes ending in 6 and 7 therefore both give 7.
unsigned long long programStamp(const void* (*elfBytes)(std::size_t*), unsigned long long layout)
{
    std::size_t size = 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(elfBytes(&size));
    unsigned long long hash = 14695981039346656037ULL ^ layout;
    for (std::size_t i = 0; i < size; ++i)
    {
        hash ^= bytes[i];
        hash *= 1099511628211ULL;
    }
    return hash | 1;
}

namespace
{

const char kBpfMount[] = "/sys/fs/bpf";
constexpr long kBpfFsMagic = 0xcafe4a11;

// What libbpf says while a program loads (the verifier's log among it),
// kept for the trace of a load that failed rather than written to stderr.
std::string& loaderLog()
{
    static std::string text;
    return text;
}

int keepLoaderLine(enum libbpf_print_level level, const char* format, va_list arguments)
{
    if (level == LIBBPF_DEBUG)
        return 0;
    char line[1024];
    const int n = std::vsnprintf(line, sizeof line, format, arguments);
    // The size is tested before the append, so the text can pass the limit by one line: 65535
    // characters plus at most 1023 make 66558.
    std::string& text = loaderLog();
    // A verifier's log can run to megabytes: the start says what failed.
    if (n > 0 && text.size() < std::size_t{64} * 1024)
        text.append(line);
    return 0;
}

} // namespace

// The BPF file system at its place, mounted there when it is not, as the
// kernel's own tools do.
bool bpfFileSystem(std::string& why)
{
    struct statfs fs;
    if (::statfs(kBpfMount, &fs) != 0)
    {
        why = errnoText("/sys/fs/bpf cannot be reached", errno);
        return false;
    }
    if (static_cast<long>(fs.f_type) == kBpfFsMagic)
        return true;
    if (::mount("bpf", kBpfMount, "bpf", 0, "mode=0700") != 0)
    {
        why = errnoText("the BPF file system is not mounted at /sys/fs/bpf and could not be", errno);
        return false;
    }
    return true;
}

bool makePinDirectory(const std::string& path, std::string& why)
{
    // An existing entry passes here whatever its kind; the lstat below decides whether it is a
    // directory, and does not follow a link.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        why = errnoText(("unable to make " + path).c_str(), errno);
        return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        why = path + " is not a directory";
        return false;
    }
    // mkdir's mode is narrowed by the umask, and a directory that was already there may have any
    // mode, so the exact bits are set here.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    {
        why = errnoText(("unable to restrict " + path).c_str(), errno);
        return false;
    }
    return true;
}

namespace
{

// A directory of the pin tree at path: absent, or a directory and no link,
// of mode 0700 (put back when loosened); dirFd is opened on it then.
bool safePinDirectory(const std::string& path, FileDescriptor& dirFd, std::string& why)
{
    dirFd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // An absent directory counts as success but leaves dirFd invalid, so the caller has to test
    // valid() before using it.
    if (!dirFd.valid() && errno == ENOENT)
        return true;
    struct stat st;
    if (!dirFd.valid())
    {
        // Kept first, because the lstat below may overwrite errno.
        const int error = errno;
        why = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                  ? path + " is a symbolic link: pins are used only in a directory of their own"
                  : errnoText("unable to open " + path, error);
        return false;
    }
    if (::fstat(dirFd.get(), &st) != 0)
    {
        why = errnoText("unable to look at " + path, errno);
        return false;
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dirFd.get(), 0700) != 0)
    {
        why = errnoText("unable to restrict " + path, errno);
        return false;
    }
    return true;
}

} // namespace

bool safePinTree(const std::string& base, const std::string& dir, std::string& why)
{
    FileDescriptor baseFd;
    FileDescriptor dirFd;
    if (!safePinDirectory(base, baseFd, why) || !safePinDirectory(dir, dirFd, why))
        return false;
    if (!dirFd.valid())
        return true;
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // dirFd usable for the calls relative to it in the loop.
    DIR* entries = ::fdopendir(::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0));
    if (entries == nullptr)
    {
        why = errnoText("unable to read " + dir, errno);
        return false;
    }
    bool safe = true;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(entries))
    {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        std::string path = dir;
        path += '/';
        path += entry->d_name;
        struct stat st;
        if (::fstatat(dirFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            why = errnoText("unable to look at " + path, errno);
            safe = false;
            break;
        }
        if (!S_ISREG(st.st_mode))
        {
            why = path;
            why += S_ISLNK(st.st_mode) ? " is a symbolic link" : " is no pin";
            why += ": the pins there are not used";
            safe = false;
            break;
        }
        if ((st.st_mode & 07777) != 0600 && ::fchmodat(dirFd.get(), entry->d_name, 0600, 0) != 0)
        {
            why = errnoText("unable to restrict " + path, errno);
            safe = false;
            break;
        }
        errno = 0;
    }
    if (safe && errno != 0)
    {
        why = errnoText("unable to read " + dir, errno);
        safe = false;
    }
    ::closedir(entries);
    return safe;
}

// The previous print function is put back by the destructor, so lifetimes of several objects must
// nest.
CBpfLoaderLog::CBpfLoaderLog() : m_pBefore(nullptr)
{
    loaderLog().clear();
    m_pBefore = libbpf_set_print(&keepLoaderLine);
}

CBpfLoaderLog::~CBpfLoaderLog()
{
    libbpf_set_print(m_pBefore);
}

const std::string& CBpfLoaderLog::text() const
{
    return loaderLog();
}

bool bpfFileSystemThere()
{
    struct statfs fs;
    return ::statfs(kBpfMount, &fs) == 0 && static_cast<long>(fs.f_type) == kBpfFsMagic;
}

unsigned int mapId(int fd, unsigned int* maxEntries)
{
    // Zeroed so that fields a kernel does not fill read as 0; length tells the kernel how much
    // room there is.
    bpf_map_info info;
    std::memset(&info, 0, sizeof info);
    __u32 length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0)
        return 0;
    if (maxEntries != nullptr)
        *maxEntries = info.max_entries;
    return info.id;
}
