/*
 * Checks the settings that QelCfg holds and turns the event settings into values. One entry point
 * gathers a line of text for each mistake it finds and changes no setting; the other builds the
 * event switch and ring size. Both parse through the same two helpers, so a value reported as
 * wrong is also one that is not applied.
 */
#include "control/ConfigCheck.h"

#include "platform/Process.h"
#include "platform/QelCfg.h"
#include "platform/String.h"

#include <climits>
#include <unistd.h>

const char* const kConfigDirKey = "config_dir";
const char* const kChangePriorityKey = "brenquil.changepriority";
const char* const kCacheDirKey = "brenquil.cache_dir";
const char* const kEventsKey = "brenquil.events";
const char* const kEventsRingKey = "brenquil.events_ring_kib";

namespace
{

bool isKnown(const std::string& key)
{
    // A new setting has to be added to this list too, or its use is reported as unknown and
    // ignored.
    for (const char* known : {kConfigDirKey, kChangePriorityKey, kCacheDirKey, kEventsKey, kEventsRingKey})
        if (key == known)
            return true;
    return false;
}

std::string valueOf(const char* key)
{
    return QelCfg::getKey(String(key)).c_str();
}

// Folds ASCII capitals only, so "ON" and "On" both switch on. Blank text is valid and means off;
// refused text returns false and also leaves on false.
bool eventsValue(const std::string& text, bool& on)
{
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    on = lower == "on";
    return on || lower == "off" || lower.empty();
}

bool ringKiB(const std::string& text, std::size_t& kib)
{
    // Seven characters are enough for 1048576, and the limit keeps stoul from throwing on a long
    // run of digits. Leading zeros count: "0000004" is 4, but "00000004" is refused.
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    kib = static_cast<std::size_t>(std::stoul(text));
    return kib >= 4 && kib <= 1048576;
}

std::string workingDirectory()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string("(unknown)");
}

} // namespace

std::vector<std::string> configurationMistakes()
{
    std::vector<std::string> lines;
    const std::string file = QelCfg::path();
    for (std::size_t number : QelCfg::skippedLines())
    {
        std::string line = "line ";
        line += std::to_string(number);
        line += " of ";
        line += file;
        line += " is no \"key = value\" setting: it is ignored";
        lines.push_back(line);
    }

    const std::vector<std::string> keys = QelCfg::keys();
    bool priority = false;
    bool cacheDir = false;
    for (const std::string& key : keys)
    {
        if (!isKnown(key))
        {
            std::string line = "unknown key '";
            line += key;
            line += "' in ";
            line += file;
            line += ": it is ignored";
            lines.push_back(line);
        }
        // Remembers that the key is present, which valueOf alone can't tell from a blank value: a
        // blank cache directory is reported below, an absent one is not.
        priority = priority || key == kChangePriorityKey;
        cacheDir = cacheDir || key == kCacheDirKey;
    }

    // An empty name is a setting left blank: nothing was asked for.
    int niceValue = 0;
    const std::string name = priority ? valueOf(kChangePriorityKey) : std::string();
    if (!name.empty() && !Process::priorityForName(name.c_str(), niceValue))
        lines.push_back("unknown " + std::string(kChangePriorityKey) + " '" + name + "' in " + file +
                        ": the priority is left as it is");

    bool on = false;
    if (!eventsValue(valueOf(kEventsKey), on))
        lines.push_back("unknown " + std::string(kEventsKey) + " '" + valueOf(kEventsKey) + "' in " + file +
                        ": connection events stay off (on or off)");
    std::size_t kib = 0;
    const std::string ring = valueOf(kEventsRingKey);
    // Blank is tested first because ringKiB refuses it, and a blank setting is no mistake.
    if (!ring.empty() && !ringKiB(ring, kib))
        lines.push_back(std::string(kEventsRingKey) + " '" + ring + "' in " + file +
                        " is no number of KiB from 4 to 1048576: the ring keeps " +
                        std::to_string(CEventsSetting::kDefaultRingKiB) + " KiB");

    // The exploiter id is appended to the base, so an empty base is as
    // relative as any other.
    const std::string base = cacheDir ? valueOf(kCacheDirKey) : std::string();
    if (cacheDir && (base.empty() || base[0] != '/'))
        lines.push_back(std::string(kCacheDirKey) + " '" + base + "' in " + file +
                        " is relative: it is taken against the working directory " + workingDirectory());
    return lines;
}

CEventsSetting eventsSetting()
{
    CEventsSetting setting;
    bool on = false;
    setting.m_bOn = eventsValue(valueOf(kEventsKey), on) && on;
    std::size_t kib = 0;
    // On blank or refused text the size stays as CEventsSetting initialises it.
    if (ringKiB(valueOf(kEventsRingKey), kib))
    {
        // Rounds up to a power of two, starting from the 4 KiB minimum: 5 KiB is 5120 bytes and
        // gives 8192, while 4 KiB stays 4096.
        std::size_t bytes = 4096;
        while (bytes < kib * 1024)
            bytes *= 2;
        setting.m_nRingBytes = bytes;
    }
    return setting;
}
