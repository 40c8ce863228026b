#ifndef BRENQUIL_CONTROL_CONFIGCHECK_H
#define BRENQUIL_CONTROL_CONFIGCHECK_H

#include <cstddef>
#include <string>
#include <vector>

// The keys of the configuration file that the program reads.
extern const char* const kConfigDirKey;
extern const char* const kChangePriorityKey;
extern const char* const kCacheDirKey;
extern const char* const kEventsKey;
extern const char* const kEventsRingKey;

// The connection events as the configuration sets them: on for "on" (in
// any case), off for "off", empty or absent; the ring's size from
// brenquil.events_ring_kib, a whole number of KiB from 4 to 1048576,
// rounded up to a power of two. A value outside that is told by
// configurationMistakes and leaves the default.
struct CEventsSetting
{
    static constexpr std::size_t kDefaultRingKiB = 32768;
    bool m_bOn = false;
    std::size_t m_nRingBytes = kDefaultRingKiB * 1024;
};
CEventsSetting eventsSetting();

// What in the configuration read by QelCfg::initialize the run would pass
// over without a word: a line that is no setting, a key the program does
// not know (a misspelt one leaves its default in force), a priority name
// that changes nothing, a cache base taken against the working directory.
// One line of text each, without the program's prefix; none for a clean
// configuration. Nothing here changes what the run does with the values.
std::vector<std::string> configurationMistakes();

#endif
