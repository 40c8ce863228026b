#include "platform/File.h"
#include "platform/HxLogWrapper.h"
#include "control/ConfigCheck.h"
#include "control/NetLogger.h"
#include "control/NetResult.h"
#include "NetScanner.h"
#include "platform/Process.h"
#include "platform/QelCfg.h"
#include "platform/StandardDescriptors.h"
#include "platform/String.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

void usage(bool exitAfter, int code)
{
    FILE* stream = code == eNetOk ? stdout : stderr;
    // The text is best effort: the exit value is the code's whatever became
    // of it, and there is nowhere left to report a failed write to.
    static const char text[] =
        "\n"
        "Usage:\n"
        "\n"
        "  brenquil setup    -id <expoliter_id> -i <input>\n"
        "  brenquil snapshot -id <expoliter_id>\n"
        "  brenquil report   -id <expoliter_id> [-o <output>] [-zip]\n"
        "  brenquil clean    -id <expoliter_id>\n"
        "\nwhere:\n"
        "    -id <expoliter_id>   [required] specifies the id of expoilter\n"
        "\n"
        "    -o <output>          specifies the name of the output file\n"
        "\n"
        "    -i <input>           specifies the name of the configuration file;\n"
        "                         it must comply with the qelcli.xsd schema definition\n"
        "\n"
        "    -zip                 compress output file\n"
        "\n"
        "\n";
    (void)std::fputs(text, stream);
    if (exitAfter)
        std::exit(GetResultIntCode(code));
}

namespace
{

// What a word of the command line does.
enum class eWord
{
    Help,  // the usage text on standard output, exit 0
    List,  // the result-code list on standard output, exit 0
    Zip,   // compressed output
    Mode,  // chooses the mode
    Value, // takes the next argument as its value
};

struct CommandWord
{
    const wchar_t* szWord;
    eWord eKind;
    // Mode: the mode chosen. Value: the mode that must be chosen before it
    // (none for the exploiter id).
    eNetMode eMode;
};

// In the order in which a word is compared; the first match decides.
const CommandWord kCommandWords[] = {
    {L"h", eWord::Help, eNetModeNone},
    {L"?", eWord::Help, eNetModeNone},
    {L"??", eWord::List, eNetModeNone},
    {L"zip", eWord::Zip, eNetModeNone},
    {L"clean", eWord::Mode, eNetModeClean},
    {L"setup", eWord::Mode, eNetModeSetup},
    {L"snapshot", eWord::Mode, eNetModeSnapshot},
    {L"report", eWord::Mode, eNetModeReport},
    {L"id", eWord::Value, eNetModeNone},
    {L"i", eWord::Value, eNetModeSetup},
    {L"o", eWord::Value, eNetModeReport},
};

const CommandWord* findWord(const char* argument)
{
    String word(argument);
    // One command line serves the scanners of every platform the exploiter
    // runs on, so every platform's option prefix is taken: '-' as here, '/'
    // and '\' as the other platform family writes its options.
    const wchar_t first = word.charAt(0);
    if (first == L'-' || first == L'/' || first == L'\\')
        word.deleteCharAt(0);
    for (const CommandWord& entry : kCommandWords)
        if (word.compareTo(entry.szWord) == 0)
            return &entry;
    return nullptr;
}

void listResultCodes()
{
    std::printf("\n");
    for (int k = 0; k < GetResultCodeCount(); ++k)
        std::printf("Code %d - %s\n", k, GetResultTextCode(k));
    std::printf("\n");
    std::exit(GetResultIntCode(eNetOk));
}

// Ends the run on a command line that cannot run: the reason goes to the
// trace log at the level of every run's result, then the usage text.
[[noreturn]] void refuse(CNetLogger& log, int code, const std::string& why)
{
    log.traceMIN(__LINE__, "command line failed with code='%s' (%d), exit value %d: %s",
                 GetResultTextCode(code), code, GetResultIntCode(code), why.c_str());
    usage(true, code);
    std::exit(GetResultIntCode(code));
}

// Examines the arguments into the scanner; the help, list and error paths
// end the process.
void readCommandLine(int argc, char** argv, CNetScanner& scanner, CNetLogger& log)
{
    for (int i = 1; i < argc; ++i)
    {
        log.traceMAX(__LINE__, "param%d = %s", i, argv[i]);
        const CommandWord* word = findWord(argv[i]);
        if (word == nullptr)
            continue;
        switch (word->eKind)
        {
        case eWord::Help:
            usage(true, eNetOk);
            break;
        case eWord::List:
            listResultCodes();
            break;
        case eWord::Zip:
            scanner.m_bZip = true;
            break;
        case eWord::Mode:
            if (!scanner.SetMode(word->eMode))
                refuse(log, eNetErrMultipleMode, std::string("a mode was chosen before '") + argv[i] + "'");
            break;
        case eWord::Value:
        {
            // The value is taken as it stands, prefix and all.
            const char* option = argv[i];
            if (++i >= argc)
                refuse(log, eNetErrWrongParams, std::string("no value after '") + option + "'");
            const bool isId = word->eMode == eNetModeNone;
            const bool held = isId && scanner.m_strExploiter.length() > 0;
            if (isId ? !scanner.SetExploiter(String(argv[i])) : !scanner.SetFilePath(String(argv[i])))
            {
                if (isId && !held)
                {
                    // The one refusal that the usage text does not explain.
                    (void)std::fprintf(stderr,
                                       "brenquil: exploiter id '%s' refused: it names the cache directory, "
                                       "so it must be one plain directory name, not '.', '..' or a name "
                                       "holding '/'\n",
                                       argv[i]);
                    refuse(log, eNetErrWrongParams,
                           std::string("exploiter id '") + argv[i] + "' is not a plain directory name");
                }
                refuse(log, eNetErrWrongParams,
                       std::string(isId ? "a second exploiter id '" : "a second file path '") + argv[i] +
                           "'");
            }
            if (!isId && scanner.GetMode() != word->eMode)
                refuse(log, eNetErrWrongParams,
                       std::string("'") + option + "' without the mode it belongs to chosen before it");
            break;
        }
        }
    }
}

// Starts the configuration and the trace log; false when the configuration
// cannot be read, said on standard error, since the log's own settings
// come from that file.
bool startServices(const char* programPath)
{
    if (QelCfg::initialize(programPath) < 0)
    {
        (void)std::fprintf(stderr, "brenquil: %s\n", QelCfg::failure().c_str());
        return false;
    }
    String traceConfig = QelCfg::getKey(String(kConfigDirKey));
    traceConfig.concat(File::pathSeparator);
    traceConfig.concat("QelTrace.properties");
    HxLogWrapper::initialize(traceConfig.c_str());
    return true;
}

// The start-up hook of the network functions, part of the module's interface
// on every platform; Linux needs nothing set up before the first socket read.
void initNetFunction() {}

int runScanner(int argc, char** argv, CNetLogger& log)
{
    initNetFunction();
    CNetScanner scanner;
    readCommandLine(argc, argv, scanner, log);
    if (!scanner.ParamsOk())
        refuse(log, eNetErrWrongParams, "no mode, no exploiter id, or without an option the mode needs");

    // An unknown name is told with the configuration's mistakes; a known
    // one the system refuses (raising it needs privilege) only here.
    const String priority = QelCfg::getKey(String(kChangePriorityKey));
    int niceValue = 0;
    const bool known = Process::priorityForName(priority.c_str(), niceValue);
    if (Process::setCurrentProcessPriorityByName(priority.c_str()) != 0 && known)
        log.traceMID(__LINE__, "priority '%s' (nice %d) not set (errno=%d)", priority.c_str(), niceValue,
                     errno);
    scanner.m_strCacheDir = QelCfg::getKey(String(kCacheDirKey), scanner.m_strCacheDir.wc_str());
    const CEventsSetting events = eventsSetting();
    scanner.m_bEvents = events.m_bOn;
    scanner.m_nEventRingBytes = events.m_nRingBytes;

    log.traceMAX(__LINE__, "start process");
    eNetResult result = scanner.Process();
    QelCfg::cleanup();
    return GetResultIntCode(result);
}

} // namespace

