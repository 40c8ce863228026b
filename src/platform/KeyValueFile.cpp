/*
 * Reads a settings file in chunks, cuts it into lines and stores each setting in the caller's map.
 * readKeyValueFile carries an unfinished line over from one chunk to the next, and parseLine
 * decides whether a line is a setting, may be ignored or counts as skipped.
 */
#include "platform/KeyValueFile.h"

#include "platform/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>

namespace
{

std::string trim(const std::string& text)
{
    // The carriage return is listed so that lines ending in CR LF leave none in the value.
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// False when the line holds text that is neither a comment nor a setting.
bool parseLine(const std::string& line, std::map<std::string, std::string>& values)
{
    std::string text = trim(line);
    if (text.empty() || text[0] == '#')
        return true;
    // Only the first "=" divides: "a = b = c" sets "a" to "b = c".
    std::size_t equals = text.find('=');
    if (equals == std::string::npos)
        return false;
    std::string key = trim(text.substr(0, equals));
    if (key.empty())
        return false;
    values[key] = trim(text.substr(equals + 1));
    return true;
}

} // namespace

int readKeyValueFile(const char* path, std::map<std::string, std::string>& values,
                     std::vector<std::size_t>* skipped)
{
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return errno;
    std::string pending;
    std::size_t number = 0;
    auto parse = [&](const std::string& line)
    {
        // Blank and comment lines count too, so the numbers match the file.
        ++number;
        if (!parseLine(line, values) && skipped != nullptr)
            skipped->push_back(number);
    };
    char chunk[4096];
    for (;;)
    {
        ssize_t n = readRetrying(fd.get(), chunk, sizeof chunk);
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            parse(pending.substr(start, end - start));
        pending.erase(0, start);
    }
    // The last line may lack its line end.
    if (!pending.empty())
        parse(pending);
    // Read only: closing cannot lose anything.
    (void)fd.close();
    return 0;
}
