#include "commandqueue.h"
#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

CommandQueue::CommandQueue()
{
	m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (m_fd < 0)
		throw std::system_error(errno, std::generic_category(), "eventfd");
}

CommandQueue::~CommandQueue()
{
	close(m_fd);
}

void CommandQueue::wake()
{
	uint64_t one = 1;
	// Fails only when the counter is full, and then it is readable anyway.
	ssize_t n = write(m_fd, &one, sizeof(one));
	(void)n;
	// After the write: an owner that sees the flag finds the eventfd
	// readable, and reads it.
	m_signalled.store(true, std::memory_order_release);
}

void CommandQueue::runTask(Task &task)
{
	try {
		task.fn();
		task.done.set_value();
	} catch (...) {
		task.done.set_exception(std::current_exception());
	}
}

void CommandQueue::call(std::function<void()> fn)
{
	for (;;) {
		std::future<void> done;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_owned) {
				m_tasks.push_back(Task{std::move(fn), std::promise<void>()});
				done = m_tasks.back().done.get_future();
			}
		}
		if (done.valid()) {
			wake();
			// Holds nothing while it waits.
			done.get();
			return;
		}
		std::lock_guard<std::mutex> inline_lock(m_inline_mutex);
		bool owned;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			owned = m_owned;
		}
		// An owner may have started meanwhile: then it runs there.
		if (!owned) {
			fn();
			return;
		}
	}
}

void CommandQueue::drain()
{
	// The eventfd is read only after a post or a wake: most passes of a
	// busy owner had none, and saved a system call each. (A post whose flag
	// is not set yet leaves the eventfd readable, so the next wait ends at
	// once and the next pass reads it.) The queue is looked at either way.
	if (m_signalled.exchange(false, std::memory_order_acq_rel)) {
		uint64_t count;
		ssize_t n = read(m_fd, &count, sizeof(count));
		(void)n; // EAGAIN: an earlier read took its count
	}
	for (;;) {
		Task task;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_tasks.empty())
				return;
			task = std::move(m_tasks.front());
			m_tasks.pop_front();
		}
		runTask(task);
	}
}

void CommandQueue::setOwned(bool owned)
{
	std::lock_guard<std::mutex> inline_lock(m_inline_mutex);
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_owned = owned;
	}
	// Posted after the owner's last pass: run here, so nobody waits for ever.
	if (!owned)
		drain();
}
