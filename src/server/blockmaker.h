#ifndef BLOCKMAKER_HEADER
#define BLOCKMAKER_HEADER

// The server's worker pool for blocks that are not in memory: each queued
// position is loaded from disk or generated through the server map on one
// of a few threads, and reported back once it is in memory (or could not
// be made). The network thread keeps answering blocks that are loaded
// meanwhile, and sends the made ones itself, so that every answer is
// serialized under its environment mutex like every node edit.
//
// Locking: m_mutex guards the queues and the counts; it is taken alone
// (never held while a block is made), so it may be taken under any other.

#include "common_irrlicht.h"
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

class ServerMap;

// The CPU time in seconds a running thread has used so far; 0 if unknown.
double threadCpuSeconds(pthread_t thread);

class BlockMaker
{
public:
	// One finished position: ok, or the reason it could not be made.
	struct Result
	{
		v3s16 p;
		bool ok;
		bool generated; // made new, not found in memory or the store
		bool refused;   // found nowhere, and generating is off (not ok)
		// Not made: its sector is held here as another server's cache and is
		// this server's now; the network thread drops it and queues p again,
		// so that it is read fresh (not ok).
		bool reread = false;
		// Not made yet: asked of the server that owns its sector; the
		// network thread queues it again when the answer came or the wait
		// for it ran out (not ok).
		bool waiting = false;
		std::string error;
	};

	// Where blocks come from when the world is shared with other servers
	// (clusterblocks.h): set before start(); without one the map alone
	// loads and generates. make runs on the pool's threads, no lock held.
	class Source
	{
	public:
		virtual ~Source() {}
		virtual Result make(v3s16 p, bool generating) = 0;
	};
	void setSource(Source *source) { m_source = source; }

	// The map must outlive the pool. No thread runs before start().
	BlockMaker(ServerMap &map);
	// Stops the threads.
	~BlockMaker();
	BlockMaker(const BlockMaker &) = delete;
	BlockMaker &operator=(const BlockMaker &) = delete;

	// Pool size for a machine of this many cores: one core stays for the
	// network thread; a few threads are enough, since sector generation and
	// loading take the map's generation lock one at a time.
	static unsigned threadsForCores(unsigned cores);

	// Starts threadsForCores(hardware cores) threads if none run.
	void start();
	// Waits for the block being made on each thread, then ends them; what
	// is queued stays queued for the next start().
	void stop();
	unsigned threadCount();

	// Makes every queued block on the calling thread, for a server with no
	// pool (one driven by hand); the results are finished as the pool's.
	void makeQueued();

	// Whether blocks found nowhere are generated (default); off, they are
	// reported refused (the world's disk budget is reached).
	void setGenerating(bool on) { m_generating = on; }

	// Queues p unless it is queued or being made already; true if queued now.
	bool queue(v3s16 p);
	// Appends the finished positions (in the order they finished) to out.
	void takeFinished(std::vector<Result> &out);
	// Queued, being made, or finished and not taken yet.
	size_t outstanding();
	// CPU time in seconds used so far by the pool's threads, ended ones
	// included.
	double cpuSeconds();

private:
	void run();
	// Loads or generates one block; no lock held.
	Result make(v3s16 p);
	// Makes the first queued block without m_mutex (lock holds it on entry
	// and on return) and puts the result among the finished.
	void makeFront(std::unique_lock<std::mutex> &lock);

	ServerMap &m_map;
	// Guards the queue, the results, m_stopping and the CPU figures below;
	// a leaf, never held while a block is made.
	std::mutex m_mutex;
	std::condition_variable m_wake; // work queued or stop asked
	std::deque<v3s16> m_queue;
	std::set<v3s16> m_known;        // queued or being made
	std::vector<Result> m_finished;
	bool m_stopping;
	std::atomic<bool> m_generating{true};
	Source *m_source = NULL; // not owned; set before the threads start
	double m_ended_cpu_s; // of threads that have ended
	std::vector<std::thread> m_threads; // touched by start/stop only
	std::vector<pthread_t> m_handles;   // the running ones, for their CPU clocks
};

#endif
