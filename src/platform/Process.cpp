/*
 * Looks a priority name up in a small table and applies its nice value to the running process.
 */
#include "platform/Process.h"

#include <strings.h>
#include <sys/resource.h>

namespace
{

struct PriorityName
{
    const char* name;
    int niceValue;
};

constexpr PriorityName kPriorities[] = {
    {"idle", 19}, {"low", 10}, {"belownormal", 5}, {"normal", 0}, {"abovenormal", -5}, {"high", -10},
};

} // namespace

bool Process::priorityForName(const char* name, int& niceValue)
{
    if (name == nullptr)
        return false;
    for (const PriorityName& p : kPriorities)
    {
        if (strcasecmp(p.name, name) == 0)
        {
            niceValue = p.niceValue;
            return true;
        }
    }
    return false;
}

int Process::setCurrentProcessPriorityByName(const char* name)
{
    int niceValue = 0;
    if (!priorityForName(name, niceValue))
        return -1;
    // Id 0 means the caller. Negative nice values usually need privilege; a refusal returns -1.
    return setpriority(PRIO_PROCESS, 0, niceValue) == 0 ? 0 : -1;
}