__attribute__((visibility("default"))) int main(int argc, char** argv)
{
    // Before anything opens a file: the launcher has done it already, but a
    // host of another kind may not have.
    if (!standarddescriptors::occupyClosed())
        return GetResultIntCode(eNetErrInternal);
    // Without the environment's locale the C locale stays, which String
    // decodes as well.
    (void)std::setlocale(LC_ALL, "");
    // A closed pipe on standard output is a write error for the report to
    // see, not a signal that kills the process before it can keep its records.
    (void)std::signal(SIGPIPE, SIG_IGN);

    try
    {
        if (!startServices(argc > 0 ? argv[0] : ""))
            return GetResultIntCode(eNetErrInternal);
        CNetLogger log(__LINE__, __FILE__, "main()");
        // Told on every run, the help included: a mistake here changes
        // where the state goes or what a run does, and nothing else says so.
        for (const std::string& mistake : configurationMistakes())
        {
            (void)std::fprintf(stderr, "brenquil: %s\n", mistake.c_str());
            log.traceMIN(__LINE__, "configuration: %s", mistake.c_str());
        }
        for (int fd = 0; fd <= 2; ++fd)
            if (standarddescriptors::wasClosed(fd))
                log.traceMID(__LINE__, "standard descriptor %d was closed at start", fd);
        return runScanner(argc, argv, log);
    }
    catch (const std::exception&)
    {
        // Out of memory outside the mode (the mode catches its own and
        // traces it): nothing of the state was touched.
        return GetResultIntCode(eNetErrInternal);
    }
}
