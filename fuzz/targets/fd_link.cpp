// The text of a descriptor link. The owner walk runs over a small process
// tree whose one process holds one descriptor linking to the input; a link
// is a socket of the rows exactly when it reads "socket:[INODE]" for one of
// their inodes.
#include "FuzzSupport.h"
#include "NetConfig.h"
#include "linux/proc/NetStatOwners.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const int kPid = 4242;
const char kImage[] = "seventeen bytes!\n";
// Inode 0 stands for the sockets in TIME_WAIT, which the kernel lists
// without an owner.
const unsigned long long kInodes[] = {0ull, 7ull, 1001ull, 4294967296ull, 18446744073709551615ull};

struct Tree
{
    std::string image;
    std::string link;
};

const Tree& tree()
{
    static const Tree t = []
    {
        Tree made;
        std::string root = fuzz::scratchPath("proc");
        std::string process = root + "/" + std::to_string(kPid);
        made.image = fuzz::scratchPath("image");
        made.link = process + "/fd/3";
        if (::mkdir(root.c_str(), 0700) != 0 || ::mkdir(process.c_str(), 0700) != 0 ||
            ::mkdir((process + "/fd").c_str(), 0700) != 0)
            fuzz::fail("cannot build the process tree");
        fuzz::writeBytes(made.image, kImage, sizeof kImage - 1);
        if (::symlink(made.image.c_str(), (process + "/exe").c_str()) != 0)
            fuzz::fail("cannot link the executable");
        ::setenv("BRENQUIL_PROC_ROOT", root.c_str(), 1);
        return made;
    }();
    return t;
}

// The inode the link names, when it names one: "socket:[" decimal digits
// "]" whose value fits in 64 bits (a longer number names none). Leading
// zeros, which the kernel never writes, are left open (open is set).
bool namedInode(const std::string& text, unsigned long long& inode, bool& open)
{
    open = false;
    const std::string head = "socket:[";
    if (text.size() < head.size() + 2 || text.compare(0, head.size(), head) != 0 || text.back() != ']')
        return false;
    const std::string digits = text.substr(head.size(), text.size() - head.size() - 1);
    inode = 0;
    for (char c : digits)
    {
        if (c < '0' || c > '9')
            return false;
        unsigned long long d = static_cast<unsigned long long>(c - '0');
        if (inode > (~0ull - d) / 10)
            return false;
        inode = inode * 10 + d;
    }
    open = digits.size() > 1 && digits[0] == '0';
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    const Tree& t = tree();
    // A link target is NUL-terminated, not empty and shorter than a path.
    const char* bytes = reinterpret_cast<const char*>(data);
    std::string text(bytes, ::strnlen(bytes, length));
    if (text.empty() || text.size() >= 4096)
        return 0;
    ::unlink(t.link.c_str());
    if (::symlink(text.c_str(), t.link.c_str()) != 0)
        fuzz::fail("cannot create the descriptor link");

    CNetConfig config;
    CNetOwnerScan scan(config, nullptr);
    for (unsigned long long inode : kInodes)
    {
        InfoNet row;
        std::memset(&row, 0, sizeof row);
        row.inode = inode;
        row.protocol = 2;
        row.version = 4;
        row.status = 1;
        row.uid = ::getuid();
        fuzz::check(scan.ownRows().append(row), "no row store");
    }
    std::list<CNetStatInfo> out;
    fuzz::check(scan.matchINode(out) == eNetOk, "the owner walk failed over a readable tree");

    unsigned long long inode = 0;
    bool open = false;
    bool named = namedInode(text, inode, open);
    bool known = false;
    for (unsigned long long candidate : kInodes)
        known = known || (named && candidate == inode);
    if (!open)
        fuzz::check(out.size() == (known ? 1u : 0u), "a descriptor link was matched wrongly");
    else
        fuzz::check(out.size() <= (known ? 1u : 0u),
                    "a descriptor link with leading zeros was matched wrongly");
    if (!out.empty())
    {
        const CNetStatInfo& info = out.front();
        fuzz::check(info.m_ullPid == static_cast<unsigned long long>(kPid), "the socket got another process");
        fuzz::check(info.m_strPath == String(t.image.c_str()), "the socket got another executable");
        fuzz::check(info.m_ullSize == sizeof kImage - 1, "the socket got another executable size");
    }
    return 0;
}
