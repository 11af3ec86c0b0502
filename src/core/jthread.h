#ifndef JTHREAD_HEADER
#define JTHREAD_HEADER

// A small thread layer with the interface the system's threads are written
// against: JThread (override Thread, call ThreadStarted first thing),
// JMutex and JMutexAutoLock, on the standard library.

#include "debug.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#define ERR_JTHREAD_ALREADYRUNNING -1
#define ERR_JTHREAD_CANTSTARTTHREAD -2
#define ERR_JMUTEX_NOTINIT -3

class JMutex
{
public:
	JMutex() : m_initialized(false) {}
	// 0 on success.
	int Init()
	{
		m_initialized = true;
		return 0;
	}
	bool IsInitialized() const { return m_initialized; }
	int Lock()
	{
		if (!m_initialized)
			return ERR_JMUTEX_NOTINIT;
		m_mutex.lock();
		return 0;
	}
	int Unlock()
	{
		if (!m_initialized)
			return ERR_JMUTEX_NOTINIT;
		m_mutex.unlock();
		return 0;
	}

private:
	std::mutex m_mutex;
	bool m_initialized;
};

class JMutexAutoLock
{
public:
	JMutexAutoLock(JMutex &m) : m_mutex(m) { m_mutex.Lock(); }
	~JMutexAutoLock() { m_mutex.Unlock(); }
	JMutexAutoLock(const JMutexAutoLock &) = delete;
	JMutexAutoLock &operator=(const JMutexAutoLock &) = delete;

private:
	JMutex &m_mutex;
};

class JThread
{
public:
	JThread();
	// The subclass must have ended its Thread() before it is destroyed;
	// this joins a thread that has returned.
	virtual ~JThread();

	// Starts Thread() on a new thread and returns once it has called
	// ThreadStarted(). 0 on success, ERR_JTHREAD_ALREADYRUNNING if running.
	int Start();
	// True from Start() until Thread() has returned.
	bool IsRunning();
	// Returns once Thread() has returned (at once when it is not running).
	void WaitForEnd();
	virtual void *Thread() = 0;

protected:
	// Called by Thread() as its first step; releases Start().
	void ThreadStarted();

private:
	void run();

	std::thread m_thread;
	std::mutex m_mutex; // guards m_started with m_cond
	std::condition_variable m_cond;
	bool m_started;
	std::atomic<bool> m_running;
};

// A thread whose Thread() loops while its run flag is set. The flag starts
// true. Clearing it wakes a thread that waits in sleepUnlessStopped() at
// once, so a stop costs no more than the pass in progress; so does wake(),
// which tells a thread waiting for work that work has come.
class RunFlagThread : public JThread
{
public:
	RunFlagThread() : run(true), woken(false) {}
	bool getRun()
	{
		std::lock_guard<std::mutex> lock(run_mutex);
		return run;
	}
	void setRun(bool a_run)
	{
		{
			std::lock_guard<std::mutex> lock(run_mutex);
			run = a_run;
		}
		run_cond.notify_all();
	}
	// Ends the thread's current sleepUnlessStopped(), or its next one when
	// it is not sleeping. Any thread, any locks held.
	void wake()
	{
		{
			std::lock_guard<std::mutex> lock(run_mutex);
			woken = true;
		}
		run_cond.notify_all();
	}
	// Clears the flag and returns once Thread() has returned (at once when
	// the thread is not running).
	void stop()
	{
		setRun(false);
		WaitForEnd();
	}

protected:
	// Waits up to ms milliseconds, less when the flag is cleared or wake()
	// is called meanwhile (or was since the last sleep). Returns getRun().
	bool sleepUnlessStopped(unsigned int ms)
	{
		std::unique_lock<std::mutex> lock(run_mutex);
		run_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !run || woken; });
		woken = false;
		return run;
	}

private:
	bool run;
	bool woken;
	std::mutex run_mutex; // guards run and woken with run_cond; taken alone
	std::condition_variable run_cond;
};

#endif
