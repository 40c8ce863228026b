#ifndef BRENQUIL_NETSTATHOST_H
#define BRENQUIL_NETSTATHOST_H

// What the kernel programs need to know of the host through /proc: whether
// the run's process ids are the kernel's, and where the root of the cgroup
// v2 hierarchy is mounted.

#include <string>

// Whether the program runs in the initial process id namespace, where the
// kernel's process ids are those /proc shows.
bool inInitialPidNamespace();

// The mount point of the cgroup v2 hierarchy's root as mountinfo (the text
// of /proc/self/mountinfo) shows it; false when there is none.
bool cgroup2Root(const std::string& mountinfo, std::string& root);
// The same, from this process's mountinfo; false with why set when there
// is none or it cannot be read.
bool cgroup2Root(std::string& root, std::string& why);

#endif
