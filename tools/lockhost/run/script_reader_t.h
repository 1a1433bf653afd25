#ifndef LOCKHOST_SCRIPT_READER_T_H
#define LOCKHOST_SCRIPT_READER_T_H

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <memory>

namespace lockhost {

// Reads script lines from a file or from standard input in small pieces on the
// event loop, so the program keeps running while the input is idle.
class script_reader_t : public QObject
{
    Q_OBJECT
public:
    // Longer lines are reported as such and not handed on.
    static constexpr qsizetype maxLineLength = 64 * 1024;

    explicit script_reader_t(QObject *parent = nullptr);
    ~script_reader_t() override;

    // Only a regular file is read; false with "FILE: reason" in error.
    bool openFile(const QString &path, QString &error);
    void openStdin();
    // The name that messages give the input: the file, or "<stdin>".
    QString name() const;

    void start();
    // A paused reader reads nothing until resumed; lines already read are not held back.
    void setPaused(bool paused);
    // Reads nothing more and reports no end.
    void stop();

Q_SIGNALS:
    // number counts every line from 1, blank and comment lines too; a line
    // ends at LF, CR or CRLF.
    void lineRead(const QByteArray &line, qint64 number, bool tooLong);
    void finished();

private:
    void readSome();
    void consume(const char *data, qsizetype size);
    void emitLine();
    void end();
    void updateSources();

    QFile file;
    QString fileName;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer fileTimer;
    bool fromStdin = false;
    bool started = false;
    bool paused = false;
    bool done = false;
    QByteArray pending;
    bool pendingTooLong = false;
    qint64 lineNumber = 0;
    bool afterCarriageReturn = false;
};

} // namespace lockhost

#endif
