#include "cluster.h"
#include "debug.h"
#include "pgstore.h"
#include "worldstore.h"
#include "pgresult.h"
#include <libpq-fe.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <memory>

// The one notification channel of a database's cluster.
static const char *const CLUSTER_CHANNEL = "gravelmoor_cluster";
// A statement (or a connection attempt) that has not answered in this long
// counts as a broken connection, seconds: the cluster thread must go on
// timing its leases and trying again.
static const double CLUSTER_STATEMENT_TIMEOUT_S = 2.0;
static const char *const CLUSTER_CONNECT_TIMEOUT_S = "2";
static const char *const CLUSTER_TCP_USER_TIMEOUT_MS = "5000";
// A broken membership connection is tried again this often, seconds.
static const double CLUSTER_RECONNECT_S = 0.5;
// Payload rows older than this are deleted, every CLEANUP_S, seconds.
static const int CLUSTER_PAYLOAD_KEEP_S = 60;
static const double CLUSTER_CLEANUP_S = 10.0;
// Messages kept for sending while the database is away; the oldest go
// beyond it.
static const size_t CLUSTER_OUTGOING_MAX = 100000;
// Notifications per statement that sends them.
static const size_t CLUSTER_NOTIFIES_PER_STATEMENT = 16;
// A member's slot is kept this long after its last heartbeat, seconds.
static const int CLUSTER_SLOT_KEEP_S = 60;
// Large bodies written by one statement: at most this many, and no more
// once this many bytes are in it.
static const size_t CLUSTER_PAYLOADS_PER_STATEMENT = 64;
static const size_t CLUSTER_PAYLOAD_BYTES_PER_STATEMENT = 4 << 20;
// ensureOwner waits at most this long for the cluster thread, seconds.
static const double CLUSTER_TAKE_WAIT_S = 8.0;
// Frame layout version (the first byte of a decoded notification).
static const u8 CLUSTER_FRAME_VERSION = 1;
// How a message's body travels in a frame.
static const u8 BODY_INLINE = 0;
static const u8 BODY_IN_TABLE = 1;

static const char *CLUSTER_SCHEMA =
		"CREATE TABLE IF NOT EXISTS cluster_servers (name TEXT PRIMARY KEY, address TEXT NOT NULL,"
		" port INTEGER NOT NULL, slot INTEGER NOT NULL, players INTEGER NOT NULL DEFAULT 0,"
		" sectors INTEGER NOT NULL DEFAULT 0, heartbeat TIMESTAMPTZ NOT NULL,"
		" started TIMESTAMPTZ NOT NULL);"
		"CREATE TABLE IF NOT EXISTS cluster_sectors (x INTEGER NOT NULL, z INTEGER NOT NULL,"
		" owner TEXT NOT NULL, expires TIMESTAMPTZ NOT NULL, PRIMARY KEY (x, z));"
		"CREATE TABLE IF NOT EXISTS cluster_payloads (id BIGSERIAL PRIMARY KEY,"
		" at TIMESTAMPTZ NOT NULL DEFAULT now(), body BYTEA NOT NULL);";

namespace
{

using pgresult::Result;
using pgresult::firstLine;
using pgresult::resultOk;
using pgresult::wrap;

std::string literal(PGconn *conn, const std::string &s)
{
	char *q = PQescapeLiteral(conn, s.data(), s.size());
	std::string out = q != NULL ? q : "''";
	PQfreemem(q);
	return out;
}


// Parameters as text, except those marked binary.
struct Params
{
	std::vector<std::string> values;
	std::vector<int> binary;
	void add(const std::string &v, bool bin = false)
	{
		values.push_back(v);
		binary.push_back(bin ? 1 : 0);
	}
};

// Sends sql (several statements when params is NULL) and collects every
// result, waiting at most CLUSTER_STATEMENT_TIMEOUT_S. false when the
// connection broke or did not answer in time (the caller drops it) or a
// statement failed (why says which).
bool execute(PGconn *conn, const std::string &sql, const Params *params,
		std::vector<Result> &results, std::string &why, int result_format = 0)
{
	results.clear();
	int sent;
	if (params == NULL) {
		sent = PQsendQuery(conn, sql.c_str());
	} else {
		size_t n = params->values.size();
		std::vector<const char *> v(n);
		std::vector<int> lengths(n), formats(n);
		for (size_t i = 0; i < n; i++) {
			v[i] = params->values[i].data();
			lengths[i] = params->values[i].size();
			formats[i] = params->binary[i];
		}
		sent = PQsendQueryParams(conn, sql.c_str(), n, NULL, v.data(), lengths.data(),
				formats.data(), result_format);
	}
	if (!sent) {
		why = firstLine(PQerrorMessage(conn));
		return false;
	}
	auto deadline = std::chrono::steady_clock::now() +
			std::chrono::duration_cast<std::chrono::steady_clock::duration>(
					std::chrono::duration<double>(CLUSTER_STATEMENT_TIMEOUT_S));
	bool failed = false;
	for (;;) {
		while (PQisBusy(conn)) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
					deadline - std::chrono::steady_clock::now())
								.count();
			if (left <= 0) {
				why = "the database did not answer in time";
				return false;
			}
			pollfd pfd = {PQsocket(conn), POLLIN, 0};
			if (pfd.fd < 0) {
				why = "the connection is closed";
				return false;
			}
			poll(&pfd, 1, (int)left);
			if (!PQconsumeInput(conn)) {
				why = firstLine(PQerrorMessage(conn));
				return false;
			}
		}
		PGresult *r = PQgetResult(conn);
		if (r == NULL)
			break;
		if (!resultOk(r) && !failed) {
			failed = true;
			why = firstLine(PQresultErrorMessage(r));
		}
		results.push_back(wrap(r));
	}
	return !failed && PQstatus(conn) == CONNECTION_OK;
}

