#ifndef BRENQUIL_PLATFORM_QELCFG_H
#define BRENQUIL_PLATFORM_QELCFG_H

#include "platform/String.h"

// The configuration: a "key = value" file ("#" starts a comment line). It is
// the file named by the environment variable BRENQUIL_CONFIG, else
// /etc/brenquil/brenquil.conf; a missing file means no key is set. The key
// "config_dir", when unset, is the directory of the configuration file in use.
class QelCfg
{
public:
    static constexpr const char* kEnvironmentVariable = "BRENQUIL_CONFIG";
    static constexpr const char* kDefaultPath = "/etc/brenquil/brenquil.conf";

    // Reads the configuration file; 0 when a file was read, 1 when there was none.
    static int initialize(const char* programPath);
    // The value, or "" when the key is not set.
    static String getKey(const String& key);
    // The value, or the default text when the key is not set.
    static String getKey(const String& key, const wchar_t* defaultText);
    static void cleanup();

    // The path of the configuration file in use (read or not).
    static String configPath();
};

#endif
