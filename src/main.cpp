#include "platform/File.h"
#include "platform/HxLogWrapper.h"
#include "control/NetLogger.h"
#include "control/NetResult.h"
#include "NetScanner.h"
#include "platform/Process.h"
#include "platform/QelCfg.h"
#include "platform/String.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace
{

void initNetFunction() {}

} // namespace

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

__attribute__((visibility("default"))) int main(int argc, char** argv)
{
    // Without the environment's locale the C locale stays, which String
    // decodes as well.
    (void)std::setlocale(LC_ALL, "");
    // A closed pipe on standard output is a write error for the report to
    // see, not a signal that kills the process before it can keep its records.
    (void)std::signal(SIGPIPE, SIG_IGN);

    QelCfg::initialize(argc > 0 ? argv[0] : "");
    String traceConfig = QelCfg::getKey(String(L"config_dir"));
    traceConfig.concat(File::pathSeparator);
    traceConfig.concat("QelTrace.properties");
    HxLogWrapper::initialize(traceConfig.c_str());

    int exitValue;
    {
        CNetLogger log(__LINE__, __FILE__, "main()");
        initNetFunction();
        {
            CNetScanner scanner;
            for (int i = 1; i < argc; ++i)
            {
                log.traceMAX(__LINE__, "param%d = %s", i, argv[i]);
                String word(argv[i]);
                wchar_t first = word.charAt(0);
                if (first == L'-' || first == L'/' || first == L'\\')
                    word.deleteCharAt(0);

                if (word.compareTo(L"h") == 0 || word.compareTo(L"?") == 0)
                    usage(true, eNetOk);
                else if (word.compareTo(L"??") == 0)
                {
                    std::printf("\n");
                    for (int k = 0; k < GetResultCodeCount(); ++k)
                        std::printf("Code %d - %s\n", k, GetResultTextCode(k));
                    std::printf("\n");
                    std::exit(GetResultIntCode(eNetOk));
                }
                else if (word.compareTo(L"zip") == 0)
                    scanner.m_bZip = true;
                else if (word.compareTo(L"clean") == 0 || word.compareTo(L"setup") == 0 ||
                         word.compareTo(L"snapshot") == 0 || word.compareTo(L"report") == 0)
                {
                    eNetMode mode = word.compareTo(L"clean") == 0      ? eNetModeClean
                                    : word.compareTo(L"setup") == 0    ? eNetModeSetup
                                    : word.compareTo(L"snapshot") == 0 ? eNetModeSnapshot
                                                                       : eNetModeReport;
                    if (!scanner.SetMode(mode))
                        usage(true, eNetErrMultipleMode);
                }
                else if (word.compareTo(L"id") == 0 || word.compareTo(L"i") == 0 || word.compareTo(L"o") == 0)
                {
                    const bool isId = word.compareTo(L"id") == 0;
                    const bool isInput = word.compareTo(L"i") == 0;
                    ++i;
                    if (i >= argc)
                        usage(true, eNetErrWrongParams);
                    String value(argv[i]);
                    bool stored = isId ? scanner.SetExploiter(value) : scanner.SetFilePath(value);
                    if (!stored)
                        usage(true, eNetErrWrongParams);
                    if (!isId && scanner.GetMode() != (isInput ? eNetModeSetup : eNetModeReport))
                        usage(true, eNetErrWrongParams);
                }
            }

            if (!scanner.ParamsOk())
                usage(true, eNetErrWrongParams);

            Process::setCurrentProcessPriorityByName(
                QelCfg::getKey(String(L"brenquil.changepriority")).c_str());
            scanner.m_strCacheDir =
                QelCfg::getKey(String(L"brenquil.cache_dir"), scanner.m_strCacheDir.wc_str());

            log.traceMAX(__LINE__, "start process");
            eNetResult result = scanner.Process();
            QelCfg::cleanup();
            exitValue = GetResultIntCode(result);
        }
    }
    return exitValue;
}
