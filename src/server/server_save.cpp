#include "server.h"
#include "servermap.h"
#include <iostream>
#include <malloc.h>

// Saving: on demand (the console's save, the last save of a run) and every
// SAVE_INTERVAL_S of step time on a thread of its own (startPeriodicSave,
// from the network thread's pass).

void Server::saveMap()
{
	waitForSave();
	// The world is copied under the lock and written without it: the
	// server thread answers meanwhile.
	MapSave job;
	u64 generated;
	{
		JMutexAutoLock envlock(m_env_mutex);
		generated = m_blocks_generated;
		keepClockInMetadata();
		if (serverMap().prepareSave(true, job) == false)
			return;
	}
	u64 id = ++m_saves_started;
	std::string error;
	std::exception_ptr failure = writeAndFinishSave(job, error, generated);
	if (failure)
		std::rethrow_exception(failure);
	m_saves_written = id;
}

std::exception_ptr Server::writeAndFinishSave(MapSave &job, std::string &error, u64 generated)
{
	std::exception_ptr failure;
	try {
		ServerMap::writeSave(job);
	} catch (std::exception &e) {
		failure = std::current_exception();
		error = e.what();
	}
	if (!failure) {
		try {
			u64 measured = job.store->diskBytes();
			std::lock_guard<std::mutex> lock(m_disk_mutex);
			m_disk_measured = measured;
			m_disk_measured_generated = generated;
		} catch (std::exception &e) {
			// The last measure stands, with everything generated since.
			if (m_diagnostics.pass(dout_server, "Server: the world's size on disk is not known"))
				dout_server << "Server: the world's size on disk is not known: " << e.what()
							<< std::endl;
		}
	}
	JMutexAutoLock envlock(m_env_mutex);
	serverMap().finishSave(job, failure == NULL);
	return failure;
}

void Server::startPeriodicSave()
{
	std::thread finished;
	{
		std::lock_guard<std::mutex> lock(m_save_thread_mutex);
		if (m_save_running) {
			// The last one is still being written: this interval's changes
			// go with the next.
			return;
		}
		finished = std::move(m_save_thread);
	}
	// Its write is over (m_save_running is false): this waits only for
	// the thread's end, and under no lock.
	if (finished.joinable())
		finished.join();
	u64 generated;
	{
		JMutexAutoLock envlock(m_env_mutex);
		m_save_job = MapSave();
		generated = m_blocks_generated;
		if (serverMap().prepareSave(true, m_save_job) == false)
			return;
	}
	u64 id = ++m_saves_started;
	std::lock_guard<std::mutex> lock(m_save_thread_mutex);
	m_save_running = true;
	m_save_thread = std::thread([this, generated, id]() {
		std::string error;
		if (writeAndFinishSave(m_save_job, error, generated))
			std::cout << "ERROR: Saving the map failed: " << error
					  << "; everything not saved stays marked for the next save." << std::endl;
		else
			m_saves_written = id;
		// What was written goes now, not when the next save starts (a
		// whole view's blocks serialized are tens of megabytes), and back
		// to the system once the next save may start.
		m_save_job = MapSave();
		m_save_running = false;
		malloc_trim(0);
	});
}

void Server::waitForSave()
{
	// Taken out under the lock and joined without it: the network thread
	// takes the lock when its save timer fires, and must not wait for a
	// whole save (PostgreSQL reconnects included).
	std::thread running;
	{
		std::lock_guard<std::mutex> lock(m_save_thread_mutex);
		running = std::move(m_save_thread);
	}
	if (running.joinable())
		running.join();
}

void Server::saveMapFinal()
{
	waitForSave();
	JMutexAutoLock envlock(m_env_mutex);
	keepClockInMetadata();
	serverMap().saveFinal();
}

