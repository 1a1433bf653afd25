#ifndef LOCKHOST_EXIT_CODE_T_H
#define LOCKHOST_EXIT_CODE_T_H

namespace lockhost {

// What lockhost's exit status tells a script; the table of --help and the README.
struct exit_code_t
{
    static constexpr int success = 0;
    static constexpr int findings = 1;      // check found something
    static constexpr int badInput = 2;      // bad command line, bad input file, no configuration
    static constexpr int rejectedLines = 3; // the run ended, but script lines were rejected
    static constexpr int outputFailed = 4;  // results could not be written
    static constexpr int internal = 5;      // an internal failure, such as memory exhausted
    static constexpr int portInUse = 6;     // --http: the address and port are taken
    // Ended by SIGINT or SIGTERM, after cleaning up: 128 + the signal's number.
    static constexpr int signalBase = 128;
};

} // namespace lockhost

#endif
