#ifndef TESTS_WORKER_THREAD_H
#define TESTS_WORKER_THREAD_H

#include <thread_relay_t.h>

#include <QThread>

#include <future>

// A thread with an event loop. call() runs a function there and waits for it;
// the hand-over uses standard primitives, so ThreadSanitizer follows it (it does
// not see Qt's BlockingQueuedConnection).
class worker_thread
{
public:
    worker_thread()
    {
        std::promise<void> ready;
        QObject::connect(
            &m_thread, &QThread::started, &m_thread,
            [this, &ready] {
                m_relay = new utility::detail::thread_relay_t(nullptr);
                ready.set_value();
            },
            Qt::DirectConnection);
        m_thread.start();
        ready.get_future().wait();
        QObject::disconnect(&m_thread, &QThread::started, nullptr, nullptr);
    }

    ~worker_thread()
    {
        // Quit from inside: a wake-up written from here would look unordered with the thread closing its event
        // descriptor.
        call([this] {
            m_relay->deleteLater();
            m_thread.quit();
        });
        m_thread.wait();
    }

    worker_thread(const worker_thread &) = delete;
    worker_thread &operator=(const worker_thread &) = delete;

    template<typename Function>
    void call(Function function)
    {
        std::promise<void> done;
        m_relay->post([&] {
            function();
            done.set_value();
        });
        done.get_future().wait();
    }

    QThread *thread() { return &m_thread; }

private:
    QThread m_thread;
    utility::detail::thread_relay_t *m_relay = nullptr;
};

#endif
