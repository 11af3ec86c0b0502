#ifndef CLUSTERSERVERS_HEADER
#define CLUSTERSERVERS_HEADER

// Servers of one cluster in this process, for tests and benchmarks: each a
// real Server on a free UDP port with its own Cluster on one real
// PostgreSQL database, stepped with the time that really passes.

#include "cluster.h"
#include "pgstore.h"
#include "server.h"
#include "server/testclient.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Steps servers every STEP_S of wall time, as the dedicated loop does (step
// time drives saves, time-outs and the edit path's waits).
class ServerStepper
{
public:
	ServerStepper()
	{
		m_thread = std::thread([this]() {
			while (!m_stop) {
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					for (Server *s : m_servers)
						s->step(STEP_S);
				}
				std::this_thread::sleep_for(std::chrono::milliseconds((int)(STEP_S * 1000)));
			}
		});
	}
	~ServerStepper()
	{
		m_stop = true;
		m_thread.join();
	}
	void add(Server *s)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_servers.push_back(s);
	}
	void remove(Server *s)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_servers.erase(std::remove(m_servers.begin(), m_servers.end(), s), m_servers.end());
	}

private:
	static constexpr float STEP_S = 0.02f;
	// Guards m_servers; held while stepping (step takes only the server's
	// own leaf and environment locks), never while sleeping.
	std::mutex m_mutex;
	std::vector<Server *> m_servers;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

struct ClusterMember
{
	std::unique_ptr<Server> server;
	Cluster *cluster = nullptr; // owned by the server
	u16 port = 0;
};

// A cluster server named name on the database conninfo, started on a free
// port (a few tried) and stepped by stepper until stopClusterMember.
inline std::unique_ptr<ClusterMember> startClusterMember(const std::string &conninfo,
		const std::string &name, ServerStepper &stepper)
{
	for (int attempt = 0; attempt < 5; attempt++) {
		u16 port = pickFreeUdpPort();
		std::unique_ptr<ClusterMember> m(new ClusterMember());
		m->server.reset(new Server(std::unique_ptr<WorldStore>(new PgStore(conninfo, true)),
				conninfo));
		Cluster::Options o;
		o.conninfo = conninfo;
		o.name = name;
		o.address = "127.0.0.1";
		o.port = port;
		std::unique_ptr<Cluster> c(new Cluster(o));
		m->cluster = c.get();
		m->server->setCluster(std::move(c));
		try {
			m->server->start(port);
		} catch (SocketException &) {
			continue;
		}
		m->port = port;
		stepper.add(m->server.get());
		return m;
	}
	throw std::runtime_error("no free port");
}

// Stops it as the dedicated server does (the final save), and leaves.
inline void stopClusterMember(std::unique_ptr<ClusterMember> &m, ServerStepper &stepper)
{
	stepper.remove(m->server.get());
	m->server->stop();
	m->server->saveMapFinal();
	m.reset();
}

// Waits until pred holds, at most max_s of wall time.
template <typename Pred> bool waitUntil(Pred pred, double max_s)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::microseconds((long long)(max_s * 1e6));
	while (std::chrono::steady_clock::now() < end) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

#endif
