// Owner resolution: which process holds which socket, and the info of a
// held row.

#include "control/NetLogger.h"
#include "linux/NetStatRows.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// How socket inodes are joined to processes. The kernel's tables give every
// socket's inode; a process holds a socket when one of the links under
// /proc/PID/fd/ reads "socket:[INODE]". The rows are sorted by inode once,
// then every descriptor of every process costs one readlinkat and, for a
// socket, one bsearch. Reading the link text never touches the file system
// the descriptor's file lives on, so a dead network mount cannot stall the
// walk. What belongs to a process (its executable path and size) is read
// once per process and held outside the rows; user names once per uid.

namespace
{

// A file descriptor that closes itself.
class FileHandle
{
public:
    explicit FileHandle(int fd) : m_nFd(fd) {}
    ~FileHandle()
    {
        if (m_nFd >= 0)
            ::close(m_nFd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return m_nFd; }

private:
    int m_nFd;
};

// Directory entries straight from getdents64, in the order the kernel
// yields them.
class DirEntries
{
public:
    DirEntries(int fd, char* buffer, std::size_t length) : m_nFd(fd), m_pBuffer(buffer), m_nSize(length) {}

    // The next entry's name, or null when the directory is exhausted.
    const char* next()
    {
        for (;;)
        {
            if (m_nPos >= m_nEnd)
            {
                long got = ::syscall(SYS_getdents64, m_nFd, m_pBuffer, m_nSize);
                if (got < 0 && errno == EINTR)
                    continue;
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

private:
    int m_nFd;
    char* m_pBuffer;
    std::size_t m_nSize;
    std::size_t m_nPos = 0;
    std::size_t m_nEnd = 0;
};

// The executable of the process being walked.
struct ProcessImage
{
    int pid = -1;
    bool resolved = false;
    long long fileSize = 0;
    std::string path;
    const char* stored = nullptr; // the text rows point at, once a row uses it
    String strPath;
    bool strPathBuilt = false;
};

ProcessImage g_image;
// Executable paths of the processes resolved in this run; rows point into
// them, so they live as long as the row store.
std::deque<std::string> g_paths;
std::unordered_map<unsigned int, String> g_users;

const char kDeleted[] = " (deleted)";

// Reads the executable link of pid (linkPath relative to dirFd) into
// g_image. The size is taken through the link itself, which reaches the
// running image without a path lookup. After an upgrade has replaced the
// file, the link reads "PATH (deleted)": when the running image really has
// no name left, PATH is still the program that runs, so it is kept with the
// image's size. With log null the lookup is silent.
void resolveImage(int pid, int dirFd, const char* linkPath, const char* tracedPath, CNetLogger* log)
{
    g_image = ProcessImage();
    g_image.pid = pid;

    char target[4096];
    std::memset(target, 0, sizeof target);
    ssize_t length = ::readlinkat(dirFd, linkPath, target, sizeof target - 1);
    if (length < 0)
    {
        if (log != nullptr)
            log->traceMID(__LINE__, "unable to readlink '%s' path", tracedPath);
        return;
    }
    std::size_t n = static_cast<std::size_t>(length);

    struct statx image;
    bool haveImage = ::statx(dirFd, linkPath, AT_STATX_DONT_SYNC, STATX_SIZE | STATX_NLINK, &image) == 0;
    const std::size_t suffix = sizeof kDeleted - 1;
    bool deleted = n > suffix && std::memcmp(target + n - suffix, kDeleted, suffix) == 0;
    if (deleted && haveImage && image.stx_nlink == 0)
    {
        target[n - suffix] = '\0';
    }
    else if (deleted)
    {
        // The name in the link still stands for a file: look that name up.
        struct stat64 named;
        haveImage = ::stat64(target, &named) == 0;
        if (haveImage)
            image.stx_size = static_cast<unsigned long long>(named.st_size);
    }
    if (!haveImage)
    {
        if (log != nullptr)
            log->traceMID(__LINE__, "stat64 failed '%s' path", target);
        return;
    }
    g_image.resolved = true;
    g_image.path = target;
    g_image.fileSize = static_cast<long long>(image.stx_size);
}

std::string exeLinkPath(int pid)
{
    char link[4096];
    // A root too long for the buffer gives a cut path, which then cannot be
    // read: the process counts as unresolved, as any unreadable one does.
    (void)std::snprintf(link, sizeof link, "%s/%d/exe", procRoot().c_str(), pid);
    return link;
}

const String& stateString(unsigned int status)
{
    static const String names[13] = {
        states[0], states[1], states[2], states[3],  states[4],  states[5],  states[6],
        states[7], states[8], states[9], states[10], states[11], states[12],
    };
    return names[status <= 12 ? status : 0];
}

// The text that inet_ntoa gives ("127.0.0.1"), without its formatted
// printing, which counts at one call per socket. text holds 16 bytes.
void dottedQuad(const in_addr& address, char* text)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    for (int i = 0; i < 4; ++i)
    {
        unsigned int b = bytes[i];
        if (b >= 100)
            *text++ = static_cast<char>('0' + b / 100);
        if (b >= 10)
            *text++ = static_cast<char>('0' + b / 10 % 10);
        *text++ = static_cast<char>('0' + b % 10);
        *text++ = i < 3 ? '.' : '\0';
    }
}

// Called before a walk over a fresh row store: no row points into the
// paths of an earlier walk any more, so they go.
void resetWalkState()
{
    g_image = ProcessImage();
    g_users.clear();
    g_paths.clear();
}

} // namespace

int compare(void const* a, void const* b)
{
    unsigned long long left = 0;
    unsigned long long right = 0;
    std::memcpy(&left, a, sizeof left);
    std::memcpy(&right, b, sizeof right);
    if (left == right)
        return 0;
    return left > right ? 1 : -1;
}

int SetProcessAndPath(int pid, InfoNet* row)
{
    CNetLogger log(__LINE__, __FILE__, "SetProcessAndPath", "pid %d", pid);
    if (g_image.pid != pid)
    {
        std::string link = exeLinkPath(pid);
        resolveImage(pid, AT_FDCWD, link.c_str(), link.c_str(), &log);
    }
    // The row always names the process it was found in; an executable that
    // cannot be read leaves an empty path rather than another process's.
    row->pid = pid;
    if (!g_image.resolved)
    {
        row->path = "";
        row->file_size = 0;
        return 1;
    }
    if (g_image.stored == nullptr)
    {
        g_paths.push_back(g_image.path);
        g_image.stored = g_paths.back().c_str();
    }
    row->path = g_image.stored;
    row->file_size = g_image.fileSize;
    return 0;
}

int fulFillOutputList(InfoNet* row, std::list<CNetStatInfo>& out)
{
    CNetStatInfo info;
    if (fulFillInfo(row, info) != 0)
        return 1;
    out.push_back(std::move(info));
    return 0;
}

int fulFillInfo(InfoNet* row, CNetStatInfo& info, const String* knownPath)
{
    // Traced under the name of the list form, whose work this is.
    CNetLogger log(__LINE__, __FILE__, "fulFillOutputList");

    auto user = g_users.find(row->uid);
    if (user == g_users.end())
    {
        struct passwd* entry = ::getpwuid(row->uid);
        char text[32] = {0};
        if (entry != nullptr)
        {
            user = g_users.emplace(row->uid, String(entry->pw_name)).first;
        }
        else
        {
            if (std::snprintf(text, sizeof text, "%u", row->uid) <= 0)
            {
                log.traceMID(__LINE__, "Failed: Unable to write uid: %u", row->uid);
                return 1;
            }
            user = g_users.emplace(row->uid, String(text)).first;
        }
    }

    char local[INET6_ADDRSTRLEN] = {0};
    char remote[INET6_ADDRSTRLEN] = {0};
    if (row->version == 4)
    {
        dottedQuad(row->local_addr, local);
    }
    else if (row->version == 6)
    {
        inet_ntop(AF_INET6, &row->local_addr6, local, INET6_ADDRSTRLEN);
    }
    else
    {
        log.traceMID(__LINE__, "Undefine local protocol version: %d", row->version);
        return 1;
    }
    if (row->version == 4)
        dottedQuad(row->remote_addr, remote);
    else
        inet_ntop(AF_INET6, &row->remote_addr6, remote, INET6_ADDRSTRLEN);

    static const String tcp("TCP");
    static const String udp("UDP");
    const String* type = row->protocol == 2 ? &tcp : row->protocol == 1 ? &udp : nullptr;
    if (type == nullptr)
    {
        log.traceMID(__LINE__, "Undefine protocol: %d", row->protocol);
        return 1;
    }

    const char* path = row->path != nullptr ? row->path : "";
    info.m_strUser = user->second;
    info.m_ullPid = static_cast<unsigned long long>(static_cast<long long>(row->pid));
    info.m_strProtocolState = stateString(row->status);
    info.m_nProtocolVersion = static_cast<unsigned int>(row->version);
    if (knownPath != nullptr)
    {
        info.m_strPath = *knownPath;
    }
    else if (row->path != nullptr && row->path == g_image.stored)
    {
        if (!g_image.strPathBuilt)
        {
            g_image.strPath = String(path);
            g_image.strPathBuilt = true;
        }
        info.m_strPath = g_image.strPath;
    }
    else
    {
        info.m_strPath = String(path);
    }
    info.m_strSrcAddress = String(local);
    info.m_nSrcPort = row->local_port;
    info.m_strDstAddress = String(remote);
    info.m_nDstPort = row->remote_port;
    info.m_strProtocolType = *type;
    info.m_ullSize = static_cast<unsigned long long>(row->file_size);

    if (log.isEnabled(HxLogWrapper::LevelMax))
        log.traceMAX(
            __LINE__,
            "fulFillOutputList - Insert : srcAdr=%s port=%d, dstAdr=%s port=%d, state=%s, %s%d, File: "
            "%s(%lld), PID=%lld, User=%s",
            local, static_cast<int>(row->local_port), remote, static_cast<int>(row->remote_port),
            states[row->status <= 12 ? row->status : 0], row->protocol == 2 ? "TCP" : "UDP", row->version,
            path, static_cast<long long>(row->file_size), static_cast<long long>(row->pid),
            user->second.c_str());
    return 0;
}

namespace
{

// The walk behind every form of matchINode; take(row, log) gives each matched
// row to the caller's form and returns eNetOk to go on.
// Calls onSocket(pid, inode) for every descriptor that holds a socket, process
// by process (only those whose executable is in executablePaths, when given;
// g_image then holds the process's executable), in the order the kernel lists
// them. A result other than eNetOk ends the walk with it.
template <typename OnSocket>
eNetResult walkSockets(CNetLogger& log, const std::set<std::string>* executablePaths, OnSocket onSocket)
{
    const std::string root = procRoot();
    FileHandle rootDir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootDir.get() < 0)
    {
        log.traceMID(__LINE__, "Cannot opendir /proc");
        return eNetOpenFileFailed;
    }