void putU32(std::string &s, u32 v)
{
	for (int i = 3; i >= 0; i--)
		s.push_back((char)((v >> (8 * i)) & 0xff));
}

void putU64(std::string &s, u64 v)
{
	for (int i = 7; i >= 0; i--)
		s.push_back((char)((v >> (8 * i)) & 0xff));
}

// Reads from a decoded frame; every read past its end fails the frame.
struct Reader
{
	const std::string &s;
	size_t at = 0;
	bool ok = true;
	explicit Reader(const std::string &str) : s(str) {}
	u64 num(int bytes)
	{
		if (!ok || s.size() - at < (size_t)bytes) {
			ok = false;
			return 0;
		}
		u64 v = 0;
		for (int i = 0; i < bytes; i++)
			v = (v << 8) | (u8)s[at++];
		return v;
	}
	std::string bytes(size_t n)
	{
		if (!ok || s.size() - at < n) {
			ok = false;
			return "";
		}
		std::string v = s.substr(at, n);
		at += n;
		return v;
	}
};

std::string toBase64(const std::string &bin)
{
	std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
	sodium_bin2base64(&out[0], out.size(), (const unsigned char *)bin.data(), bin.size(),
			sodium_base64_VARIANT_ORIGINAL);
	out.resize(strlen(out.c_str()));
	return out;
}

bool fromBase64(const std::string &text, std::string &bin)
{
	bin.assign(text.size() / 4 * 3 + 3, '\0');
	size_t len = 0;
	if (sodium_base642bin((unsigned char *)&bin[0], bin.size(), text.data(), text.size(), NULL,
				&len, NULL, sodium_base64_VARIANT_ORIGINAL) != 0)
		return false;
	bin.resize(len);
	return true;
}

// This end's address of conn's socket: the interface the database is
// reached by; 127.0.0.1 for a local socket.
std::string localAddressOf(PGconn *conn)
{
	sockaddr_storage a;
	socklen_t len = sizeof(a);
	char text[INET6_ADDRSTRLEN] = "";
	if (getsockname(PQsocket(conn), (sockaddr *)&a, &len) != 0)
		return "127.0.0.1";
	if (a.ss_family == AF_INET)
		inet_ntop(AF_INET, &((sockaddr_in *)&a)->sin_addr, text, sizeof(text));
	else if (a.ss_family == AF_INET6)
		inet_ntop(AF_INET6, &((sockaddr_in6 *)&a)->sin6_addr, text, sizeof(text));
	return text[0] != '\0' ? text : "127.0.0.1";
}

// The longest decoded frame that fits one notification.
const size_t FRAME_MAX = Cluster::NOTIFY_PAYLOAD_MAX / 4 * 3;

std::chrono::steady_clock::duration seconds(double s)
{
	return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
			std::chrono::duration<double>(s));
}

} // namespace

// The caller's string may be a URI or key=value pairs.
PGconn *Cluster::openConnection(const std::string &conninfo, std::string &why)
{
	// Over TCP a database cut off by the network would hold a blocking
	// statement for many minutes: data unacknowledged for this long, or an
	// idle connection whose probes go unanswered, ends it.
	const char *keys[] = {"dbname", "connect_timeout", "tcp_user_timeout", "keepalives",
			"keepalives_idle", "keepalives_interval", "keepalives_count", NULL};
	const char *values[] = {conninfo.c_str(), CLUSTER_CONNECT_TIMEOUT_S, CLUSTER_TCP_USER_TIMEOUT_MS,
			"1", "2", "1", "3", NULL};
	PGconn *conn = PQconnectdbParams(keys, values, 1);
	if (conn == NULL || PQstatus(conn) != CONNECTION_OK) {
		why = conn != NULL ? firstLine(PQerrorMessage(conn)) : "out of memory";
		PQfinish(conn);
		return NULL;
	}
	// Notices (a table that exists already) are not for the console.
	PQsetNoticeProcessor(conn, [](void *, const char *) {}, NULL);
	return conn;
}

Cluster::Cluster(const Options &o) :
	m_conninfo(o.conninfo), m_name(o.name), m_address(o.address), m_port(o.port)
{
	if (m_name.empty() || m_name.size() > CLUSTER_NAME_MAX)
		throw WorldStoreUnavailable("A cluster server's name has 1 to " +
				std::to_string(CLUSTER_NAME_MAX) + " bytes");
	std::string why;
	m_link = openConnection(m_conninfo, why);
	if (m_link == NULL)
		throw WorldStoreUnavailable("Cannot connect to the database: " + why);
	if (m_address.empty())
		m_address = localAddressOf(m_link);
	std::vector<Result> results;
	std::string schema = "SELECT pg_advisory_xact_lock(" + std::to_string(PG_SCHEMA_LOCK_KEY) +
			");" + CLUSTER_SCHEMA;
	if (!execute(m_link, schema, NULL, results, why)) {
		dropLink();
		throw WorldStoreUnavailable("Cannot prepare the cluster's tables: " + why);
	}
	try {
		joinNow(true);
	} catch (...) {
		dropLink();
		throw;
	}
	if (!execute(m_link, std::string("LISTEN ") + CLUSTER_CHANNEL, NULL, results, why)) {
		dropLink();
		throw WorldStoreUnavailable("Cannot listen to the cluster: " + why);
	}
	m_epoch = 1;
	// Frame numbers start at the wall clock's microseconds, so that a run
	// started again numbers on from where the last one stopped.
	m_frame_seq = std::chrono::duration_cast<std::chrono::microseconds>(
			std::chrono::system_clock::now().time_since_epoch())
						  .count();
	m_last_answer = Clock::now();
	m_next_heartbeat = Clock::now();
	m_next_cleanup = Clock::now();
	m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (m_wake_fd < 0) {
		dropLink();
		throw WorldStoreUnavailable("Cannot make the cluster thread's event");
	}
	m_thread = std::thread([this] { clusterThread(); });
	m_db_thread = std::thread([this] { databaseThread(); });
}

