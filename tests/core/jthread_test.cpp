#include "jthread.h"
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace
{

// Loops on a run flag under its own mutex, as the system's threads do.
class LoopThread : public JThread
{
public:
	LoopThread()
	{
		m_mutex.Init();
		run = true;
	}
	void *Thread() override
	{
		ThreadStarted();
		for (;;) {
			{
				JMutexAutoLock lock(m_mutex);
				if (!run)
					break;
			}
			passes++;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return NULL;
	}
	void stop()
	{
		JMutexAutoLock lock(m_mutex);
		run = false;
	}
	std::atomic<int> passes{0};

private:
	JMutex m_mutex; // guards run
	bool run;
};

TEST(JThread, LoopStopsWhenFlagIsCleared)
{
	LoopThread t;
	EXPECT_FALSE(t.IsRunning());
	ASSERT_EQ(t.Start(), 0);
	EXPECT_TRUE(t.IsRunning());
	EXPECT_EQ(t.Start(), ERR_JTHREAD_ALREADYRUNNING);
	while (t.passes < 3)
		std::this_thread::yield();
	t.stop();
	while (t.IsRunning())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_FALSE(t.IsRunning());
}

class ReturnsAtOnce : public JThread
{
public:
	void *Thread() override
	{
		ThreadStarted();
		return NULL;
	}
};

TEST(JThread, IsRunningTurnsFalseAfterThreadReturnsAndCanRestart)
{
	ReturnsAtOnce t;
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(t.Start(), 0);
		while (t.IsRunning())
			std::this_thread::yield();
	}
}

// Sleeps between passes as the system's idle threads do.
class SleepyThread : public RunFlagThread
{
public:
	explicit SleepyThread(unsigned int sleep_ms) : m_sleep_ms(sleep_ms) {}
	void *Thread() override
	{
		ThreadStarted();
		while (getRun()) {
			passes++;
			sleepUnlessStopped(m_sleep_ms);
		}
		return NULL;
	}
	std::atomic<int> passes{0};

private:
	unsigned int m_sleep_ms;
};

// A stop wakes the thread out of its sleep: stop() returns long before the
// sleep would have ended (the bound is far below the sleep, far above any
// wake-up), and a thread that is not running stops at once.
TEST(RunFlagThread, StopWakesTheSleepAndWaitsForTheEnd)
{
	const unsigned int sleep_ms = 120000;
	SleepyThread t(sleep_ms);
	t.stop(); // never started
	t.setRun(true);
	ASSERT_EQ(t.Start(), 0);
	while (t.passes < 1)
		std::this_thread::yield();

	std::promise<void> stopped;
	std::thread stopper([&] {
		t.stop();
		stopped.set_value();
	});
	bool in_time = stopped.get_future().wait_for(std::chrono::seconds(20))
			== std::future_status::ready;
	EXPECT_TRUE(in_time) << "stop() did not wake a sleeping thread";
	stopper.join();
	EXPECT_FALSE(t.IsRunning());
	EXPECT_EQ(t.passes, 1);

	// A short sleep between passes still loops until the stop.
	SleepyThread fast(1);
	ASSERT_EQ(fast.Start(), 0);
	while (fast.passes < 3)
		std::this_thread::yield();
	fast.stop();
	EXPECT_FALSE(fast.IsRunning());
}

TEST(JMutex, HeldMutexBlocksAnotherThread)
{
	JMutex m;
	EXPECT_FALSE(m.IsInitialized());
	EXPECT_EQ(m.Lock(), ERR_JMUTEX_NOTINIT);
	m.Init();
	EXPECT_TRUE(m.IsInitialized());

	std::atomic<bool> acquired{false};
	m.Lock();
	std::thread other([&] {
		JMutexAutoLock lock(m);
		acquired = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(acquired);
	m.Unlock();
	other.join();
	EXPECT_TRUE(acquired);
}

} // namespace
