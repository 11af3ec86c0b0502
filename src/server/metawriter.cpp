/*
 * Passes metadata records from callers to one writing thread through a single pending slot. post
 * fills the slot and wakes loop, which empties it, writes with m_mutex released, then signals
 * flush through m_done. The destructor only asks loop to stop and joins it, so a record still in
 * the slot is written first.
 */
#include "metawriter.h"
#include <exception>

MetadataWriter::MetadataWriter(WorldStore &store, const std::string &written,
		std::ostream &dout) :
	m_store(store), m_dout(dout), m_latest(written)
{
	m_thread = std::thread([this]() { loop(); });
}

MetadataWriter::~MetadataWriter()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_stopping = true;
	}
	m_wake.notify_one();
	m_thread.join();
}

void MetadataWriter::post(const std::string &bytes)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_has_pending) {
			m_pending = bytes;
			return; // the thread is already woken for it
		}
		if (m_latest_known && bytes == m_latest)
			return;
		m_pending = bytes;
		m_has_pending = true;
	}
	m_wake.notify_one();
}

bool MetadataWriter::flush(std::string &error)
{
	std::unique_lock<std::mutex> lock(m_mutex);
	m_done.wait(lock, [this]() { return !m_has_pending && !m_writing; });
	error = m_error;
	return m_error.empty();
}

void MetadataWriter::loop()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	for (;;) {
		m_wake.wait(lock, [this]() { return m_has_pending || m_stopping; });
		// Pending is tested before stopping, so a stop request never discards a record.
		if (!m_has_pending)
			return; // stopping with nothing left
		std::string bytes;
		bytes.swap(m_pending);
		m_has_pending = false;
		m_writing = true;
		// Set before the write begins, so that the same bytes posted meanwhile are dropped as a
		// repeat.
		m_latest = bytes;
		m_latest_known = true;
		lock.unlock();
		std::string error;
		try {
			m_store.writeMetadata(bytes);
		} catch (std::exception &e) {
			error = e.what();
		}
		if (!error.empty())
			m_dout << "ServerMap: Failed to write the world metadata: " << error << std::endl;
		lock.lock();
		m_writing = false;
		m_error = error;
		if (!error.empty() && m_latest == bytes)
			m_latest_known = false;
		m_done.notify_all();
	}
}
