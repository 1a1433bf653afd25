#include "import/import_command_t.h"

#include "import/ets_import_t.h"
#include "exit_code_t.h"

#include <QFile>
#include <QTextStream>

namespace lockhost {

int import_command_t::run(QCoreApplication &, const options_t &options)
{
    import_options_t importOptions;
    importOptions.installationPath = options.installation;
    importOptions.exportPath = options.arguments.value(0);
    importOptions.match = options.matchById ? import_options_t::match_t::id : import_options_t::match_t::name;
    importOptions.outputPath = options.output;
    importOptions.json = options.json;
    QFile out;
    QFile err;
    if (!out.open(stdout, QIODevice::WriteOnly) || !err.open(stderr, QIODevice::WriteOnly))
        return exit_code_t::internal;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    const int code = runImport(importOptions, outStream, errStream);
    outStream.flush();
    errStream.flush();
    if (outStream.status() != QTextStream::Ok || !out.flush())
        return exit_code_t::outputFailed;
    return code;
}

} // namespace lockhost