// Takes a slot under the table's lock and writes this server's row; throws
// WorldStoreUnavailable when it cannot.
void Cluster::joinNow(bool first)
{
	std::vector<Result> results;
	std::string why;
	std::string name = literal(m_link, m_name);
	std::string live = "heartbeat > now() - interval '" +
			std::to_string((int)CLUSTER_MEMBER_TIMEOUT_S) + " seconds'";
	std::string same_name = "SELECT started::text FROM cluster_servers WHERE " + live +
			" AND name = " + name + ";";
	if (first) {
		// A run of this name killed a moment ago beats no more: its row is
		// stale within the member time-out. One that still beats after it
		// is another server of this name.
		auto end = Clock::now() + seconds(CLUSTER_MEMBER_TIMEOUT_S + CLUSTER_HEARTBEAT_S);
		while (execute(m_link, same_name, NULL, results, why) && PQntuples(results[0].get()) > 0 &&
				Clock::now() < end)
			std::this_thread::sleep_for(seconds(CLUSTER_HEARTBEAT_S / 2));
	}
	// A slot stays its member's for a while after its heartbeat stopped, so
	// that a member cut off from the database finds it free when it is back
	// (its players' ids come from it); one that left in order frees it.
	std::string keeps = "heartbeat > now() - interval '" + std::to_string(CLUSTER_SLOT_KEEP_S) +
			" seconds'";
	bool ok = execute(m_link,
			"BEGIN; LOCK TABLE cluster_servers IN EXCLUSIVE MODE;"
			" SELECT slot FROM cluster_servers WHERE " + keeps + " AND name <> " + name + "; " +
					same_name,
			NULL, results, why);
	std::set<u32> used;
	if (ok && results.size() == 4) {
		PGresult *r = results[2].get();
		for (int i = 0; i < PQntuples(r); i++)
			used.insert(atoi(PQgetvalue(r, i, 0)));
		PGresult *n = results[3].get();
		if (PQntuples(n) > 0 && (first || m_started != PQgetvalue(n, 0, 0))) {
			execute(m_link, "ROLLBACK", NULL, results, why);
			throw WorldStoreUnavailable(first
							? "A live server named " + m_name +
									" is in the cluster already; give this one another --name"
							: "Another server named " + m_name +
									" has joined the cluster in this one's place");
		}
	}
	u32 slot = CLUSTER_SLOTS;
	// A server joining again keeps its slot when it is still free.
	if (!first && used.count(m_slot) == 0)
		slot = m_slot;
	for (u32 s = 0; s < CLUSTER_SLOTS && slot == CLUSTER_SLOTS; s++)
		if (used.count(s) == 0)
			slot = s;
	if (ok && slot == CLUSTER_SLOTS) {
		execute(m_link, "ROLLBACK", NULL, results, why);
		throw WorldStoreUnavailable("The cluster's " + std::to_string(CLUSTER_SLOTS) +
				" slots are used (by live servers and by those that stopped less than " +
				std::to_string(CLUSTER_SLOT_KEEP_S) + " s ago)");
	}
	// A row of the same name is a former run of this server: replaced, and
	// the sectors it held given up (what it did not save is gone with it).
	// Joining again keeps the start time, so that no member takes this one
	// for a new run, and the leases, which may still be valid here.
	std::string started = first ? "now()" : literal(m_link, m_started) + "::timestamptz";
	ok = ok && execute(m_link,
			"INSERT INTO cluster_servers (name, address, port, slot, players, sectors, heartbeat,"
			" started) VALUES (" + name + ", " + literal(m_link, m_address) + ", " +
					std::to_string(m_port) + ", " + std::to_string(slot) + ", 0, 0, now(), " +
					started + ") ON CONFLICT (name) DO UPDATE SET address = EXCLUDED.address,"
					" port = EXCLUDED.port, slot = EXCLUDED.slot, heartbeat = now(),"
					" started = EXCLUDED.started;" +
					(first ? " DELETE FROM cluster_sectors WHERE owner = " + name + ";"
						   : std::string(" SELECT 1;")) +
					" SELECT started::text FROM cluster_servers WHERE name = " + name + ";"
					" COMMIT;",
			NULL, results, why);
	if (!ok || results.size() != 4 || PQntuples(results[2].get()) != 1) {
		if (PQstatus(m_link) == CONNECTION_OK)
			execute(m_link, "ROLLBACK", NULL, results, why);
		throw WorldStoreUnavailable("Cannot join the cluster: " + why);
	}
	if (!first && slot != m_slot)
		dout_server << "Cluster: slot " << m_slot << " was taken meanwhile; now slot " << slot
					<< std::endl;
	m_started = PQgetvalue(results[2].get(), 0, 0);
	m_slot = slot;
}

Cluster::~Cluster()
{
	{
		std::lock_guard<std::mutex> lock(m_db_mutex);
		m_db_stopping = true;
	}
	m_db_cv.notify_all();
	if (m_db_thread.joinable())
		m_db_thread.join();
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_stopping = true;
	}
	m_answered.notify_all();
	wakeThread();
	if (m_thread.joinable())
		m_thread.join();
	dropLink();
	if (m_wake_fd >= 0)
		close(m_wake_fd);
}

