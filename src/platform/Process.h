#ifndef BRENQUIL_PLATFORM_PROCESS_H
#define BRENQUIL_PLATFORM_PROCESS_H

class Process
{
public:
    // Changes the priority of the running process to a named setting:
    // "idle" (nice 19), "low" (10), "belownormal" (5), "normal" (0),
    // "abovenormal" (-5), "high" (-10), letter case ignored. An unknown or
    // missing name changes nothing. Returns 0 when the priority was set.
    static int setCurrentProcessPriorityByName(const char* name);
    // The nice value of a setting name, or false when the name is unknown.
    static bool priorityForName(const char* name, int& niceValue);
};

#endif
