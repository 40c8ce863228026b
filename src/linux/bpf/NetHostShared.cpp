#include "linux/bpf/NetHostShared.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetKernelShared.h"
#include "linux/bpf/NetStatBpf.h"

#include <bpf/bpf.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Longest wait for the host lock: its holders take it for a few kernel
// calls (a program's load at most, which an emulated machine may take
// seconds over).
constexpr int kLockWaitMs = 30000;

// The entries of the directory at path but "." and "..", those that begin
// with '@' or not; empty when it cannot be read.
std::vector<std::string> entriesOf(const std::string& path, bool* unread = nullptr)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (unread != nullptr)
        *unread = dir == nullptr && errno != ENOENT;
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

} // namespace

bool CNetHostLock::take(eMode mode, std::string& why)
{
    m_oRoot.reset(::open("/sys/fs/bpf", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_oRoot.valid())
    {
        why = errnoText("unable to open /sys/fs/bpf for its lock", errno);
        return false;
    }
    const int operation = (mode == eShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    for (int waited = 0;; waited += 2)
    {
        if (::flock(m_oRoot.get(), operation) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (waited >= kLockWaitMs)
        {
            errno = ETIMEDOUT;
            break;
        }
        const struct timespec pause = {0, 2000000};
        ::nanosleep(&pause, nullptr);
    }
    why = errnoText("unable to take the lock of /sys/fs/bpf that runs of every exploiter share", errno);
    m_oRoot.reset();
    return false;
}

FileDescriptor hostListeners(std::string& why)
{
    const std::string path = std::string(BRENQUIL_PIN_BASE) + "/" + BRENQUIL_PIN_HOST_LISTENERS;
    // Two runs that make it at once: the one whose pin is second opens the
    // first's.
    // A BPF call follows a link: one in the pin's place is refused.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    {
        why = path + " is no pin: the host's signed listeners are not used";
        return FileDescriptor();
    }
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        FileDescriptor map(bpf_obj_get(path.c_str()));
        if (map.valid())
            return map;
        if (errno != ENOENT)
            break;
        map.reset(bpf_map_create(BPF_MAP_TYPE_HASH, "brenquil_listen", sizeof(brenquil_listener_key),
                                 sizeof(brenquil_listener), BRENQUIL_HELD_LISTENERS_MAX, nullptr));
        if (!map.valid())
            break;
        if (bpf_obj_pin(map.get(), path.c_str()) == 0)
        {
            (void)::chmod(path.c_str(), 0600);
            return map;
        }
        if (errno != EEXIST)
            break;
    }
    why = errnoText("unable to open or make the host's signed listeners " + path, errno);
    return FileDescriptor();
}

bool removePinDirectory(CNetLogger& log, const std::string& path)
{
    bool removed = true;
    int error = 0;
    for (const std::string& name : entriesOf(path))
    {
        std::string pin = path;
        pin += '/';
        pin += name;
        // A link whose last pin goes is released some time later: detached
        // here, its hook is gone at once. Maps refuse it, which is no fault.
        FileDescriptor object(bpf_obj_get(pin.c_str()));
        if (!unlinkPin(pin))
        {
            removed = false;
            error = errno;
            continue;
        }
        if (object.valid())
            (void)bpf_link_detach(object.get());
    }
    if (removed && ::rmdir(path.c_str()) != 0 && errno != ENOENT)
    {
        removed = false;
        error = errno;
    }
    if (!removed)
    {
        log.traceMID(__LINE__, "unable to remove the pins under %s (errno=%d)", path.c_str(), error);
        errno = error;
    }
    return removed;
}

bool noExploiterPinned()
{
    // A base that cannot be read may hold exploiters' directories.
    bool unread = false;
    const std::vector<std::string> entries = entriesOf(BRENQUIL_PIN_BASE, &unread);
    if (unread)
        return false;
    for (const std::string& name : entries)
        if (name[0] != '@')
            return false;
    return true;
}

void removeHostObjectsOfNone(CNetLogger& log)
{
    if (!noExploiterPinned())
        return;
    const std::vector<std::string> entries = entriesOf(BRENQUIL_PIN_BASE);
    for (const std::string& name : entries)
    {
        const std::string path = std::string(BRENQUIL_PIN_BASE) + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            (void)removePinDirectory(log, path);
        else
            (void)unlinkPin(path);
    }
    (void)::rmdir(BRENQUIL_PIN_BASE);
}
