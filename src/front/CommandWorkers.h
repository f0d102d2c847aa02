#pragma once
// The threads that run page commands beside the event loop, so that a slow
// token call or an open PIN or consent dialog holds up only its own command.
// The loop posts a command; a worker runs it and queues its answer, and the
// loop, woken through an eventfd it watches, takes the answers and writes
// them. Threads are started as commands need them, up to a bound, and kept.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "front/PageRequest.h"

struct Answer;

class CommandWorkers {
public:
    // `run` is what a worker does with a posted command.
    using Runner = std::function<Answer(uint64_t connection, PageRequest& page)>;

    CommandWorkers(Runner run, size_t maxThreads);
    // Waits for the commands already running; those not started are dropped.
    ~CommandWorkers();
    CommandWorkers(const CommandWorkers&) = delete;
    CommandWorkers& operator=(const CommandWorkers&) = delete;

    // The descriptor that becomes readable when answers are waiting; -1 when
    // it could not be made (then nothing can be posted).
    int WakeFd() const { return m_wakeFd; }
    // Hands a command over; a thread that is free, or a new one while under
    // the bound, runs it, else it waits for the next free one.
    void Post(uint64_t connection, PageRequest page);
    // The answers finished since the last call, in the order they finished.
    std::vector<Answer> TakeFinished();
    // Threads started so far.
    size_t Threads() const;

private:
    struct Job {
        uint64_t connection;
        PageRequest page;
    };
    void Work();

    Runner m_run;
    const size_t m_maxThreads;
    int m_wakeFd = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<Job> m_jobs;
    std::vector<Answer> m_finished;
    std::vector<std::thread> m_threads;
    size_t m_idle = 0;
    bool m_stopping = false;
};
