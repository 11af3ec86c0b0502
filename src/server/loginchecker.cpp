/*
 * Checks and creates password verifiers away from the caller, and limits how often logins may
 * fail. A job passed to queue is taken by a thread in run, or by whoever calls runQueued; check
 * turns it into a Result that waits until takeFinished collects it. The queue, the results and the
 * counters share m_mutex, which is released while a password is hashed. LoginLimiter stands apart,
 * takes no lock, and keeps an allowance per account and per address that failures use up and time
 * refills.
 */
#include "loginchecker.h"
#include "accounts.h"
#include "blockmaker.h"
#include <sodium.h>

// A verifier no password matches: made once, of a random password.
static const std::string &refusingVerifier()
{
	// A function-local static: threads that arrive together wait for one initialisation.
	static const std::string verifier = [] {
		if (sodium_init() < 0)
			return std::string();
		unsigned char random[32];
		randombytes_buf(random, sizeof(random));
		std::string password((const char *)random, sizeof(random));
		std::string v = makeVerifier(password);
		sodium_memzero(&password[0], password.size());
		return v;
	}();
	return verifier;
}

LoginChecker::~LoginChecker()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_stopping = true;
		for (Job &j : m_queue)
			sodium_memzero(&j.password[0], j.password.size());
		m_queue.clear();
	}
	// Notified and joined without the lock, since a thread in the middle of a job needs it to
	// store its result before it sees m_stopping.
	m_wake.notify_all();
	for (std::thread &t : m_threads)
		t.join();
}

bool LoginChecker::queue(Job job)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_queue.size() >= LOGIN_QUEUE_MAX)
			return false;
		m_queue.push_back(std::move(job));
		// Starts a thread only when jobs outnumber threads: with one thread busy, a new job gives
		// 1 < 1 + 1 and starts a second; with that thread idle, 1 < 1 + 0 is false and it takes
		// the job.
		if (m_threaded && m_threads.size() < LOGIN_CHECK_THREADS && m_threads.size() < m_queue.size() + m_running)
			m_threads.emplace_back([this] { run(); });
	}
	m_wake.notify_one();
	return true;
}

LoginChecker::Result LoginChecker::check(Job &job)
{
	Result r{job.token, false, std::string()};
	if (sodium_init() < 0) {
		// No randomness: nothing can be checked, every login fails.
	} else if (job.kind == VERIFY) {
		r.ok = verifierMatches(job.verifier, job.password);
	} else if (job.kind == CREATE) {
		r.verifier = makeVerifier(job.password);
		r.ok = !r.verifier.empty();
	} else {
		// Any other kind costs the work of a real verification, but the outcome is dropped and ok
		// stays false.
		verifierMatches(refusingVerifier(), job.password);
	}
	sodium_memzero(&job.password[0], job.password.size());
	return r;
}

void LoginChecker::run()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	for (;;) {
		m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
		if (m_stopping)
			return;
		Job job = std::move(m_queue.front());
		m_queue.pop_front();
		// Counted before the lock is released, so outstanding never misses a job between queue and
		// result.
		m_running++;
		lock.unlock();
		double before = threadCpuSeconds(pthread_self());
		Result r = check(job);
		double used = threadCpuSeconds(pthread_self()) - before;
		lock.lock();
		m_running--;
		m_cpu_s += used;
		m_finished.push_back(std::move(r));
	}
}

void LoginChecker::runQueued()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	while (!m_queue.empty()) {
		Job job = std::move(m_queue.front());
		m_queue.pop_front();
		m_running++;
		lock.unlock();
		Result r = check(job);
		lock.lock();
		m_running--;
		m_finished.push_back(std::move(r));
	}
}

void LoginChecker::takeFinished(std::vector<Result> &out)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (Result &r : m_finished)
		out.push_back(std::move(r));
	m_finished.clear();
}

size_t LoginChecker::outstanding()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_queue.size() + m_running + m_finished.size();
}

double LoginChecker::cpuSeconds()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_cpu_s;
}

template <class Key>
float LoginLimiter::refilled(std::map<Key, Allowance> &table, const Key &key, float full,
		float refill_s, double now_s)
{
	typename std::map<Key, Allowance>::iterator i = table.find(key);
	if (i == table.end())
		return full;
	// With full 5 and refill_s 10, an entry left at 2 reads as 4 after 20 seconds, and as 5 from
	// 30 seconds on.
	float left = i->second.left + (float)(now_s - i->second.at_s) / refill_s;
	return left < full ? left : full;
}

template <class Key>
void LoginLimiter::take(std::map<Key, Allowance> &table, const Key &key, float full,
		float refill_s, double now_s)
{
	float left = refilled(table, key, full, refill_s, now_s) - 1.0f;
	// Held at 0, so however many failures came before, one attempt is back after refill_s seconds.
	table[key] = Allowance{left < 0 ? 0 : left, now_s};
	if (table.size() <= ENTRIES_MAX)
		return;
	// The ones that have refilled tell nothing more.
	for (typename std::map<Key, Allowance>::iterator i = table.begin(); i != table.end();) {
		// Dropping these changes no answer, as a missing key also reads as full.
		if (refilled(table, i->first, full, refill_s, now_s) >= full)
			i = table.erase(i);
		else
			i++;
	}
	// Still too many: the table forgets the oldest half rather than grow.
	while (table.size() > ENTRIES_MAX) {
		typename std::map<Key, Allowance>::iterator oldest = table.begin();
		for (typename std::map<Key, Allowance>::iterator i = table.begin(); i != table.end(); i++)
			if (i->second.at_s < oldest->second.at_s)
				oldest = i;
		table.erase(oldest);
	}
}

bool LoginLimiter::allowed(const std::string &account, u32 address, double now_s)
{
	// Asking uses nothing up; both allowances must hold at least one whole attempt.
	return refilled(m_accounts, account, ACCOUNT_FAILURES, ACCOUNT_REFILL_S, now_s) >= 1.0f
			&& refilled(m_addresses, address, ADDRESS_FAILURES, ADDRESS_REFILL_S, now_s) >= 1.0f;
}

void LoginLimiter::failed(const std::string &account, u32 address, double now_s)
{
	take(m_accounts, account, ACCOUNT_FAILURES, ACCOUNT_REFILL_S, now_s);
	take(m_addresses, address, ADDRESS_FAILURES, ADDRESS_REFILL_S, now_s);
}
