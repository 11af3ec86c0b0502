#include "jthread.h"
#include <atomic>
#include <chrono>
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
