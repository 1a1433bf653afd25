#include "run/command_parser_t.h"

#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

using lockhost::command_parser_t;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView line(reinterpret_cast<const char *>(data), qsizetype(size));
    const lockhost::parsed_command_t parsed = command_parser_t::parse(line);
    if (parsed.ok() == !parsed.error.isEmpty())
        __builtin_trap();
    // Messages are one line.
    const QString quoted = command_parser_t::quoted(parsed.command.item + parsed.command.value);
    if (quoted.contains(QLatin1Char('\n')) || parsed.error.contains(QLatin1Char('\n')))
        __builtin_trap();
    // Both ends are allowed: a wait of 0 or of exactly maxWait passes.
    if (parsed.command.kind == lockhost::command_t::kind_t::wait
        && (parsed.command.milliseconds < 0 || parsed.command.milliseconds > command_parser_t::maxWait))
        __builtin_trap();
    return 0;
}
