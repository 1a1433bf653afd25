#ifndef LOCKHOST_EXIT_CODE_T_H
#define LOCKHOST_EXIT_CODE_T_H

namespace lockhost {

// What lockhost's exit status tells a script. The numbers are named here once;
// rows() gives each its name and its line in --help, which reads nothing else.
struct exit_code_t
{
    static constexpr int success = 0;
    static constexpr int findings = 1;
    static constexpr int badInput = 2;
    static constexpr int rejectedLines = 3;
    static constexpr int outputFailed = 4;
    static constexpr int internal = 5;
    static constexpr int portInUse = 6;
    // Ended by SIGHUP, SIGINT or SIGTERM, after cleaning up: 128 + the signal's number.
    static constexpr int signalBase = 128;

    struct row_t
    {
        int number;
        const char *name;
        // Its line in --help.
        const char *help;
    };

    static constexpr row_t rows[] = {
        {success, "success", "success"},
        {findings, "findings", "check found something"},
        {badInput, "badInput", "bad command line, missing or invalid input file, or no configuration"},
        {rejectedLines, "rejectedLines", "the run ended, but script lines were rejected"},
        {outputFailed, "outputFailed",
         "results not written: standard output full or closed (--help into a closed pipe: 0)"},
        {internal, "internal", "internal failure, such as memory exhausted"},
        {portInUse, "portInUse", "--http: the address and port are already in use"},
        {signalBase, "signalBase", "ended by SIGHUP, SIGINT or SIGTERM, after cleaning up (0 with --knx or --http)"},
    };
};

} // namespace lockhost

#endif