void Cluster::setWake(std::function<void()> fn)
{
	std::lock_guard<std::mutex> lock(m_wake_mutex);
	m_wake = std::move(fn);
}

void Cluster::wakeServer()
{
	std::lock_guard<std::mutex> lock(m_wake_mutex);
	if (m_wake)
		m_wake();
}

void Cluster::wakeThread()
{
	u64 one = 1;
	if (m_wake_fd >= 0)
		(void)!write(m_wake_fd, &one, sizeof(one));
}

void Cluster::post(u8 kind, const std::string &to, std::string body)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_outgoing.size() >= CLUSTER_OUTGOING_MAX)
			m_outgoing.pop_front();
		m_outgoing.push_back(Outgoing{kind, to, std::move(body)});
	}
	wakeThread();
}

void Cluster::takeReceived(std::vector<ClusterMessage> &out)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (auto &m : m_received)
		out.push_back(std::move(m));
	m_received.clear();
}

bool Cluster::databaseReachable() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return Clock::now() - m_last_answer < seconds(CLUSTER_MEMBER_TIMEOUT_S);
}

std::vector<Cluster::Member> Cluster::members() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_members;
}

std::vector<std::string> Cluster::takeDeparted()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<std::string> out;
	out.swap(m_departed);
	return out;
}

void Cluster::setLocalCounts(u32 players)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_players = players;
}

std::string Cluster::ensureOwner(v2s16 p)
{
	std::unique_lock<std::mutex> lock(m_mutex);
	auto it = m_held.find(p);
	if (it != m_held.end() && Clock::now() < it->second.valid_until)
		return m_name;
	if (m_stopping)
		return "";
	u64 id = m_next_take++;
	m_sector_jobs.push_back(SectorJob{SectorJob::TAKE, p, "", id});
	lock.unlock();
	wakeThread();
	lock.lock();
	// The cluster thread answers every take, also when the database is
	// away ("" then); the bound only guards against a thread that hangs.
	bool answered = m_answered.wait_for(lock, seconds(CLUSTER_TAKE_WAIT_S),
			[&] { return m_take_answers.count(id) > 0 || m_stopping; });
	if (!answered || m_take_answers.count(id) == 0) {
		// Its answer, when it comes, is for nobody.
		m_abandoned_takes.insert(id);
		return "";
	}
	std::string owner = m_take_answers[id];
	m_take_answers.erase(id);
	return owner;
}

bool Cluster::holds(v2s16 p) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = m_held.find(p);
	return it != m_held.end() && Clock::now() < it->second.valid_until;
}

std::string Cluster::knownOwner(v2s16 p) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = m_known.find(p);
	return it != m_known.end() ? it->second : "";
}

void Cluster::release(v2s16 p)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_held.erase(p);
		m_known.erase(p);
		m_leaving[p]++;
		m_sector_jobs.push_back(SectorJob{SectorJob::RELEASE, p, "", 0});
	}
	wakeThread();
}

void Cluster::handOver(v2s16 p, const std::string &to)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_held.erase(p) > 0)
			m_lost.push_back(p);
		m_known[p] = to;
		m_leaving[p]++;
		m_sector_jobs.push_back(SectorJob{SectorJob::HAND_OVER, p, to, 0});
	}
	wakeThread();
}

std::vector<v2s16> Cluster::heldSectors() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<v2s16> out;
	auto now = Clock::now();
	for (auto &h : m_held)
		if (now < h.second.valid_until)
			out.push_back(h.first);
	return out;
}

std::vector<v2s16> Cluster::takeLost()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<v2s16> out;
	out.swap(m_lost);
	return out;
}

void Cluster::runOnDatabase(std::function<void(pg_conn *)> fn)
{
	{
		std::lock_guard<std::mutex> lock(m_db_mutex);
		if (m_db_stopping)
			return;
		m_db_jobs.push_back(std::move(fn));
	}
	m_db_cv.notify_one();
}

void Cluster::databaseThread()
{
	pthread_setname_np(pthread_self(), "gm-cluster-db");
	PGconn *conn = NULL;
	for (;;) {
		std::function<void(pg_conn *)> job;
		{
			std::unique_lock<std::mutex> lock(m_db_mutex);
			m_db_cv.wait(lock, [&] { return !m_db_jobs.empty() || m_db_stopping; });
			if (m_db_jobs.empty())
				break;
			job = std::move(m_db_jobs.front());
			m_db_jobs.pop_front();
		}
		bool stopping = false;
		while (conn == NULL || PQstatus(conn) != CONNECTION_OK) {
			std::string why;
			PQfinish(conn);
			conn = openConnection(m_conninfo, why);
			if (conn != NULL)
				break;
			std::unique_lock<std::mutex> lock(m_db_mutex);
			if (m_db_stopping) {
				// Leaving with the database away: what waits cannot run.
				dout_server << "Cluster: " << m_db_jobs.size() + 1
							<< " statements not run at the stop: " << why << std::endl;
				m_db_jobs.clear();
				stopping = true;
				break;
			}
			m_db_cv.wait_for(lock, seconds(CLUSTER_RECONNECT_S), [&] { return m_db_stopping; });
		}
		if (stopping)
			break;
		try {
			job(conn);
		} catch (std::exception &e) {
			dout_server << "Cluster: a database task failed: " << e.what() << std::endl;
		}
	}
	PQfinish(conn);
}

void Cluster::dropLink()
{
	PQfinish(m_link);
	m_link = NULL;
}

