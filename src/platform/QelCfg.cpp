/*
 * Holds the process's configuration in one static Settings object that initialize fills and the
 * other methods read. initialize picks the path from the environment or the built-in default, then
 * keeps the values only if the whole file could be read. The path and error stay behind for path
 * and failure.
 */
#include "platform/QelCfg.h"

#include "platform/KeyValueFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

struct Settings
{
    std::string path;
    std::map<std::string, std::string> values;
    std::vector<std::size_t> skipped;
    int error = 0;
};

Settings& settings()
{
    static Settings s;
    return s;
}

std::string directoryOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/x.conf" lies in the root, where cutting at the slash would leave an empty name.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

// Set by the build from the installation's configuration directory.
const char* const QelCfg::kDefaultPath = BRENQUIL_DEFAULT_CONFIG;

int QelCfg::initialize(const char* /*programPath*/)
{
    Settings& s = settings();
    s.values.clear();
    s.skipped.clear();
    const char* fromEnvironment = std::getenv(kEnvironmentVariable);
    // A variable set to nothing counts as not set.
    const bool named = fromEnvironment != nullptr && *fromEnvironment != '\0';
    s.path = named ? fromEnvironment : kDefaultPath;

    s.error = readKeyValueFile(s.path.c_str(), s.values, &s.skipped);
    if (s.error == 0)
        return 0;
    // What was read before a failure is no configuration to run with.
    s.values.clear();
    s.skipped.clear();
    // Only the absent default is no error; a file named by the environment must exist.
    if (s.error == ENOENT && !named)
    {
        s.error = 0;
        return 1;
    }
    return -1;
}

String QelCfg::getKey(const String& key)
{
    return getKey(key, L"");
}

String QelCfg::getKey(const String& key, const wchar_t* defaultText)
{
    const Settings& s = settings();
    auto it = s.values.find(key.c_str());
    // A key set to an empty value is found here and hides the default text.
    if (it != s.values.end())
        return String::fromNarrow(it->second.data(), it->second.size());
    if (std::string(key.c_str()) == "config_dir" && !s.path.empty())
        return String(directoryOf(s.path).c_str());
    return String(defaultText);
}

void QelCfg::cleanup()
{
    // The path is kept, so "config_dir" still resolves afterwards.
    settings().values.clear();
    settings().skipped.clear();
}

std::string QelCfg::failure()
{
    const Settings& s = settings();
    return "cannot read the configuration file " + s.path + ": " + std::strerror(s.error);
}

std::string QelCfg::path()
{
    return settings().path;
}

std::vector<std::string> QelCfg::keys()
{
    std::vector<std::string> names;
    for (const auto& entry : settings().values)
        names.push_back(entry.first);
    return names;
}

std::vector<std::size_t> QelCfg::skippedLines()
{
    return settings().skipped;
}
