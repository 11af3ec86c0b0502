// The command queue between the server's network thread and the others:
// with an owner, commands run on it, in order, and the caller waits for
// them; without one they run at once on the caller, one at a time.

#include "commandqueue.h"
#include <gtest/gtest.h>
#include <atomic>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

// An owner thread as the server's: drains at the top of each pass, then
// waits on the queue's descriptor (the socket left out).
class Owner
{
public:
	explicit Owner(CommandQueue &q) : m_q(q)
	{
		m_q.setOwned(true);
		m_thread = std::thread([this]() {
			m_id = std::this_thread::get_id();
			while (!m_stop) {
				m_q.drain();
				struct pollfd p = {m_q.wakeFd(), POLLIN, 0};
				// Long: only a post (or the stop's wake) ends it early.
				poll(&p, 1, 10000);
			}
		});
	}
	~Owner() { stop(); }
	void stop()
	{
		if (!m_thread.joinable())
			return;
		m_stop = true;
		m_q.wake();
		m_thread.join();
		m_q.setOwned(false);
	}
	std::thread::id id() const { return m_id; }

private:
	CommandQueue &m_q;
	std::atomic<bool> m_stop{false};
	std::atomic<std::thread::id> m_id{};
	std::thread m_thread;
};

TEST(CommandQueue, CommandsOfManyThreadsRunOnTheOwnerInTheirOrder)
{
	CommandQueue q;
	Owner owner(q);
	const int THREADS = 6, CALLS = 500;
	std::vector<int> last(THREADS, -1); // the owner's alone
	std::atomic<int> wrong_thread{0}, out_of_order{0};
	std::vector<std::thread> callers;
	for (int t = 0; t < THREADS; t++)
		callers.emplace_back([&, t]() {
			for (int i = 0; i < CALLS; i++) {
				bool ran = false;
				// Each call returns once it ran: the owner's long wait
				// ended at the post.
				q.call([&, t, i]() {
					if (std::this_thread::get_id() != owner.id())
						wrong_thread++;
					if (last[t] != i - 1)
						out_of_order++;
					last[t] = i;
					ran = true;
				});
				ASSERT_TRUE(ran);
			}
		});
	for (std::thread &c : callers)
		c.join();
	EXPECT_EQ(wrong_thread.load(), 0);
	EXPECT_EQ(out_of_order.load(), 0);
	for (int t = 0; t < THREADS; t++)
		EXPECT_EQ(last[t], CALLS - 1);
}

TEST(CommandQueue, WithoutAnOwnerCommandsRunOnTheCallerOneAtATime)
{
	CommandQueue q;
	std::atomic<int> inside{0}, most{0}, ran{0};
	std::vector<std::thread> callers;
	for (int t = 0; t < 4; t++)
		callers.emplace_back([&]() {
			for (int i = 0; i < 200; i++)
				q.call([&]() {
					int n = ++inside;
					if (n > most)
						most = n;
					std::this_thread::yield();
					--inside;
					ran++;
				});
		});
	for (std::thread &c : callers)
		c.join();
	EXPECT_EQ(ran.load(), 800);
	EXPECT_EQ(most.load(), 1);
}

TEST(CommandQueue, WhatACommandThrowsReachesItsCallerOnly)
{
	struct Case
	{
		const char *what;
		bool owned;
	} cases[] = {{"with an owner", true}, {"without one", false}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		CommandQueue q;
		std::unique_ptr<Owner> owner;
		if (c.owned)
			owner.reset(new Owner(q));
		EXPECT_THROW(q.call([]() { throw std::runtime_error("refused"); }), std::runtime_error);
		// The owner goes on with the next.
		int value = 0;
		q.call([&]() { value = 7; });
		EXPECT_EQ(value, 7);
	}
}

// A command posted while the owner stops is not left waiting for ever: it
// runs when the owner hands the queue back, or on its caller after that.
TEST(CommandQueue, PostsAroundTheOwnersStopAllRun)
{
	for (int round = 0; round < 20; round++) {
		CommandQueue q;
		std::unique_ptr<Owner> owner(new Owner(q));
		std::atomic<int> ran{0};
		std::vector<std::thread> callers;
		for (int t = 0; t < 4; t++)
			callers.emplace_back([&]() {
				for (int i = 0; i < 50; i++)
					q.call([&]() { ran++; });
			});
		owner->stop();
		for (std::thread &c : callers)
			c.join();
		EXPECT_EQ(ran.load(), 200);
	}
}

} // namespace
