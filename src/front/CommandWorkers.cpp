/*
 * Runs posted commands on threads started on demand and hands the answers back through a list and
 * an eventfd. One mutex guards the queues, the thread list and the idle count; it is released
 * while a command runs, so runner calls can overlap.
 */
#include "front/CommandWorkers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codec/Trace.h"
#include "front/CHttpServer.h"

CommandWorkers::CommandWorkers(Runner run, size_t maxThreads)
    : m_run(std::move(run)), m_maxThreads(maxThreads < 1 ? 1 : maxThreads) {
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) sg_trace("the command threads cannot be set up: %s", std::strerror(errno));
}

CommandWorkers::~CommandWorkers() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (Job& job : m_jobs) job.page.Wipe();
        m_jobs.clear();
    }
    m_posted.notify_all();
    // Joined without the mutex, which a worker still needs to store its last answer; the
    // descriptor is closed only after that worker's write.
    for (std::thread& t : m_threads) t.join();
    if (m_wakeFd >= 0) close(m_wakeFd);
}

void CommandWorkers::Post(uint64_t connection, PageRequest page) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(Job{connection, std::move(page)});
    // A notified thread counts as idle until it wakes, so the count is held against all queued
    // jobs: one idle thread and two jobs start another thread.
    if (m_idle >= m_jobs.size() || m_threads.size() >= m_maxThreads) {
        m_posted.notify_one();
        return;
    }
    m_threads.emplace_back([this] { Work(); });
}

std::vector<Answer> CommandWorkers::TakeFinished() {
    // Resets the counter before the list is taken; in the other order, an answer arriving in
    // between could lose its wake-up.
    uint64_t count;
    while (read(m_wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Answer> finished;
    finished.swap(m_finished);
    return finished;
}

size_t CommandWorkers::Threads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads.size();
}

void CommandWorkers::Work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_posted.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        if (m_stopping) return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        Answer answer = m_run(job.connection, job.page);
        job.page.Wipe();
        lock.lock();
        m_finished.push_back(std::move(answer));
        const uint64_t one = 1;
        // The counter only grows: a full one (never reached) still wakes the loop.
        if (write(m_wakeFd, &one, sizeof one) < 0 && errno != EAGAIN)
            sg_trace("the event loop cannot be woken: %s", std::strerror(errno));
    }
}
