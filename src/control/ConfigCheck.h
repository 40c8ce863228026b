#ifndef BRENQUIL_CONTROL_CONFIGCHECK_H
#define BRENQUIL_CONTROL_CONFIGCHECK_H

#include <string>
#include <vector>

// The keys of the configuration file that the program reads.
extern const char* const kConfigDirKey;
extern const char* const kChangePriorityKey;
extern const char* const kCacheDirKey;

// What in the configuration read by QelCfg::initialize the run would pass
// over without a word: a line that is no setting, a key the program does
// not know (a misspelt one leaves its default in force), a priority name
// that changes nothing, a cache base taken against the working directory.
// One line of text each, without the program's prefix; none for a clean
// configuration. Nothing here changes what the run does with the values.
std::vector<std::string> configurationMistakes();

#endif
