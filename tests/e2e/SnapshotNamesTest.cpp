// Signature names as people write them: through directory links on the
// way and links at their end. A name matches the executable a process shows
// as written or as it resolves at the snapshot; the record keeps the name.
#include "Harness.h"
#include "Holder.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Under a real (resolved) scratch directory: real/prog (100 bytes), a
// directory link via -> real, real/prog.link -> prog, real/chain ->
// prog.link (a link to a link) and real/loop -> loop.
struct LinkedNames
{
    Install install;
    std::string dir;

    LinkedNames()
    {
        char resolved[PATH_MAX];
        dir = realpath(install.dir().path().c_str(), resolved) != nullptr ? resolved : install.dir().path();
        mkdir((dir + "/real").c_str(), 0755);
        writeFile(dir + "/real/prog", std::string(100, 'p'));
        EXPECT_EQ(symlink("real", (dir + "/via").c_str()), 0);
        EXPECT_EQ(symlink("prog", (dir + "/real/prog.link").c_str()), 0);
        EXPECT_EQ(symlink("prog.link", (dir + "/real/chain").c_str()), 0);
        EXPECT_EQ(symlink("loop", (dir + "/real/loop").c_str()), 0);
    }

    // "@" stands for the scratch directory.
    std::string at(const std::string& path) const { return path[0] == '@' ? dir + path.substr(1) : path; }

    // Path, pid and size of every record, sorted.
    std::vector<std::string> records() const
    {
        std::vector<std::string> out;
        for (const auto& [key, times] : loadRecords(install))
            out.push_back(std::string(key.m_strPath.c_str()) + " " + std::to_string(key.m_ullPid) + " " +
                          std::to_string(key.m_ullSize));
        std::sort(out.begin(), out.end());
        return out;
    }
};

} // namespace

// A fixture tree whose exe link reads what the case says: the signed name
// matches as written or resolved, never the other way round (a tree that
// shows a name through a link is matched by that name).
TEST(SnapshotNames, FixtureTreeTable)
{
    const struct
    {
        const char* what;
        const char* exe;  // what the tree's exe link reads
        const char* name; // the signature's name
        bool recorded;
    } cases[] = {
        {"exe a link to a link, signed by that link", "@/real/chain", "@/real/chain", true},
        {"signed through a directory link", "@/real/prog", "@/via/prog", true},
        {"signed through a directory link and two links", "@/real/prog", "@/via/chain", true},
        {"exe shown through the directory link", "@/via/prog", "@/via/prog", true},
        {"exe shown through the link, signed by the real path", "@/via/prog", "@/real/prog", false},
        {"an absent name", "@/real/prog", "@/via/absent", false},
        {"a name in a loop", "@/real/prog", "@/via/loop", false},
        {"a name below a file", "@/real/prog", "@/real/prog/x", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        LinkedNames names;
        ProcTree tree(names.dir + "/proc");
        tree.tcp4("0100007F:1F90", "0200000A:9C40", "01", 0, 1001);
        tree.process(7, names.at(c.exe), {1001});
        ASSERT_EQ(names.install.setup(signatures(sig("g", names.at(c.name)))).exitCode, 0);
        RunOptions options;
        options.env["BRENQUIL_PROC_ROOT"] = tree.root();
        ASSERT_EQ(names.install.run({"snapshot"}, options).exitCode, 0) << names.install.trace();
        EXPECT_EQ(names.records(), c.recorded ? std::vector<std::string>{names.at(c.name) + " 7 100"}
                                              : std::vector<std::string>{})
            << names.install.trace();
    }
}

// The live machine: the holder's own copy of the helper under real/, run by
// one path and signed by another; the kernel shows the resolved path, the
// record keeps the signed name.
TEST(SnapshotNames, LiveHolderThroughADirectoryLink)
{
    const struct
    {
        const char* what;
        const char* run;  // the path the holder is started by
        const char* name; // the signature's name
    } cases[] = {
        {"signed through the directory link", "@/real/sockholder", "@/via/sockholder"},
        {"signed by the real path, run through the link", "@/via/sockholder", "@/real/sockholder"},
        {"signed and run through the link", "@/via/sockholder", "@/via/sockholder"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        LinkedNames names;
        const std::string copy = names.dir + "/real/sockholder";
        writeFile(copy, readFile(std::string(BRENQUIL_HELPERS_DIR) + "/sockholder"));
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
        Holder holder(copy, {names.at(c.run)});
        ASSERT_TRUE(holder.ready()) << holder.line();
        ASSERT_EQ(names.install.setup(signatures(sig("live", names.at(c.name)))).exitCode, 0);
        ASSERT_EQ(names.install.run({"snapshot"}).exitCode, 0) << names.install.trace();

        bool listener = false;
        const Records records = loadRecords(names.install);
        EXPECT_FALSE(records.empty()) << names.install.trace();
        for (const auto& [key, times] : records)
        {
            EXPECT_EQ(std::string(key.m_strPath.c_str()), names.at(c.name));
            EXPECT_EQ(key.m_ullPid, static_cast<unsigned long long>(holder.pid()));
            listener = listener || (std::string(key.m_strProtocolType.c_str()) == "TCP" &&
                                    key.m_nSrcPort == holder.port("tcp4_listen"));
        }
        EXPECT_TRUE(listener) << holder.line();
    }
}
