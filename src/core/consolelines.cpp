#include "consolelines.h"
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

// Lines kept for a console that does not read, bytes; beyond, dropped.
static const size_t CONSOLE_QUEUE_MAX_BYTES = 4 << 20;
// The writer's longest single write: a pipe with room for PIPE_BUF takes it
// whole without blocking.
static const size_t CONSOLE_WRITE_CHUNK_BYTES = PIPE_BUF;
// How long the writer looks for room before it looks at its flags again, ms.
static const int CONSOLE_POLL_MS = 100;
// At the end: the longest wait for a console that reads nothing, seconds.
static const double CONSOLE_FINISH_WAIT_S = 2.0;

struct ConsoleLines::Queue
{
	int fd;
	std::mutex mutex; // guards what follows; a leaf, never held in a write
	std::condition_variable changed;
	std::string waiting; // whole lines
	unsigned long dropped = 0;
	bool finishing = false;
	bool done = false; // the writer ended
	std::chrono::steady_clock::time_point progress; // last byte written
};

namespace
{

// Writes one chunk when the console has room; false when it has none yet.
// A console gone (closed, an error) takes everything: nothing more to do.
bool writeSome(int fd, std::string &bytes)
{
	struct pollfd p = {fd, POLLOUT, 0};
	int ready = poll(&p, 1, CONSOLE_POLL_MS);
	if (ready == 0 || (ready < 0 && errno == EINTR))
		return false;
	if (ready < 0 || (p.revents & (POLLERR | POLLNVAL))) {
		bytes.clear();
		return true;
	}
	size_t n = bytes.size() < CONSOLE_WRITE_CHUNK_BYTES ? bytes.size() : CONSOLE_WRITE_CHUNK_BYTES;
	ssize_t w = write(fd, bytes.data(), n);
	if (w < 0 && (errno == EINTR || errno == EAGAIN))
		return false;
	if (w < 0) {
		bytes.clear();
		return true;
	}
	bytes.erase(0, w);
	return true;
}

void writerLoop(std::shared_ptr<ConsoleLines::Queue> q)
{
	// What was taken from the queue; the queue fills anew (to its bound)
	// only while this is being written, so both together stay bounded.
	std::string out;
	for (;;) {
		{
			std::unique_lock<std::mutex> lock(q->mutex);
			q->changed.wait(lock, [&]() { return !q->waiting.empty() || q->finishing; });
			if (q->waiting.empty()) {
				q->done = true;
				q->changed.notify_all();
				return;
			}
			if (q->dropped > 0) {
				out = "Console: " + std::to_string(q->dropped)
						+ " lines dropped while the console was not reading\n";
				q->dropped = 0;
			}
			out += q->waiting;
			q->waiting.clear();
		}
		// Holds nothing while it waits for the console.
		while (!out.empty()) {
			bool wrote = writeSome(q->fd, out);
			std::lock_guard<std::mutex> lock(q->mutex);
			if (wrote)
				q->progress = std::chrono::steady_clock::now();
			// The end looks at the progress now and then.
			if (wrote || q->finishing)
				q->changed.notify_all();
		}
	}
}

} // namespace

ConsoleLines::ConsoleLines(std::ostream &out, int fd) : m_out(out), m_queue(new Queue())
{
	m_queue->fd = fd;
	m_queue->progress = std::chrono::steady_clock::now();
	// The writer takes no signal: the run modes' stop signals are for their
	// loops, which block them later (a thread that did not would be ended
	// by one). It starts with every signal blocked.
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	// Detached: at the end it may be stuck in a write to a console that
	// never reads again; the queue it uses is its own share.
	std::thread(writerLoop, m_queue).detach();
	pthread_sigmask(SIG_SETMASK, &old, NULL);
	m_old = m_out.rdbuf(this);
}

ConsoleLines::~ConsoleLines()
{
	m_out.flush();
	m_out.rdbuf(m_old);
	std::unique_lock<std::mutex> lock(m_queue->mutex);
	m_queue->finishing = true;
	m_queue->progress = std::chrono::steady_clock::now();
	m_queue->changed.notify_all();
	// Waits while the console takes what is left; gives up once it has
	// taken nothing for a while.
	while (!m_queue->done) {
		std::chrono::steady_clock::time_point give_up = m_queue->progress
				+ std::chrono::duration_cast<std::chrono::steady_clock::duration>(
						std::chrono::duration<double>(CONSOLE_FINISH_WAIT_S));
		if (std::chrono::steady_clock::now() >= give_up)
			break;
		m_queue->changed.wait_until(lock, give_up);
	}
}

void ConsoleLines::emitLine(const std::string &line)
{
	std::lock_guard<std::mutex> lock(m_queue->mutex);
	if (m_queue->waiting.size() + line.size() > CONSOLE_QUEUE_MAX_BYTES) {
		m_queue->dropped++;
		return;
	}
	m_queue->waiting += line;
	m_queue->changed.notify_all();
}
