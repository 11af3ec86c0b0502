#ifndef LOGINCHECKER_HEADER
#define LOGINCHECKER_HEADER

// Passwords are checked and verifiers made off the network thread: a check
// costs about 0.1 s and 64 MiB (Argon2id, interactive limits), so at most
// LOGIN_CHECK_THREADS run at once, the rest wait in order. The network
// thread queues and takes results; it never waits for one.
//
// Locking: m_mutex guards the queue, the results and the counts; taken
// alone (never while a password is checked), so it may be taken under any
// other lock.

#include "common_irrlicht.h"
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Threads that check passwords at once.
static const unsigned LOGIN_CHECK_THREADS = 2;
// Logins waiting at most; more are refused at once.
static const size_t LOGIN_QUEUE_MAX = 64;

class LoginChecker
{
public:
	enum Kind
	{
		VERIFY, // does password match verifier
		CREATE, // a new verifier for password (a first join registers)
		REFUSE, // costs what VERIFY costs and never matches (a name no join
		        // may register): its answer looks the same as a wrong password's
	};
	struct Job
	{
		u64 token;
		Kind kind;
		std::string verifier;
		std::string password; // wiped once checked
	};
	struct Result
	{
		u64 token;
		bool ok;
		std::string verifier; // CREATE: the new one
	};

	LoginChecker() = default;
	// Waits for the checks under way; drops the queued ones.
	~LoginChecker();
	LoginChecker(const LoginChecker &) = delete;
	LoginChecker &operator=(const LoginChecker &) = delete;

	// Threads start at the first job. False (nothing queued) when
	// LOGIN_QUEUE_MAX wait already.
	bool queue(Job job);
	// For a server with no threads (driven by hand): no thread starts, and
	// runQueued checks every queued job on the calling thread.
	void withoutThreads() { m_threaded = false; }
	void runQueued();
	// Appends the finished results, in the order they finished.
	void takeFinished(std::vector<Result> &out);
	// Queued, being checked, or finished and not taken.
	size_t outstanding();
	// CPU time in seconds the checks took so far.
	double cpuSeconds();

private:
	void run();
	static Result check(Job &job);

	// Guards what follows; a leaf, never held while a password is checked.
	std::mutex m_mutex;
	std::condition_variable m_wake;
	std::deque<Job> m_queue;
	std::vector<Result> m_finished;
	size_t m_running = 0;
	double m_cpu_s = 0;
	bool m_stopping = false;
	bool m_threaded = true;
	std::vector<std::thread> m_threads; // started under m_mutex
};

// Failed logins counted per account and, loosely, per address: each has an
// allowance that refills with time (step time, handed in), so that guessing
// is slow while players behind one address are not locked out by another's
// mistakes. The tables are bounded.
class LoginLimiter
{
public:
	// Whether a login to account (folded) from address may be checked now.
	bool allowed(const std::string &account, u32 address, double now_s);
	void failed(const std::string &account, u32 address, double now_s);

	// Failures an account may have at once, and the seconds for one more.
	static constexpr float ACCOUNT_FAILURES = 5.0f;
	static constexpr float ACCOUNT_REFILL_S = 12.0f;
	// The same for an address (many players may share one).
	static constexpr float ADDRESS_FAILURES = 60.0f;
	static constexpr float ADDRESS_REFILL_S = 1.0f;
	// Entries kept at most per table; full allowances go first.
	static const size_t ENTRIES_MAX = 4096;

private:
	struct Allowance
	{
		float left;
		double at_s;
	};
	template <class Key>
	static float refilled(std::map<Key, Allowance> &table, const Key &key, float full,
			float refill_s, double now_s);
	template <class Key>
	static void take(std::map<Key, Allowance> &table, const Key &key, float full, float refill_s,
			double now_s);
	std::map<std::string, Allowance> m_accounts;
	std::map<u32, Allowance> m_addresses;
};

#endif
