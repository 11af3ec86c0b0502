#ifndef COMMANDQUEUE_HEADER
#define COMMANDQUEUE_HEADER

// Work that other threads hand to the one thread that owns a stateful
// object (the server's network thread owns its connection). While an owner
// runs, posted commands wait in a queue that the owner drains at the top of
// each pass, and a post makes wakeFd() readable so that the owner's wait
// ends at once. While no thread owns, a command runs at once on the thread
// that posts it, one at a time.
//
// Lock order: m_inline_mutex comes before every lock a command takes (it is
// held while a command runs without an owner); m_mutex is a leaf (the queue
// and the owned flag), never held while a command runs or anyone waits.

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

class CommandQueue
{
public:
	CommandQueue(); // throws std::system_error when no eventfd can be made
	~CommandQueue();
	CommandQueue(const CommandQueue &) = delete;
	CommandQueue &operator=(const CommandQueue &) = delete;

	// Runs fn on the owner and returns once it has run, with what it threw
	// thrown again here. Never call it from the owner itself.
	void call(std::function<void()> fn);
	// The owner: runs every posted command in order. What a command throws
	// goes to its caller, never to the owner.
	void drain();
	// Readable while commands wait (or wake() was called since the last
	// drain); for the owner's poll set.
	int wakeFd() const { return m_fd; }
	// Ends the owner's current wait, as a post does.
	void wake();
	// Whether a thread owns from now on. Called by whoever starts and stops
	// the owner, outside it: with true before it runs, with false after it
	// ended; what it left in the queue then runs at once.
	void setOwned(bool owned);

private:
	struct Task
	{
		std::function<void()> fn;
		std::promise<void> done;
	};
	void runTask(Task &task);

	int m_fd; // eventfd
	std::mutex m_inline_mutex; // commands run without an owner: one at a time
	std::mutex m_mutex; // guards m_tasks and m_owned; leaf
	std::deque<Task> m_tasks;
	bool m_owned = false;
	// A post or wake since the owner last read the eventfd; set after the
	// write, taken by drain.
	std::atomic<bool> m_signalled{false};
};

#endif
