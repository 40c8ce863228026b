#include "platform/QelCfg.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace
{

struct Settings
{
    std::string path;
    std::map<std::string, std::string> values;
};

Settings& settings()
{
    static Settings s;
    return s;
}

std::string trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string directoryOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

int QelCfg::initialize(const char* /*programPath*/)
{
    Settings& s = settings();
    s.values.clear();
    const char* fromEnvironment = std::getenv(kEnvironmentVariable);
    s.path = (fromEnvironment != nullptr && *fromEnvironment != '\0') ? fromEnvironment : kDefaultPath;

    FILE* file = std::fopen(s.path.c_str(), "re");
    if (file == nullptr)
        return 1;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) >= 0)
    {
        std::string text = trim(std::string(line, static_cast<std::size_t>(length)));
        if (text.empty() || text[0] == '#')
            continue;
        std::size_t equals = text.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = trim(text.substr(0, equals));
        if (!key.empty())
            s.values[key] = trim(text.substr(equals + 1));
    }
    std::free(line);
    // Read only: closing cannot lose anything.
    (void)std::fclose(file);
    return 0;
}

String QelCfg::getKey(const String& key)
{
    return getKey(key, L"");
}

String QelCfg::getKey(const String& key, const wchar_t* defaultText)
{
    const Settings& s = settings();
    auto it = s.values.find(key.c_str());
    if (it != s.values.end())
        return String::fromNarrow(it->second.data(), it->second.size());
    if (std::string(key.c_str()) == "config_dir" && !s.path.empty())
        return String(directoryOf(s.path).c_str());
    return String(defaultText);
}

void QelCfg::cleanup()
{
    settings().values.clear();
}

String QelCfg::configPath()
{
    return String(settings().path.c_str());
}