bool Cluster::ensureLink()
{
	if (m_link != NULL)
		return true;
	std::string why;
	m_link = openConnection(m_conninfo, why);
	if (m_link == NULL)
		return false;
	std::vector<Result> results;
	bool ok = execute(m_link, std::string("LISTEN ") + CLUSTER_CHANNEL, NULL, results, why);
	if (ok) {
		// Our row may be gone or stale: written again (same slot when free).
		try {
			joinNow(false);
		} catch (WorldStoreUnavailable &e) {
			why = e.what();
			ok = false;
		}
	}
	if (!ok) {
		if (m_diagnostics.pass(dout_server, "Cluster: cannot join again"))
			dout_server << "Cluster: cannot join again: " << why << std::endl;
		dropLink();
		return false;
	}
	m_epoch++;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_last_answer = Clock::now();
		// Every member's heartbeat is old after an outage: none counts as
		// departed before it had its time to beat again.
		m_departure_grace = Clock::now() + seconds(CLUSTER_MEMBER_TIMEOUT_S);
	}
	dout_server << "Cluster: joined again as " << m_name << " (slot " << m_slot << ")"
				<< std::endl;
	m_next_heartbeat = Clock::now();
	// Messages may have been lost meanwhile: the server resyncs.
	wakeServer();
	return true;
}

void Cluster::expireLeases(Clock::time_point now)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (auto it = m_held.begin(); it != m_held.end();) {
		if (now >= it->second.valid_until) {
			m_lost.push_back(it->first);
			m_known.erase(it->first);
			it = m_held.erase(it);
		} else {
			++it;
		}
	}
}

bool Cluster::heartbeat()
{
	u32 players, sectors;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		players = m_players;
		sectors = m_held.size();
	}
	std::string name = literal(m_link, m_name);
	std::string live = "heartbeat > now() - interval '" +
			std::to_string((int)CLUSTER_MEMBER_TIMEOUT_S) + " seconds'";
	std::string sql = "BEGIN;"
			" UPDATE cluster_servers SET heartbeat = now(), players = " +
			std::to_string(players) + ", sectors = " + std::to_string(sectors) +
			" WHERE name = " + name + " AND started = " + literal(m_link, m_started) +
			"::timestamptz;"
			" UPDATE cluster_sectors SET expires = now() + interval '" +
			std::to_string((int)CLUSTER_LEASE_S) + " seconds' WHERE owner = " + name +
			" RETURNING x, z;"
			" SELECT name, address, port, slot, players, sectors, started::text FROM"
			" cluster_servers WHERE " + live + " ORDER BY name;"
			" COMMIT;";
	auto sent = Clock::now();
	std::vector<Result> results;
	std::string why;
	if (!execute(m_link, sql, NULL, results, why) || results.size() != 5) {
		if (m_diagnostics.pass(dout_server, "Cluster: heartbeat failed"))
			dout_server << "Cluster: heartbeat failed: " << why << std::endl;
		if (PQstatus(m_link) == CONNECTION_OK)
			execute(m_link, "ROLLBACK", NULL, results, why);
		return false;
	}
	if (atoi(PQcmdTuples(results[1].get())) == 0) {
		// Our row is gone (or a later run of this name replaced it): join
		// again at the next pass.
		dout_server << "Cluster: this server's row is gone; joining again" << std::endl;
		return false;
	}
	PGresult *leases = results[2].get();
	PGresult *rows = results[3].get();
	std::vector<Member> members;
	std::map<std::string, std::string> started;
	for (int i = 0; i < PQntuples(rows); i++) {
		Member m;
		m.name = PQgetvalue(rows, i, 0);
		m.address = PQgetvalue(rows, i, 1);
		m.port = atoi(PQgetvalue(rows, i, 2));
		m.slot = atoi(PQgetvalue(rows, i, 3));
		m.players = atoi(PQgetvalue(rows, i, 4));
		m.sectors = atoi(PQgetvalue(rows, i, 5));
		m.self = m.name == m_name;
		started[m.name] = PQgetvalue(rows, i, 6);
		members.push_back(m);
	}
	auto valid = sent + seconds(CLUSTER_LEASE_S - CLUSTER_LEASE_MARGIN_S);
	std::lock_guard<std::mutex> lock(m_mutex);
	m_last_answer = Clock::now();
	std::set<v2s16> renewed;
	for (int i = 0; i < PQntuples(leases); i++) {
		v2s16 p(atoi(PQgetvalue(leases, i, 0)), atoi(PQgetvalue(leases, i, 1)));
		if (m_leaving.count(p) > 0)
			continue;
		renewed.insert(p);
		// Also a sector handed over to this server.
		m_held[p].valid_until = valid;
		m_known[p] = m_name;
	}
	for (auto it = m_held.begin(); it != m_held.end();) {
		if (renewed.count(it->first) == 0) {
			// Another server has it now (ours had run out by the database's clock).
			m_lost.push_back(it->first);
			m_known.erase(it->first);
			it = m_held.erase(it);
		} else {
			++it;
		}
	}
	if (Clock::now() >= m_departure_grace) {
		for (auto &s : m_live_started) {
			auto now_s = started.find(s.first);
			if (s.first != m_name && (now_s == started.end() || now_s->second != s.second))
				m_departed.push_back(s.first);
		}
		m_live_started = started;
	} else {
		// Within the grace only arrivals count.
		for (auto &s : started)
			m_live_started[s.first] = s.second;
	}
	m_members = members;
	return true;
}

void Cluster::answerTake(u64 id, const std::string &owner)
{
	if (m_abandoned_takes.erase(id) == 0)
		m_take_answers[id] = owner;
}

bool Cluster::heartbeatDue()
{
	if (m_finishing || Clock::now() < m_next_heartbeat)
		return false;
	m_more_work = true;
	return true;
}

