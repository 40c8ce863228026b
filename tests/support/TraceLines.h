#ifndef BRENQUIL_TESTS_SUPPORT_TRACELINES_H
#define BRENQUIL_TESTS_SUPPORT_TRACELINES_H

#include <sstream>
#include <string>
#include <vector>

// The lines of a trace log at one level from one function, entry and exit
// lines aside. A line reads "<time> <pid> <LEVEL> <file>:<line> <function>
// <kind> <text>", the kind "-" for a line traced within the scope.
//
// A line of our own is checked for its level and the values it names, so
// rewording it breaks no test; a text that the program must write as it
// stands is compared whole.
inline std::vector<std::string> tracedLines(const std::string& log, const std::string& level,
                                            const std::string& function)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + level + " ") != std::string::npos &&
            line.find(" " + function + " - ") != std::string::npos)
            out.push_back(line);
    return out;
}

// Whether line names every one of values.
inline bool namesAll(const std::string& line, const std::vector<std::string>& values)
{
    for (const std::string& value : values)
        if (line.find(value) == std::string::npos)
            return false;
    return true;
}

// Whether one of the lines at level from function names every one of values.
inline bool traced(const std::string& log, const std::string& level, const std::string& function,
                   const std::vector<std::string>& values)
{
    for (const std::string& line : tracedLines(log, level, function))
        if (namesAll(line, values))
            return true;
    return false;
}

#endif