    // Left unfilled: only the part that the kernel writes becomes resident.
    // 32 KiB hold some 1,300 descriptors of a process per call.
    constexpr std::size_t kDirBuffer = std::size_t{32} * 1024;
    std::unique_ptr<char[]> processBuffer(new char[kDirBuffer]);
    std::unique_ptr<char[]> descriptorBuffer(new char[kDirBuffer]);
    DirEntries processes(rootDir.get(), processBuffer.get(), kDirBuffer);
    char relative[128];
    char target[64];
    while (const char* name = processes.next())
    {
        if (name[0] < '0' || name[0] > '9')
            continue;
        const int pid = static_cast<int>(std::strtol(name, nullptr, 10));

        if (executablePaths != nullptr)
        {
            // Only processes that a signature names can give a record: the
            // executable is read first and the others are not walked.
            // Process ids fit with room to spare; a longer name is cut and
            // its lookups fail, as those of a process that went away do.
            (void)std::snprintf(relative, sizeof relative, "%s/exe", name);
            resolveImage(pid, rootDir.get(), relative, relative, nullptr);
            if (!g_image.resolved || executablePaths->count(g_image.path) == 0)
                continue;
        }

        (void)std::snprintf(relative, sizeof relative, "%s/fd", name);
        FileHandle fdDir(::openat(rootDir.get(), relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fdDir.get() < 0)
        {
            log.traceMAX(__LINE__, "Failed opendir %s", (root + "/" + name + "/fd/").c_str());
            continue;
        }
        DirEntries descriptors(fdDir.get(), descriptorBuffer.get(), kDirBuffer);
        while (const char* fd = descriptors.next())
        {
            ssize_t length = ::readlinkat(fdDir.get(), fd, target, sizeof target);
            if (length < 0)
            {
                int error = errno;
                log.traceMAX(__LINE__, "Stat64 Errno = %d, Str=%s", error, std::strerror(error));
                continue;
            }
            // "socket:[INODE]"; any other target is not a socket.
            std::size_t n = static_cast<std::size_t>(length);
            if (n < 10 || n >= sizeof target || std::memcmp(target, "socket:[", 8) != 0 ||
                target[n - 1] != ']')
                continue;
            // A number past 64 bits names no socket (it must not wrap onto
            // the inode of one).
            unsigned long long inode = 0;
            bool isInode = true;
            for (std::size_t i = 8; i + 1 < n && isInode; ++i)
            {
                const unsigned long long digit = static_cast<unsigned long long>(target[i] - '0');
                isInode = target[i] >= '0' && target[i] <= '9' && inode <= (~0ull - digit) / 10;
                inode = inode * 10 + digit;
            }
            if (!isInode)
                continue;
            eNetResult taken = onSocket(pid, inode);
            if (taken != eNetOk)
                return taken;
        }
    }
    return eNetOk;
}

template <typename Take> eNetResult walkProcesses(const std::set<std::string>* executablePaths, Take take)
{
    CNetLogger log(__LINE__, __FILE__, "matchINode");
    log.traceMAX(__LINE__, "records %d to qsort", total);
    if (total > 0)
        // In place: no second array of rows while the records are loaded.
        // Only inode 0 (sockets that no descriptor holds) repeats in the
        // tables, so the order among equal inodes does not matter.
        std::sort(NetStatData, NetStatData + total,
                  [](const InfoNet& a, const InfoNet& b) { return a.inode < b.inode; });
    resetWalkState();

    return walkSockets(log, executablePaths,
                       [&log, &take](int pid, unsigned long long inode)
                       {
                           if (total == 0)
                               return eNetOk;
                           void* found = std::bsearch(&inode, NetStatData, static_cast<std::size_t>(total),
                                                      sizeof(InfoNet), compare);
                           if (found == nullptr)
                               return eNetOk;
                           InfoNet* row = static_cast<InfoNet*>(found);
                           SetProcessAndPath(pid, row);
                           return take(row, log);
                       });
}

} // namespace

eNetResult matchINode(std::list<CNetStatInfo>& out)
{
    return matchINode(out, nullptr);
}

eNetResult matchINode(std::list<CNetStatInfo>& out, const std::set<std::string>* executablePaths)
{
    return walkProcesses(executablePaths,
                         [&out](InfoNet* row, CNetLogger& log)
                         {
                             if (fulFillOutputList(row, out) == 0)
                                 return eNetOk;
                             log.traceMID(__LINE__, "fulFillOutputList failed");
                             return eNetErrInternal;
                         });
}

eNetResult matchINode(CNetStatSink& sink, const std::set<std::string>* executablePaths)
{
    // One info serves the whole walk: its strings keep their room from one
    // row to the next.
    CNetStatInfo info;
    return walkProcesses(executablePaths,
                         [&sink, &info](InfoNet* row, CNetLogger& log)
                         {
                             if (fulFillInfo(row, info) == 0)
                                 return sink.Take(info);
                             log.traceMID(__LINE__, "fulFillOutputList failed");
                             return eNetErrInternal;
                         });
}

eNetResult walkHeldSockets(const std::set<std::string>& executablePaths, const HeldSocket& onSocket)
{
    CNetLogger log(__LINE__, __FILE__, "matchINode");
    resetWalkState();
    return walkSockets(log, &executablePaths,
                       [&onSocket](int pid, unsigned long long inode)
                       { return onSocket(pid, inode, g_image.path, g_image.fileSize); });
}
