#ifndef METAWRITER_HEADER
#define METAWRITER_HEADER

// Writes a world's metadata record to its store on a thread of its own, so
// that a change that must not wait for the next save (a new account, a
// ban) costs its caller no disk or database wait, even while a save holds
// the store. The newest record posted wins: one not yet begun is replaced
// by the next; a record equal to the last one written is not written again.
//
// Lock: m_mutex guards the state below it; taken alone, never held while
// the store writes.

#include "worldstore.h"
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

class MetadataWriter
{
public:
	// written: the bytes the store holds now (not written again); the
	// store outlives the writer. Failures go to dout as lines.
	MetadataWriter(WorldStore &store, const std::string &written, std::ostream &dout);
	// Writes what is still pending, then stops.
	~MetadataWriter();

	// Queues bytes to be written; returns at once.
	void post(const std::string &bytes);
	// Waits until everything posted has been tried; false with the reason
	// when the newest record is not on the store (it is tried again at the
	// next post of the same bytes).
	bool flush(std::string &error);

private:
	void loop();

	WorldStore &m_store;
	std::ostream &m_dout;
	// Guards what follows; a leaf, never held while the store writes.
	std::mutex m_mutex;
	std::condition_variable m_wake; // the thread: something pending or stopping
	std::condition_variable m_done; // flush: a write ended
	std::string m_pending;
	bool m_has_pending = false;
	bool m_writing = false;
	// The newest bytes posted that are written or being written; cleared
	// when a write fails, so that the same bytes go again.
	std::string m_latest;
	bool m_latest_known = true;
	std::string m_error; // of the last write; empty after a success
	bool m_stopping = false;
	std::thread m_thread;
};

#endif
