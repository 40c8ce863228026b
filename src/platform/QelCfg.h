#ifndef BRENQUIL_PLATFORM_QELCFG_H
#define BRENQUIL_PLATFORM_QELCFG_H

#include "platform/String.h"

#include <string>
#include <vector>

// The configuration: a "key = value" file ("#" starts a comment line). It is
// the file named by the environment variable BRENQUIL_CONFIG, else
// brenquil/brenquil.conf in the configuration directory of the installation
// the build was configured for (/etc for the prefix /usr); only that default
// file being absent means "no key set". The key "config_dir", when unset, is
// the directory of the configuration file in use.
class QelCfg
{
public:
    static constexpr const char* kEnvironmentVariable = "BRENQUIL_CONFIG";
    static const char* const kDefaultPath;

    // Reads the configuration file: 0 when it was read, 1 when the default
    // file is absent (no key set), -1 when the file in use could not be
    // read (or the named one is absent); then failure() tells why.
    static int initialize(const char* programPath);
    // The value, or "" when the key is not set.
    static String getKey(const String& key);
    // The value, or the default text when the key is not set.
    static String getKey(const String& key, const wchar_t* defaultText);
    static void cleanup();

    // After a failed initialize: the path and the reason, as one line of text.
    static std::string failure();

    // The file read (or looked for) by the last initialize.
    static std::string path();
    // The keys that file sets, in the order of their names.
    static std::vector<std::string> keys();
    // The numbers of its lines that hold text but no setting.
    static std::vector<std::size_t> skippedLines();
};

#endif