bool Cluster::runSectorJobs()
{
	for (;;) {
		SectorJob job;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_sector_jobs.empty() || heartbeatDue())
				return true;
			job = m_sector_jobs.front();
			m_sector_jobs.pop_front();
		}
		Params params;
		params.add(std::to_string(job.p.X));
		params.add(std::to_string(job.p.Y));
		params.add(m_name);
		std::vector<Result> results;
		std::string why;
		std::string lease = "now() + interval '" + std::to_string((int)CLUSTER_LEASE_S) + " seconds'";
		if (job.what == SectorJob::TAKE) {
			std::string owner;
			bool mine = false;
			bool ok = true;
			// A row another server inserted after this statement's snapshot
			// shows in neither half: asked once more.
			for (int attempt = 0; attempt < 2 && owner.empty() && ok; attempt++) {
				auto sent = Clock::now();
				ok = execute(m_link,
						"WITH t AS (INSERT INTO cluster_sectors (x, z, owner, expires) VALUES ($1, $2,"
						" $3, " + lease + ") ON CONFLICT (x, z) DO UPDATE SET owner ="
						" EXCLUDED.owner, expires = EXCLUDED.expires WHERE cluster_sectors.expires <"
						" now() OR cluster_sectors.owner = EXCLUDED.owner RETURNING owner)"
						" SELECT owner, true FROM t UNION ALL SELECT owner, false FROM"
						" cluster_sectors WHERE x = $1 AND z = $2 AND NOT EXISTS (SELECT 1 FROM t)",
						&params, results, why);
				if (ok && PQntuples(results[0].get()) == 1) {
					owner = PQgetvalue(results[0].get(), 0, 0);
					mine = strcmp(PQgetvalue(results[0].get(), 0, 1), "t") == 0;
					if (mine) {
						std::lock_guard<std::mutex> lock(m_mutex);
						m_held[job.p].valid_until =
								sent + seconds(CLUSTER_LEASE_S - CLUSTER_LEASE_MARGIN_S);
					}
				}
			}
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				if (ok)
					m_last_answer = Clock::now();
				answerTake(job.id, ok ? owner : "");
				if (ok && !owner.empty())
					m_known[job.p] = owner;
			}
			m_answered.notify_all();
			if (!ok) {
				dout_server << "Cluster: cannot take sector (" << job.p.X << "," << job.p.Y
							<< "): " << why << std::endl;
				return false;
			}
			continue;
		}
		bool ok;
		if (job.what == SectorJob::RELEASE) {
			ok = execute(m_link, "DELETE FROM cluster_sectors WHERE x = $1 AND z = $2 AND owner = $3",
					&params, results, why);
		} else {
			params.add(job.to);
			ok = execute(m_link,
					"UPDATE cluster_sectors SET owner = $4, expires = " + lease +
							" WHERE x = $1 AND z = $2 AND owner = $3",
					&params, results, why);
		}
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_leaving.find(job.p);
			if (it != m_leaving.end() && --it->second <= 0)
				m_leaving.erase(it);
		}
		if (!ok) {
			// The lease runs out by itself: nobody else has it before then.
			dout_server << "Cluster: cannot give up sector (" << job.p.X << "," << job.p.Y
						<< "): " << why << std::endl;
			return false;
		}
	}
}

