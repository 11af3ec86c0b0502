// How much the cluster's message bus carries between two members of one
// real PostgreSQL database (LISTEN/NOTIFY, bodies over a notification's
// size through cluster_payloads): messages and bytes per second from one
// member to another, by message size. The database is this process's own
// test server (a local socket), or GM_CLUSTER_DB's (a libpq string:
// bench/cluster_bus.sh runs this with the database in another network
// namespace, over TCP).

#include "cluster.h"
#include "server/pgtestserver.h"
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{

// Messages posted at once per iteration: the sender batches what waits.
const int BATCH = 1000;

struct Pair
{
	std::unique_ptr<Cluster> sender, receiver;
	std::mutex mutex; // guards nothing but the wake-ups' order; leaf
	std::condition_variable woken;

	static Pair *get()
	{
		static Pair *pair = make();
		return pair;
	}

private:
	static Pair *make()
	{
		std::string conninfo;
		if (const char *db = getenv("GM_CLUSTER_DB")) {
			conninfo = db;
		} else {
			PgTestServer &pg = PgTestServer::get();
			if (!pg.running())
				return nullptr;
			conninfo = pg.newDatabase();
		}
		Pair *p = new Pair;
		Cluster::Options o;
		o.conninfo = conninfo;
		o.address = "127.0.0.1";
		o.port = 30000;
		o.name = "sender";
		p->sender.reset(new Cluster(o));
		o.name = "receiver";
		o.port = 30001;
		p->receiver.reset(new Cluster(o));
		p->receiver->setWake([p] {
			std::lock_guard<std::mutex> lock(p->mutex);
			p->woken.notify_all();
		});
		return p;
	}
};

void BM_ClusterBus(benchmark::State &state)
{
	Pair *pair = Pair::get();
	if (pair == nullptr) {
		state.SkipWithError("no PostgreSQL server");
		return;
	}
	const size_t size = state.range(0);
	const std::string body(size, 'b');
	std::vector<ClusterMessage> got;
	for (auto _ : state) {
		for (int i = 0; i < BATCH; i++)
			pair->sender->post(CLUSTER_POSITIONS, "receiver", body);
		size_t n = 0;
		auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
		while (n < (size_t)BATCH) {
			got.clear();
			pair->receiver->takeReceived(got);
			n += got.size();
			if (n >= (size_t)BATCH)
				break;
			if (std::chrono::steady_clock::now() > guard) {
				state.SkipWithError("messages did not arrive");
				return;
			}
			std::unique_lock<std::mutex> lock(pair->mutex);
			pair->woken.wait_for(lock, std::chrono::milliseconds(1));
		}
	}
	state.SetItemsProcessed(state.iterations() * BATCH);
	state.SetBytesProcessed(state.iterations() * BATCH * size);
}
// Up to a notification's size (several per notification, then one each),
// and beyond it (one payload row each).
BENCHMARK(BM_ClusterBus)
		->Arg(16)
		->Arg(200)
		->Arg(1000)
		->Arg(5000)
		->Arg(20000)
		->Arg(100000)
		->Unit(benchmark::kMillisecond)
		->UseRealTime();

} // namespace

BENCHMARK_MAIN();
