/*
 * Positions pass from m_queue through make to m_finished, and m_known holds each from queue()
 * until its result is stored, which keeps duplicates out. Pool threads in run and a caller of
 * makeQueued share makeFront, which drops m_mutex while the block is made. Results wait until
 * takeFinished collects them. stop leaves m_queue untouched, so a later start resumes with it.
 */
#include "blockmaker.h"
#include "exceptions.h"
#include "servermap.h"
#include <ctime>
#include <pthread.h>

// Threads beyond this make nothing faster: sectors are made one at a time.
static const unsigned BLOCKMAKER_THREADS_MAX = 4;

double threadCpuSeconds(pthread_t thread)
{
	clockid_t clock;
	timespec ts;
	if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0)
		return 0;
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

BlockMaker::BlockMaker(ServerMap &map) : m_map(map), m_stopping(false), m_ended_cpu_s(0)
{
}

BlockMaker::~BlockMaker()
{
	stop();
}

unsigned BlockMaker::threadsForCores(unsigned cores)
{
	// Also covers hardware_concurrency() returning 0 when the core count is unknown.
	if (cores <= 2)
		return 1;
	unsigned n = cores - 1;
	// 4 cores give 3 threads; 16 give 15, cut to 4.
	return n < BLOCKMAKER_THREADS_MAX ? n : BLOCKMAKER_THREADS_MAX;
}

void BlockMaker::start()
{
	if (!m_threads.empty())
		return;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_stopping = false;
	}
	unsigned n = threadsForCores(std::thread::hardware_concurrency());
	for (unsigned i = 0; i < n; i++)
		m_threads.emplace_back(&BlockMaker::run, this);
}

void BlockMaker::stop()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Set under the mutex, so a thread about to wait cannot miss both the flag and the
		// wake-up.
		m_stopping = true;
	}
	m_wake.notify_all();
	for (std::thread &t : m_threads)
		t.join();
	// start() takes an empty vector to mean that no threads run.
	m_threads.clear();
}

unsigned BlockMaker::threadCount()
{
	return m_threads.size();
}

bool BlockMaker::queue(v3s16 p)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_known.insert(p).second)
			return false;
		m_queue.push_back(p);
	}
	m_wake.notify_one();
	return true;
}

void BlockMaker::takeFinished(std::vector<Result> &out)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	out.insert(out.end(), m_finished.begin(), m_finished.end());
	m_finished.clear();
}

size_t BlockMaker::outstanding()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_known.size() + m_finished.size();
}

double BlockMaker::cpuSeconds()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	double s = m_ended_cpu_s;
	// A thread takes its handle out under the mutex before it ends.
	for (pthread_t h : m_handles)
		s += threadCpuSeconds(h);
	return s;
}

BlockMaker::Result BlockMaker::make(v3s16 p)
{
	if (m_source != NULL)
		return m_source->make(p, m_generating);
	Result r;
	r.p = p;
	r.ok = false;
	r.generated = false;
	r.refused = false;
	try {
		try {
			m_map.getBlock(r.p, false);
		} catch (InvalidPositionException &e) {
			// Neither in memory nor stored.
			if (!m_generating) {
				r.refused = true;
				return r;
			}
			// A throw from here reaches the outer catch, since the inner try has already been
			// left.
			m_map.getBlock(r.p, true);
			r.generated = true;
		}
		r.ok = true;
	} catch (std::exception &e) {
		// An unreadable block file, a full disk while loading: reported
		// to the network thread, which prints it.
		r.error = e.what();
	}
	return r;
}

void BlockMaker::makeFront(std::unique_lock<std::mutex> &lock)
{
	v3s16 p = m_queue.front();
	m_queue.pop_front();
	lock.unlock();
	Result r = make(p);
	lock.lock();
	// Erased by the result's own p, so a Source must return the position it was given, or that one
	// could never be queued again. Both changes share one lock, so outstanding() never misses the
	// block.
	m_known.erase(r.p);
	m_finished.push_back(r);
}

void BlockMaker::makeQueued()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	while (!m_queue.empty()) {
		makeFront(lock);
	}
}

void BlockMaker::run()
{
	// Named for profilers and debuggers.
	pthread_setname_np(pthread_self(), "gm-blockmaker");
	std::unique_lock<std::mutex> lock(m_mutex);
	m_handles.push_back(pthread_self());
	for (;;) {
		m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
		// Tested before the queue is used, so a stop wins over waiting work.
		if (m_stopping)
			break;
		makeFront(lock);
	}
	for (size_t i = 0; i < m_handles.size(); i++)
		if (pthread_equal(m_handles[i], pthread_self())) {
			m_handles.erase(m_handles.begin() + i);
			break;
		}
	// Still under the lock that removed the handle, so cpuSeconds() counts this thread exactly
	// once.
	m_ended_cpu_s += threadCpuSeconds(pthread_self());
}
