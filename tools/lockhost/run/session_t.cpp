#include "run/session_t.h"

#include "inspect/explainer_t.h"
#include "run/hold_report_t.h"
#include "output_t.h"
#include "run/script_reader_t.h"

#include <change_cause_t.h>
#include <lock_t.h>

#include <QMetaObject>

#include <cstdio>

namespace lockhost {

namespace {

// Read-ahead bounds: beyond the high mark the reader pauses until the queue is down to the low one.
constexpr qsizetype kQueueHigh = 4096;
constexpr qsizetype kQueueLow = 1024;
constexpr int kIdlePoll = 5;

} // namespace

session_t::session_t(lock_engine::lock_t *lockEngine, database::database_t *stores, output_t *results,
                     script_reader_t *input, QObject *parent)
    : QObject(parent)
    , engine(lockEngine)
    , database(stores)
    , output(results)
    , reader(input)
{
    waitTimer.setSingleShot(true);
    waitTimer.setTimerType(Qt::PreciseTimer);
    connect(&waitTimer, &QTimer::timeout, this, &session_t::schedule);
    connect(reader, &script_reader_t::lineRead, this, &session_t::onLine);
    connect(reader, &script_reader_t::finished, this, &session_t::onInputEnd);
}

void session_t::start() { reader->start(); }

void session_t::onLine(const QByteArray &text, qint64 number, bool tooLong)
{
    if (inputEnded)
        return;
    queue.enqueue({text, number, tooLong});
    if (!readerPaused && queue.size() >= kQueueHigh) {
        readerPaused = true;
        reader->setPaused(true);
    }
    schedule();
}

void session_t::onInputEnd()
{
    inputEnded = true;
    schedule();
}

void session_t::schedule()
{
    if (stepScheduled || waitTimer.isActive() || ending)
        return;
    stepScheduled = true;
    // Queued behind the events already posted, such as the engine's store signals.
    QMetaObject::invokeMethod(this, &session_t::step, Qt::QueuedConnection);
}

void session_t::step()
{
    stepScheduled = false;
    if (waitTimer.isActive() || ending)
        return;
    if (queue.isEmpty()) {
        if (inputEnded) {
            ending = true;
            checkIdle();
        }
        return;
    }
    const line_t line = queue.dequeue();
    if (readerPaused && queue.size() <= kQueueLow) {
        readerPaused = false;
        reader->setPaused(false);
    }
    run(line);
    schedule();
}

void session_t::run(const line_t &line)
{
    if (line.tooLong) {
        output->startClock();
        report(line.number, QStringLiteral("the line is longer than %1 bytes").arg(script_reader_t::maxLineLength));
        return;
    }
    const parsed_command_t parsed = command_parser_t::parse(line.text);
    if (parsed.ok() && parsed.command.kind == command_t::kind_t::none)
        return;
    output->startClock();
    if (!parsed.ok()) {
        report(line.number, parsed.error);
        return;
    }
    const command_t &command = parsed.command;
    switch (command.kind) {
    case command_t::kind_t::none:
        break;
    case command_t::kind_t::set: {
        const database::change_cause_t::scope_t cause({database::change_cause_t::kind_t::script, {}, {}});
        if (!setItem(engine, database, command.item, command.value))
            report(line.number, explainer_t::realtimeItemError(*database, QStringLiteral("set"), command.item));
        break;
    }
    case command_t::kind_t::held:
        showHeld(line.number, command.item);
        break;
    case command_t::kind_t::wait:
        waitTimer.start(command.milliseconds);
        break;
    case command_t::kind_t::bulk:
        switch (command.store) {
        case command_t::store_t::realtime:
            Q_EMIT database->getRealtime()->onRealtimeChangeDatabase(QJsonObject());
            break;
        case command_t::store_t::persistent:
            Q_EMIT database->getPersistent()->onPersistentChangeDatabase(QJsonObject());
            break;
        case command_t::store_t::elements:
            Q_EMIT database->getPersistent()->onPersistentChangeElements(QJsonObject());
            break;
        }
        break;
    case command_t::kind_t::enable:
        engine->setEnabled(true);
        break;
    case command_t::kind_t::disable:
        engine->setEnabled(false);
        break;
    case command_t::kind_t::maps:
        output->maps(engine->getLockMapOn(), engine->getLockMapOff());
        break;
    case command_t::kind_t::explain: {
        QString error;
        if (!explainer_t::explainTo(*engine, *database, command.item, command.value, *output, error))
            report(line.number, error);
        break;
    }
    case command_t::kind_t::quit:
        inputEnded = true;
        queue.clear();
        reader->stop();
        break;
    }
}

bool session_t::setItem(lock_engine::lock_t *engine, database::database_t *database, const QString &item,
                        const QString &value)
{
    if (!database->getRealtime()->setValue(item, value))
        return false;
    // The script is another sender to a held item.
    engine->otherSenderWrote(item, database->getRealtime()->items()->list(item)->getValue());
    return true;
}

void session_t::showHeld(qint64 number, const QString &idItem)
{
    if (!idItem.isEmpty() && !engine->getHoldSettings().held.contains(idItem)) {
        report(number, QStringLiteral("held: item %1 is not held").arg(command_parser_t::quoted(idItem)));
        return;
    }
    const QList<lock_engine::lock_t::hold_state_t> states =
        idItem.isEmpty() ? engine->heldStates() : QList<lock_engine::lock_t::hold_state_t>{engine->heldState(idItem)};
    for (const lock_engine::lock_t::hold_state_t &state : states)
        output->write(output->isJson() ? hold_report_t::json(state, output->elapsed()) : hold_report_t::text(state));
}

void session_t::report(qint64 number, const QString &message)
{
    ++rejectedLines;
    const QByteArray text = QStringLiteral("%1:%2: %3\n").arg(reader->name()).arg(number).arg(message).toUtf8();
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stderr);
    std::fflush(stderr);
}

void session_t::checkIdle()
{
    if (!settleAtEnd) {
        Q_EMIT finished();
        return;
    }
    if (!engine->isIdle()) {
        idleOnce = false;
        QTimer::singleShot(kIdlePoll, this, &session_t::checkIdle);
        return;
    }
    if (!idleOnce) {
        // Idle once more after a turn of the queue, so nothing posted meanwhile is left behind.
        idleOnce = true;
        QMetaObject::invokeMethod(this, &session_t::checkIdle, Qt::QueuedConnection);
        return;
    }
    Q_EMIT finished();
}

} // namespace lockhost
