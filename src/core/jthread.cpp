/*
 * Runs a subclass's Thread() on a std::thread, with Start() and WaitForEnd() sleeping on one
 * condition variable that ThreadStarted() and the end of run() signal.
 */
#include "jthread.h"

JThread::JThread() : m_started(false), m_running(false)
{
}

JThread::~JThread()
{
	if (m_thread.joinable())
		m_thread.join();
}

int JThread::Start()
{
	if (m_running)
		return ERR_JTHREAD_ALREADYRUNNING;
	// A previous run has returned; reap it before starting again.
	if (m_thread.joinable())
		m_thread.join();
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_started = false;
	}
	// Set before the thread exists; set afterwards, it could overwrite the false stored by a run()
	// that finished quickly.
	m_running = true;
	try {
		m_thread = std::thread(&JThread::run, this);
	} catch (std::system_error &) {
		m_running = false;
		return ERR_JTHREAD_CANTSTARTTHREAD;
	}
	std::unique_lock<std::mutex> lock(m_mutex);
	m_cond.wait(lock, [this] { return m_started || !m_running; });
	return 0;
}

bool JThread::IsRunning()
{
	return m_running;
}

void JThread::WaitForEnd()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	m_cond.wait(lock, [this] { return !m_running; });
}

void JThread::ThreadStarted()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_started = true;
	m_cond.notify_all();
}

void JThread::run()
{
	Thread();
	// Held so that a waiter cannot miss the notification between testing m_running and going to
	// sleep.
	std::lock_guard<std::mutex> lock(m_mutex);
	m_running = false;
	// Thread() may return without calling ThreadStarted(); Start() must not hang.
	m_cond.notify_all();
}
