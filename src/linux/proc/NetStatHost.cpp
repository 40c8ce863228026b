/*
 * Answers two questions about the host from /proc: whether this process sits in the initial pid
 * namespace, and where the cgroup v2 root is mounted. The two-string overload that reads the live
 * mountinfo hands its text to the parsing one, which opens no files itself.
 */
#include "linux/proc/NetStatHost.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace
{

// The inode of the initial process id namespace, fixed by the kernel.
constexpr unsigned long long kInitialPidNamespace = 0xEFFFFFFCULL;

// Mount points in mountinfo escape blanks and backslashes as octal.
std::string unescaped(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i)
    {
        // A first digit of at most 3 keeps the value within one byte (\377 is 255); a backslash
        // with fewer than three characters after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3')
        {
            // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

} // namespace

bool inInitialPidNamespace()
{
    struct stat st;
    // A failed stat counts as not being in the initial namespace.
    return ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == kInitialPidNamespace;
}

bool cgroup2Root(const std::string& mountinfo, std::string& root)
{
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);)
    {
        // id parent major:minor root mountpoint options [optional...] - type source super
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        // The number of optional fields varies, so the type is read from behind the separator, not
        // by position.
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2")
            continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, device, mountRoot, point;
        // A mount showing only a subtree of the hierarchy has another root field and is passed
        // over.
        if (!(head >> id >> parent >> device >> mountRoot >> point) || mountRoot != "/")
            continue;
        // The first match wins; without one, root keeps its old value.
        root = unescaped(point);
        return true;
    }
    return false;
}

bool cgroup2Root(std::string& root, std::string& why)
{
    std::ifstream file("/proc/self/mountinfo");
    if (!file)
    {
        why = std::string("unable to read /proc/self/mountinfo: ") + std::strerror(errno);
        return false;
    }
    std::stringstream mountinfo;
    mountinfo << file.rdbuf();
    if (!cgroup2Root(mountinfo.str(), root))
    {
        why = "no cgroup v2 hierarchy is mounted (see /proc/self/mountinfo)";
        return false;
    }
    return true;
}