bool Cluster::sendOutgoing()
{
	std::deque<Outgoing> out;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		out.swap(m_outgoing);
	}
	std::string frame;
	auto startFrame = [&]() {
		frame.clear();
		frame.push_back((char)CLUSTER_FRAME_VERSION);
		frame.push_back((char)m_name.size());
		frame += m_name;
		putU64(frame, ++m_frame_seq);
	};
	startFrame();
	size_t header = frame.size();
	std::vector<Result> results;
	std::string why;
	bool ok = true;
	// Bodies too large for a notification wait in rows that their messages
	// name (committed before the notification is sent), many rows a
	// statement. The heartbeat goes first: what is left waits for the next
	// pass.
	auto large = [&](const Outgoing &m) {
		return header + 3 + std::min<size_t>(m.to.size(), 255) + 5 + m.body.size() > FRAME_MAX;
	};
	std::vector<u64> ids(out.size(), 0);
	size_t limit = out.size();
	for (size_t i = 0; i < out.size();) {
		if (heartbeatDue()) {
			limit = i;
			break;
		}
		std::vector<size_t> chunk;
		size_t bytes = 0, j = i;
		for (; j < out.size() && chunk.size() < CLUSTER_PAYLOADS_PER_STATEMENT &&
				bytes < CLUSTER_PAYLOAD_BYTES_PER_STATEMENT;
				j++)
			if (large(out[j])) {
				chunk.push_back(j);
				bytes += out[j].body.size();
			}
		if (!chunk.empty()) {
			Params params;
			std::string sql = "INSERT INTO cluster_payloads (body) VALUES ";
			for (size_t k = 0; k < chunk.size(); k++) {
				params.add(out[chunk[k]].body, true);
				sql += std::string(k > 0 ? ", " : "") + "($" + std::to_string(k + 1) + ")";
			}
			ok = execute(m_link, sql + " RETURNING id", &params, results, why) &&
					PQntuples(results[0].get()) == (int)chunk.size();
			if (!ok) {
				limit = chunk.front();
				break;
			}
			// The rows' ids come from one sequence in the order of the
			// values, whatever order they are returned in.
			std::vector<u64> got;
			for (size_t k = 0; k < chunk.size(); k++)
				got.push_back(strtoull(PQgetvalue(results[0].get(), k, 0), NULL, 10));
			std::sort(got.begin(), got.end());
			for (size_t k = 0; k < chunk.size(); k++)
				ids[chunk[k]] = got[k];
		}
		i = j;
	}
	UnsentFrame unsent;
	auto flush = [&]() {
		unsent.bytes = frame;
		unsent.epoch = m_epoch.load();
		m_unsent_frames.push_back(std::move(unsent));
		unsent = UnsentFrame();
	};
	size_t done = 0;
	for (; done < limit; done++) {
		Outgoing &m = out[done];
		std::string entry;
		entry.push_back((char)m.kind);
		entry.push_back((char)std::min<size_t>(m.to.size(), 255));
		entry += m.to.substr(0, 255);
		if (!large(m)) {
			entry.push_back((char)BODY_INLINE);
			putU32(entry, m.body.size());
			entry += m.body;
		} else {
			entry.push_back((char)BODY_IN_TABLE);
			putU32(entry, 8);
			putU64(entry, ids[done]);
		}
		if (frame.size() + entry.size() > FRAME_MAX) {
			flush();
			startFrame();
		}
		// Kept until the frame is sent: written again when it waits across
		// a reconnection (the row may be older than others keep rows then).
		if (large(m))
			unsent.bodies.push_back({frame.size() + entry.size() - 8, std::move(m.body)});
		frame += entry;
	}
	if (frame.size() > header)
		flush();
	else
		m_frame_seq--;
	if (done < out.size()) {
		// Those not framed wait for the next pass (or connection), before
		// anything posted meanwhile.
		std::lock_guard<std::mutex> lock(m_mutex);
		for (size_t i = out.size(); i > done; i--)
			m_outgoing.push_front(std::move(out[i - 1]));
	}
	// A frame whose statement failed is sent again after a reconnection
	// with the same number: a receiver that had it already drops it.
	while (ok && !m_unsent_frames.empty() && !heartbeatDue()) {
		size_t n = std::min(m_unsent_frames.size(), CLUSTER_NOTIFIES_PER_STATEMENT);
		for (size_t j = 0; j < n && ok; j++) {
			UnsentFrame &f = m_unsent_frames[j];
			if (f.epoch == m_epoch.load() || f.bodies.empty())
				continue;
			Params params;
			std::string sql = "INSERT INTO cluster_payloads (body) VALUES ";
			for (size_t k = 0; k < f.bodies.size(); k++) {
				params.add(f.bodies[k].second, true);
				sql += std::string(k > 0 ? ", " : "") + "($" + std::to_string(k + 1) + ")";
			}
			ok = execute(m_link, sql + " RETURNING id", &params, results, why) &&
					PQntuples(results[0].get()) == (int)f.bodies.size();
			if (!ok)
				break;
			std::vector<u64> got;
			for (size_t k = 0; k < f.bodies.size(); k++)
				got.push_back(strtoull(PQgetvalue(results[0].get(), k, 0), NULL, 10));
			std::sort(got.begin(), got.end());
			for (size_t k = 0; k < f.bodies.size(); k++)
				for (int b = 0; b < 8; b++)
					f.bytes[f.bodies[k].first + b] = (char)((got[k] >> (8 * (7 - b))) & 0xff);
			f.epoch = m_epoch.load();
		}
		if (!ok)
			break;
		Params params;
		std::string sql = "SELECT ";
		for (size_t j = 0; j < n; j++) {
			params.add(toBase64(m_unsent_frames[j].bytes));
			sql += std::string(j > 0 ? ", " : "") + "pg_notify('" + CLUSTER_CHANNEL + "', $" +
					std::to_string(j + 1) + ")";
		}
		ok = execute(m_link, sql, &params, results, why);
		if (ok)
			m_unsent_frames.erase(m_unsent_frames.begin(), m_unsent_frames.begin() + n);
	}
	if (!ok) {
		if (m_diagnostics.pass(dout_server, "Cluster: cannot send messages"))
			dout_server << "Cluster: cannot send messages: " << why << std::endl;
		return false;
	}
	if (done > 0) {
		std::lock_guard<std::mutex> lock(m_mutex);
		m_last_answer = Clock::now();
	}
	return true;
}

bool Cluster::decodeFrame(const std::string &payload, int sender_pid)
{
	(void)sender_pid;
	std::string bin;
	if (!fromBase64(payload, bin)) {
		dout_server << "Cluster: a notification that is no frame" << std::endl;
		return true;
	}
	Reader r(bin);
	if (r.num(1) != CLUSTER_FRAME_VERSION)
		return true;
	std::string from = r.bytes(r.num(1));
	u64 seq = r.num(8);
	if (!r.ok || from == m_name)
		return true;
	// Numbers grow per sender (also from one run to the next): one seen
	// already was sent again after its answer was lost.
	u64 &last = m_last_frame[from];
	if (seq <= last)
		return true;
	last = seq;
	std::vector<ClusterMessage> got;
	std::vector<std::pair<size_t, u64>> in_table; // message, row
	while (r.ok && r.at < bin.size()) {
		ClusterMessage m;
		m.from = from;
		m.kind = r.num(1);
		std::string to = r.bytes(r.num(1));
		u8 where = r.num(1);
		m.body = r.bytes(r.num(4));
		if (!r.ok)
			break;
		if (!to.empty() && to != m_name)
			continue;
		if (where == BODY_IN_TABLE) {
			Reader idr(m.body);
			in_table.push_back({got.size(), idr.num(8)});
		}
		got.push_back(std::move(m));
	}
	if (!in_table.empty()) {
		// The frame's large bodies in one statement.
		std::string list = "{";
		for (auto &t : in_table)
			list += (list.size() > 1 ? "," : "") + std::to_string(t.second);
		Params params;
		params.add(list + "}");
		std::vector<Result> results;
		std::string why;
		if (!execute(m_link, "SELECT id, body FROM cluster_payloads WHERE id = ANY($1::bigint[])",
					&params, results, why, 1)) {
			dout_server << "Cluster: cannot read messages' bodies: " << why << std::endl;
			return false;
		}
		PGresult *res = results[0].get();
		std::map<u64, std::string> bodies;
		for (int i = 0; i < PQntuples(res); i++) {
			std::string key(PQgetvalue(res, i, 0), PQgetlength(res, i, 0));
			Reader id(key);
			bodies[id.num(8)].assign(PQgetvalue(res, i, 1), PQgetlength(res, i, 1));
		}
		std::vector<bool> gone(got.size(), false);
		for (auto &t : in_table) {
			auto it = bodies.find(t.second);
			if (it == bodies.end())
				gone[t.first] = true;
			else
				got[t.first].body = std::move(it->second);
		}
		std::vector<ClusterMessage> kept;
		for (size_t i = 0; i < got.size(); i++)
			if (!gone[i])
				kept.push_back(std::move(got[i]));
		if (kept.size() < got.size())
			dout_server << "Cluster: " << got.size() - kept.size() << " message bodies from " << from
						<< " are gone" << std::endl;
		got.swap(kept);
	}
	if (!r.ok)
		dout_server << "Cluster: a cut frame from " << from << std::endl;
	if (got.empty())
		return true;
	std::lock_guard<std::mutex> lock(m_mutex);
	for (auto &m : got)
		m_received.push_back(std::move(m));
	return true;
}

