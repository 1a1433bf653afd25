#include "text_lines_t.h"

#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>

namespace lockhost {

namespace {

// Bytes less characters: what a run counts for less than its size. As
// QString::fromUtf8() of the line, a byte order mark counts for nothing only
// where it starts the line.
qsizetype excess(QByteArrayView bytes, bool startsLine)
{
    if (startsLine)
        return bytes.size() - QString::fromUtf8(bytes).size();
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    return bytes.size() - QString(decoder(bytes)).size();
}

} // namespace

text_lines_t::text_lines_t() : m_lineStarts{0} { }

text_lines_t::text_lines_t(QByteArrayView text) : m_size(text.size()), m_lineStarts{0}
{
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    qsizetype excessSoFar = 0;
    for (const char *line = begin; line < end;) {
        const void *newline = std::memchr(line, '\n', size_t(end - line));
        const char *lineEnd = newline ? static_cast<const char *>(newline) : end;
        // Most lines are ASCII: one test of the whole line, which the compiler vectorises.
        uchar high = 0;
        for (const char *p = line; p < lineEnd; ++p)
            high |= uchar(*p);
        if (high & 0x80)
            excessSoFar = addRuns(begin, line, lineEnd, excessSoFar);
        if (!newline)
            break;
        line = lineEnd + 1;
        m_lineStarts.append(line - begin);
    }
    m_lineStarts.squeeze();
    m_runs.squeeze();
    m_runBytes.squeeze();
}

std::pair<qsizetype, qsizetype> text_lines_t::lineColumn(qsizetype offset) const
{
    offset = qBound(qsizetype(0), offset, m_size);
    const auto lineEnd = std::upper_bound(m_lineStarts.cbegin(), m_lineStarts.cend(), offset);
    const qsizetype line = lineEnd - m_lineStarts.cbegin();
    const qsizetype lineStart = *(lineEnd - 1);
    const auto byOffset = [](const run_t &run, qsizetype at) { return run.offset < at; };
    // The runs of the line that start before the offset: all whole but the last, which may hold it.
    const qsizetype first = std::lower_bound(m_runs.cbegin(), m_runs.cend(), lineStart, byOffset) - m_runs.cbegin();
    const qsizetype after = std::lower_bound(m_runs.cbegin(), m_runs.cend(), offset, byOffset) - m_runs.cbegin();
    qsizetype less = 0;
    if (after > first) {
        const qsizetype last = after - 1;
        const run_t &run = m_runs.at(last);
        const QByteArrayView bytes = runBytes(last);
        less = run.excessBefore - m_runs.at(first).excessBefore
            + excess(bytes.first(std::min(bytes.size(), offset - run.offset)), run.offset == lineStart);
    }
    return {line, offset - lineStart - less + 1};
}

qsizetype text_lines_t::addRuns(const char *begin, const char *from, const char *to, qsizetype excessSoFar)
{
    for (const char *p = from; p < to;) {
        if (uchar(*p) < 0x80) {
            ++p;
            continue;
        }
        // A run ends at an ASCII byte, which is never part of a character of
        // more bytes: each run reads alone as it reads in its line.
        const char *runEnd = p;
        while (runEnd < to && uchar(*runEnd) >= 0x80)
            ++runEnd;
        const QByteArrayView bytes(p, runEnd - p);
        m_runs.append({p - begin, m_runBytes.size(), excessSoFar});
        m_runBytes.append(bytes);
        excessSoFar += excess(bytes, p == from);
        p = runEnd;
    }
    return excessSoFar;
}

QByteArrayView text_lines_t::runBytes(qsizetype run) const
{
    const qsizetype from = m_runs.at(run).bytesAt;
    const qsizetype to = run + 1 < m_runs.size() ? m_runs.at(run + 1).bytesAt : m_runBytes.size();
    return QByteArrayView(m_runBytes.constData() + from, to - from);
}

} // namespace lockhost
