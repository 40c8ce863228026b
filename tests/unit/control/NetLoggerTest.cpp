/*
 * Checks that a CNetLogger scope leaves its entry line and, when an exception unwinds it, its exit
 * line too, by reading the trace file back.
 */
#include "control/NetLogger.h"

#include "platform/HxLogWrapper.h"
#include "Run.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace
{

void throwInsideScope()
{
    CNetLogger log(__LINE__, __FILE__, "Unit::Throws", "arg=%d", 7);
    throw std::runtime_error("boom");
}

} // namespace

TEST(NetLogger, ExitLineAlsoOnException)
{
    TempDir dir;
    writeFile(dir / "QelTrace.properties", "trace.level = MID\ntrace.file = t.log\n");
    ASSERT_EQ(HxLogWrapper::initialize((dir / "QelTrace.properties").c_str()), 0);
    EXPECT_THROW(throwInsideScope(), std::runtime_error);
    // EXPECT_THROW has caught the exception by now, so unwinding has already destroyed the logger.
    HxLogWrapper::shutdown();

    std::string log = readFile(dir / "t.log");
    std::size_t entry = log.find("Unit::Throws entry arg=7");
    std::size_t exit = log.find("Unit::Throws exit");
    EXPECT_NE(entry, std::string::npos) << log;
    EXPECT_NE(exit, std::string::npos) << log;
    EXPECT_LT(entry, exit);
}
