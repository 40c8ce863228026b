#ifndef BRENQUIL_PLATFORM_KEYVALUEFILE_H
#define BRENQUIL_PLATFORM_KEYVALUEFILE_H

#include <map>
#include <string>
#include <vector>

// Reads a "key = value" file: one setting a line, blanks around key and
// value dropped, lines that are empty, start with "#" or hold no "=" skipped;
// a later line wins over an earlier one with the same key.
// 0 when the file was read whole, else the errno of the failure (ENOENT
// when there is no such file); values holds what was read before it.
// With skipped given, it receives the numbers (from 1) of the lines that
// hold text but no setting: no "=", or nothing before it.
int readKeyValueFile(const char* path, std::map<std::string, std::string>& values,
                     std::vector<std::size_t>* skipped = nullptr);

#endif
