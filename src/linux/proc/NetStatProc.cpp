#include "linux/proc/NetStatProc.h"

#include "linux/NetStatScaner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

eProcLook procLookOf(int error)
{
    if (error == ENOENT || error == ESRCH)
        return eProcGone;
    if (error == EACCES || error == EPERM)
        return eProcRefused;
    return eProcFailed;
}

bool bracketedNumber(const char* text, std::size_t n, const char* head, unsigned long long& value)
{
    const std::size_t h = std::strlen(head);
    if (n < h + 3 || std::memcmp(text, head, h) != 0 || text[h] != '[' || text[n - 1] != ']')
        return false;
    value = 0;
    for (std::size_t i = h + 1; i + 1 < n; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const unsigned long long digit = static_cast<unsigned long long>(text[i] - '0');
        if (value > (~0ull - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

std::string procRoot()
{
    const char* root = std::getenv("BRENQUIL_PROC_ROOT");
    if (root == nullptr || *root == '\0')
        return "/proc";
    return root;
}
