/*
 * Points QelCfg at scratch files through an environment variable and checks what it parses, skips,
 * reports and defaults to, then checks Process::priorityForName against a table. QelCfg keeps its
 * settings in static state, so a test sets the variable before calling initialize, and calls
 * cleanup and unsets the variable when done. Otherwise the next test would start from this one's
 * settings.
 */
#include "platform/Process.h"
#include "platform/QelCfg.h"
#include "Run.h"

#include <cstdlib>
#include <sys/stat.h>
#include <gtest/gtest.h>

namespace
{

struct ConfigFile
{
    explicit ConfigFile(const std::string& text)
    {
        writeFile(dir / "brenquil.conf", text);
        setenv(QelCfg::kEnvironmentVariable, (dir / "brenquil.conf").c_str(), 1);
    }
    ~ConfigFile()
    {
        QelCfg::cleanup();
        unsetenv(QelCfg::kEnvironmentVariable);
    }
    // Members are destroyed after the destructor body, so cleanup runs while the directory object
    // still exists.
    TempDir dir;
};

// Copies the characters into a std::string, so the result does not depend on how long the String
// from getKey lives.
std::string key(const wchar_t* name)
{
    return QelCfg::getKey(String(name)).c_str();
}

} // namespace

TEST(QelCfg, KeysValuesCommentsAndDefaults)
{
    // The blanks around name and value are dropped, and a '#' line sets nothing even when it holds
    // an '='.
    ConfigFile file("# a comment\n"
                    "  brenquil.cache_dir =  /var/lib/x/  \n"
                    "\n"
                    "brenquil.changepriority=low\n"
                    "not a setting\n"
                    "#brenquil.other = 1\n");
    EXPECT_EQ(QelCfg::initialize("brenquil"), 0);
    EXPECT_EQ(key(L"brenquil.cache_dir"), "/var/lib/x/");
    EXPECT_EQ(key(L"brenquil.changepriority"), "low");
    EXPECT_EQ(key(L"brenquil.other"), "");
    EXPECT_EQ(std::string(QelCfg::getKey(String(L"brenquil.other"), L"/tmp/").c_str()), "/tmp/");
    // Unset config_dir: the directory of the configuration file.
    EXPECT_EQ(key(L"config_dir"), file.dir.path());
}

// The lines a reader passes over without a setting, by their numbers as an
// editor shows them, the last line without its line end included.
TEST(QelCfg, LinesThatAreNoSettingAreNumbered)
{
    ConfigFile file("# comment\n"
                    "b = 2\n"
                    "brenquil.cache_dir /x/\n"
                    "   \n"
                    "= orphan value\n"
                    "a=1\n"
                    "trailing words");
    EXPECT_EQ(QelCfg::initialize("brenquil"), 0);
    EXPECT_EQ(QelCfg::skippedLines(), (std::vector<std::size_t>{3, 5, 7}));
    EXPECT_EQ(QelCfg::keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(QelCfg::path(), file.dir / "brenquil.conf");
}

TEST(QelCfg, NamedFileThatCannotBeReadIsAFailureNotDefaults)
{
    struct
    {
        const char* what;
        const char* name; // under the scratch directory
        const char* reason;
    } cases[] = {{"absent", "none.conf", "No such file or directory"},
                 {"a directory", "dir.conf", "Is a directory"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        mkdir((dir / "dir.conf").c_str(), 0755);
        setenv(QelCfg::kEnvironmentVariable, (dir / c.name).c_str(), 1);
        EXPECT_EQ(QelCfg::initialize("brenquil"), -1);
        // Linux can open a directory for reading and fails only at the read, so both steps must
        // report their error.
        EXPECT_EQ(QelCfg::failure(),
                  "cannot read the configuration file " + (dir / c.name) + ": " + c.reason);
        EXPECT_EQ(std::string(QelCfg::getKey(String(L"brenquil.cache_dir"), L"/tmp/").c_str()), "/tmp/");
        QelCfg::cleanup();
        unsetenv(QelCfg::kEnvironmentVariable);
    }
}

TEST(Process, PriorityNames)
{
    struct
    {
        const char* name;
        bool known;
        int nice;
    } cases[] = {{"idle", true, 19},  {"low", true, 10},         {"belownormal", true, 5},
                 {"normal", true, 0}, {"abovenormal", true, -5}, {"HIGH", true, -10},
                 {"", false, 0},      {"fast", false, 0}};
    for (const auto& c : cases)
    {
        // No nice value can be 12345, so an unknown name that wrote to the output would show.
        int nice = 12345;
        EXPECT_EQ(Process::priorityForName(c.name, nice), c.known) << c.name;
        if (c.known)
            EXPECT_EQ(nice, c.nice) << c.name;
        else
            EXPECT_EQ(nice, 12345) << c.name;
    }
}