bool Cluster::readNotifications()
{
	if (!PQconsumeInput(m_link))
		return false;
	bool any = false;
	bool ok = true;
	// Decoding may run statements, which may read more notifications: all
	// are taken before the next wait.
	// What is left after the heartbeat came due stays in libpq's queue.
	for (PGnotify *n = heartbeatDue() ? NULL : PQnotifies(m_link); n != NULL;
			n = heartbeatDue() ? NULL : PQnotifies(m_link)) {
		size_t before;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			before = m_received.size();
		}
		if (ok && n->be_pid != PQbackendPID(m_link))
			ok = decodeFrame(n->extra, n->be_pid);
		PQfreemem(n);
		std::lock_guard<std::mutex> lock(m_mutex);
		any = any || m_received.size() > before;
	}
	if (any)
		wakeServer();
	return ok && PQstatus(m_link) == CONNECTION_OK;
}

void Cluster::clusterThread()
{
	pthread_setname_np(pthread_self(), "gm-cluster");
	auto next_connect = Clock::now();
	for (;;) {
		bool stopping;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			stopping = m_stopping;
		}
		auto now = Clock::now();
		m_more_work = false;
		expireLeases(now);
		if (m_link == NULL && (now >= next_connect || stopping)) {
			if (!ensureLink())
				next_connect = now + seconds(CLUSTER_RECONNECT_S);
		}
		if (m_link != NULL) {
			bool ok = true;
			if (now >= m_next_heartbeat || stopping) {
				m_next_heartbeat = now + seconds(CLUSTER_HEARTBEAT_S);
				ok = heartbeat();
				// A slow heartbeat still leaves the other work its time.
				m_next_heartbeat = std::max(m_next_heartbeat,
						Clock::now() + seconds(CLUSTER_HEARTBEAT_S / 2));
			}
			ok = ok && runSectorJobs();
			ok = ok && sendOutgoing();
			ok = ok && readNotifications();
			if (ok && now >= m_next_cleanup) {
				m_next_cleanup = now + seconds(CLUSTER_CLEANUP_S);
				std::vector<Result> results;
				std::string why;
				ok = execute(m_link, "DELETE FROM cluster_payloads WHERE at < now() - interval '" +
								std::to_string(CLUSTER_PAYLOAD_KEEP_S) + " seconds'",
						NULL, results, why);
			}
			if (!ok) {
				if (m_diagnostics.pass(dout_server, "Cluster: the database connection broke"))
					dout_server << "Cluster: the database connection broke" << std::endl;
				dropLink();
				next_connect = Clock::now() + seconds(CLUSTER_RECONNECT_S);
			}
		}
		if (m_link == NULL) {
			// Nobody can be told anything: takes are answered "unknown".
			std::lock_guard<std::mutex> lock(m_mutex);
			for (auto &job : m_sector_jobs) {
				if (job.what == SectorJob::TAKE) {
					answerTake(job.id, "");
				} else {
					auto it = m_leaving.find(job.p);
					if (it != m_leaving.end() && --it->second <= 0)
						m_leaving.erase(it);
				}
			}
			m_sector_jobs.clear();
		}
		m_answered.notify_all();
		if (stopping)
			break;
		// Until the next heartbeat, reconnection or lease end, or a post.
		auto until = m_link != NULL ? m_next_heartbeat : next_connect;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			for (auto &h : m_held)
				until = std::min(until, h.second.valid_until);
		}
		long ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
		ms = std::max(0L, std::min(ms + 1, (long)(CLUSTER_HEARTBEAT_S * 1000)));
		if (m_more_work)
			ms = 0;
		pollfd fds[2] = {{m_wake_fd, POLLIN, 0}, {m_link != NULL ? PQsocket(m_link) : -1, POLLIN, 0}};
		poll(fds, 2, (int)ms);
		u64 count;
		(void)!read(m_wake_fd, &count, sizeof(count));
	}
	// Leaving: what was posted goes out, then this server's row and leases.
	m_finishing = true;
	if (m_link != NULL) {
		runSectorJobs();
		sendOutgoing();
		std::vector<Result> results;
		std::string why;
		std::string name = literal(m_link, m_name);
		execute(m_link,
				"BEGIN; DELETE FROM cluster_sectors WHERE owner = " + name +
						"; DELETE FROM cluster_servers WHERE name = " + name +
						" AND started = " + literal(m_link, m_started) + "::timestamptz; COMMIT;",
				NULL, results, why);
	}
}
