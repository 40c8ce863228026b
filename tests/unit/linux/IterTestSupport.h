// What the tests of the kernel iterator share: exploiters and signed
// helper copies of their own.
#ifndef BRENQUIL_ITERTESTSUPPORT_H
#define BRENQUIL_ITERTESTSUPPORT_H

#include "linux/NetStatScaner.h"

#include "Run.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// An exploiter id of the test's own, whose pins go with it.
class IterOwner
{
public:
    IterOwner() : m_strId("iter-" + std::to_string(getpid()) + "-" + std::to_string(++s_made)) {}
    ~IterOwner() { removeKernelObjects(m_strId); }
    IterOwner(const IterOwner&) = delete;
    IterOwner& operator=(const IterOwner&) = delete;
    const std::string& id() const { return m_strId; }

private:
    static inline int s_made = 0;
    std::string m_strId;
};

// A copy of a helper that only the calling test signs.
inline std::string helperCopy(const TempDir& dir, const std::string& helper, const std::string& name)
{
    const std::string copy = dir / name;
    writeFile(copy, readFile(std::string(BRENQUIL_HELPERS_DIR) + "/" + helper));
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
    char resolved[PATH_MAX];
    return realpath(copy.c_str(), resolved) != nullptr ? resolved : copy;
}

#endif
