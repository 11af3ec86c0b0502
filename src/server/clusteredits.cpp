/*
 * Turns single-node edits into bytes and back for messages between servers, and appends a server's
 * own edits to the shared log. Log work is posted to the cluster's database thread, while owner
 * look-ups run on a thread of their own, started on first use. Both leave their results under a
 * mutex and call wake, after which the take calls and startSeq collect them. Database jobs hold
 * the Shared state by shared_ptr and so may outlive the ClusterEdits object. EditTracker remembers
 * the highest applied seq of a node for a while, so that an older edit arriving late can be told
 * apart.
 */
#include "clusteredits.h"
#include "cluster.h"
#include "clientserver.h"
#include "map.h"
#include "pgresult.h"
#include "utility.h"
#include "worldstore.h"
#include <algorithm>
#include <cstdlib>
#include <libpq-fe.h>
#include <memory>

// Edit bytes: position, kind, node.
static const size_t EDIT_HEAD_SIZE = 7;

std::string ClusterEdit::nodeRecord() const
{
	if (removed)
		return std::string();
	std::string record(MapNode::serializedLength(SER_FMT_VER_HIGHEST), '\0');
	n.serialize(reinterpret_cast<u8 *>(&record[0]), SER_FMT_VER_HIGHEST);
	return record;
}

// A record that is neither empty nor exactly one node long is refused before anything in the edit
// is changed.
bool ClusterEdit::setFromRecord(const std::string &record)
{
	if (record.empty()) {
		removed = true;
		n = MapNode();
		return true;
	}
	if (record.size() != MapNode::serializedLength(SER_FMT_VER_HIGHEST))
		return false;
	removed = false;
	n.deSerialize(reinterpret_cast<const u8 *>(record.data()), SER_FMT_VER_HIGHEST);
	return true;
}

v3s16 ClusterEdit::blockPos() const
{
	return Map::getNodeBlockPos(p);
}

v2s16 ClusterEdit::sectorPos() const
{
	v3s16 b = blockPos();
	return v2s16(b.X, b.Z);
}

static void appendEdit(std::string &out, const ClusterEdit &e)
{
	// Six bytes of position, then the kind: 1 when a node record follows, 0 for a removal, which
	// is therefore 7 bytes in all.
	u8 head[EDIT_HEAD_SIZE];
	writeV3S16(head, e.p);
	head[6] = e.removed ? 0 : 1;
	out.append(reinterpret_cast<char *>(head), sizeof(head));
	out += e.nodeRecord();
}

// The edit at offset; false when the bytes are not exactly one edit.
static bool readEdit(const std::string &body, size_t offset, ClusterEdit &e)
{
	if (body.size() < offset + EDIT_HEAD_SIZE)
		return false;
	u8 head[EDIT_HEAD_SIZE];
	body.copy(reinterpret_cast<char *>(head), EDIT_HEAD_SIZE, offset);
	e.p = readV3S16(head);
	// Everything left counts as the record, so trailing bytes make its size wrong and the edit is
	// refused. On false, e may already hold the new position.
	std::string record = body.substr(offset + EDIT_HEAD_SIZE);
	if (head[6] > 1 || (head[6] == 0) != record.empty())
		return false;
	if (!e.setFromRecord(record))
		return false;
	return nodePosWithinWorld(e.p) && (e.removed || e.n.d != MATERIAL_UNKNOWN);
}

static std::string u16Bytes(u16 v)
{
	u8 b[2];
	writeU16(b, v);
	return std::string(reinterpret_cast<char *>(b), 2);
}

static u16 u16At(const std::string &s, size_t at)
{
	// High byte first: bytes 1 and 2 give 258. The casts to u8 keep bytes from 0x80 up from being
	// sign-extended. The caller checks that both bytes are there.
	return (u16)((u8)s[at] << 8 | (u8)s[at + 1]);
}

std::string encodeEditRequest(u16 peer_id, const ClusterEdit &e)
{
	std::string out = u16Bytes(peer_id);
	appendEdit(out, e);
	return out;
}

bool decodeEditRequest(const std::string &body, u16 &peer_id, ClusterEdit &e)
{
	if (body.size() < 2)
		return false;
	peer_id = u16At(body, 0);
	return readEdit(body, 2, e);
}

std::string encodeEditDone(s64 seq, const ClusterEdit &e)
{
	std::string out;
	// Highest byte first, the order decodeEditDone shifts them back in: 258 becomes six zero
	// bytes, then 1 and 2.
	for (int shift = 56; shift >= 0; shift -= 8)
		out += (char)(u8)((u64)seq >> shift);
	appendEdit(out, e);
	return out;
}

bool decodeEditDone(const std::string &body, s64 &seq, ClusterEdit &e)
{
	if (body.size() < 8)
		return false;
	u64 v = 0;
	for (int i = 0; i < 8; i++)
		v = v << 8 | (u8)body[i];
	seq = (s64)v;
	// Zero is no log position: EditLog::append returns it for an edit that was not logged.
	return seq > 0 && readEdit(body, 8, e);
}

std::string encodeEditRefused(u16 peer_id, ClusterEditRefusal reason, const ClusterEdit &e)
{
	std::string out = u16Bytes(peer_id);
	out += (char)reason;
	appendEdit(out, e);
	return out;
}

bool decodeEditRefused(const std::string &body, u16 &peer_id, ClusterEditRefusal &reason,
		ClusterEdit &e)
{
	// The reason is checked against the last enumerator here, before the cast below makes an enum
	// of it.
	if (body.size() < 3 || (u8)body[2] > EDIT_REFUSED_RULES)
		return false;
	peer_id = u16At(body, 0);
	reason = (ClusterEditRefusal)(u8)body[2];
	return readEdit(body, 3, e);
}

namespace
{

using pgresult::Result;

Result run(pg_conn *conn, const char *sql, const std::vector<std::string> &text,
		const std::string *blob = NULL)
{
	pgresult::Params params{text, blob};
	// Asks for text results, which is why the readers below parse digits and unescape the node
	// column.
	Result r = pgresult::wrap(params.exec(conn, sql, 0));
	if (!pgresult::resultOk(r.get()))
		throw WorldStoreError("the edit log: " + pgresult::firstLine(PQerrorMessage(conn)));
	return r;
}

std::string num(long long v)
{
	return std::to_string(v);
}

s64 seqOf(PGresult *r, int row, int col)
{
	return strtoll(PQgetvalue(r, row, col), NULL, 10);
}

// Rows of (seq, x, y, z, node, owner) with the node as hex text (bytea's
// text output); decode_bytea gives its bytes.
std::vector<EditLog::Row> rowsOf(PGresult *r)
{
	std::vector<EditLog::Row> out;
	for (int i = 0; i < PQntuples(r); i++) {
		EditLog::Row row;
		row.seq = seqOf(r, i, 0);
		row.edit.p = v3s16(atoi(PQgetvalue(r, i, 1)), atoi(PQgetvalue(r, i, 2)),
				atoi(PQgetvalue(r, i, 3)));
		size_t len = 0;
		unsigned char *bytes =
				PQunescapeBytea(reinterpret_cast<const unsigned char *>(PQgetvalue(r, i, 4)), &len);
		std::string record = bytes != NULL ? std::string(reinterpret_cast<char *>(bytes), len) : "";
		PQfreemem(bytes);
		row.owner = PQgetvalue(r, i, 5);
		// A row no build of ours wrote is left out, not applied half.
		if (!row.edit.setFromRecord(record) || !nodePosWithinWorld(row.edit.p))
			continue;
		out.push_back(row);
	}
	return out;
}

} // namespace

namespace EditLog
{

s64 append(pg_conn *conn, const std::string &owner, const ClusterEdit &e)
{
	v3s16 b = e.blockPos();
	std::string node = e.nodeRecord();
	// The ownership check and the insert are one statement, timed by the database's clock. If
	// owner has no unexpired row for the sector, nothing is inserted, no seq comes back and the
	// result is 0.
	Result r = run(conn,
			"INSERT INTO cluster_edits (bx, \"by\", bz, x, y, z, owner, node)"
			" SELECT $1, $2, $3, $4, $5, $6, $7, $8 WHERE EXISTS (SELECT 1 FROM"
			" cluster_sectors WHERE x = $1 AND z = $3 AND owner = $7 AND expires > now())"
			" RETURNING seq",
			{num(b.X), num(b.Y), num(b.Z), num(e.p.X), num(e.p.Y), num(e.p.Z), owner}, &node);
	if (PQntuples(r.get()) == 0)
		return 0;
	return seqOf(r.get(), 0, 0);
}

s64 lastSeq(pg_conn *conn)
{
	Result r = run(conn, "SELECT coalesce(max(seq), 0) FROM cluster_edits", {});
	return seqOf(r.get(), 0, 0);
}

std::vector<Row> readAfter(pg_conn *conn, s64 seq, size_t limit, size_t &read)
{
	Result r = run(conn,
			"SELECT seq, x, y, z, node, owner FROM cluster_edits WHERE seq > $1"
			" ORDER BY seq LIMIT $2",
			{num(seq), num((long long)limit)});
	// Counted before rowsOf leaves rows out; otherwise a full page with one bad row would look
	// like the end of the log.
	read = PQntuples(r.get());
	return rowsOf(r.get());
}

std::vector<v3s16> storedAfter(pg_conn *conn, s64 seq)
{
	// Storing a block may delete its log rows, so a reader that was behind finds those edits only
	// by reading these blocks again.
	Result r = run(conn, "SELECT x, y, z FROM cluster_block_seq WHERE seq > $1", {num(seq)});
	std::vector<v3s16> out;
	for (int i = 0; i < PQntuples(r.get()); i++)
		out.push_back(v3s16((s16)atoi(PQgetvalue(r.get(), i, 0)),
				(s16)atoi(PQgetvalue(r.get(), i, 1)), (s16)atoi(PQgetvalue(r.get(), i, 2))));
	return out;
}

} // namespace EditLog

ClusterEdits::ClusterEdits(Cluster &cluster, std::function<void()> wake)
	: m_cluster(cluster), m_shared(std::make_shared<Shared>())
{
	m_shared->wake = std::move(wake);
	m_shared->name = cluster.name();
}

// Joining waits for a look-up in progress. The wake function is cleared last, under its mutex: a
// job calling it at that moment finishes first, and later jobs find it empty.
ClusterEdits::~ClusterEdits()
{
	{
		std::lock_guard<std::mutex> lock(m_lookup_mutex);
		m_stop = true;
	}
	m_lookup_cv.notify_all();
	if (m_lookup_thread.joinable())
		m_lookup_thread.join();
	std::lock_guard<std::mutex> lock(m_shared->wake_mutex);
	m_shared->wake = nullptr;
}

void ClusterEdits::Shared::wakeServer()
{
	// Held during the call, so the destructor cannot return while the function still runs.
	std::lock_guard<std::mutex> lock(wake_mutex);
	if (wake)
		wake();
}

void ClusterEdits::postFlush()
{
	// The job captures the shared state and not this, which may be gone when the job runs.
	std::shared_ptr<Shared> shared = m_shared;
	m_cluster.runOnDatabase([shared](pg_conn *conn) { shared->flush(conn); });
}

void ClusterEdits::log(Owned edit)
{
	bool post;
	{
		std::lock_guard<std::mutex> lock(m_shared->mutex);
		// Edits queued while a flush is already posted travel with it, so a burst needs no job for
		// each edit.
		m_shared->to_log.push_back(std::move(edit));
		// A flush stopped at a failure waits for retry(): the order stays.
		post = !m_shared->flush_posted && !m_shared->failed;
		if (post)
			m_shared->flush_posted = true;
	}
	if (post)
		postFlush();
}

void ClusterEdits::Shared::flush(pg_conn *conn)
{
	std::deque<Owned> batch;
	{
		std::lock_guard<std::mutex> lock(mutex);
		batch.swap(to_log);
		// Cleared together with the swap: an edit logged from here on is not in this batch and
		// posts a flush of its own.
		flush_posted = false;
	}
	std::vector<Owned> done;
	bool stopped = false;
	while (!stopped && !batch.empty()) {
		try {
			// A seq of 0 (sector not held) is no failure: the edit still goes to done, and the
			// server learns of it through takeLogged.
			batch.front().seq = EditLog::append(conn, name, batch.front().edit);
		} catch (WorldStoreError &) {
			stopped = true;
			break;
		}
		done.push_back(std::move(batch.front()));
		batch.pop_front();
	}
	{
		std::lock_guard<std::mutex> lock(mutex);
		for (Owned &o : done)
			logged.push_back(std::move(o));
		// With A, B and C in the batch and a failure at B, A is handed over as logged, while B and
		// C go back in front of a D queued meanwhile.
		if (stopped) {
			// Ahead of anything queued meanwhile, in their order.
			to_log.insert(to_log.begin(), std::make_move_iterator(batch.begin()),
					std::make_move_iterator(batch.end()));
			failed = true;
		}
	}
	if (!done.empty() || stopped)
		wakeServer();
}

void ClusterEdits::takeLogged(std::vector<Owned> &out)
{
	std::lock_guard<std::mutex> lock(m_shared->mutex);
	for (Owned &o : m_shared->logged)
		out.push_back(std::move(o));
	m_shared->logged.clear();
}

void ClusterEdits::retry(double now_s)
{
	{
		std::lock_guard<std::mutex> lock(m_shared->mutex);
		Shared &s = *m_shared;
		if (!s.failed)
			return;
		// The flush has no clock of the server's, so the first call after a failure only notes the
		// time. A later call, at least RETRY_S after that, posts again.
		if (s.failed_at_s < 0) {
			s.failed_at_s = now_s;
			return;
		}
		if (now_s - s.failed_at_s < RETRY_S)
			return;
		s.failed_at_s = -1.0;
		s.failed = false;
		// A flush posted before the failure may still be waiting; it will take the returned edits,
		// so a second is not needed.
		if (s.flush_posted)
			return;
		s.flush_posted = true;
	}
	postFlush();
}

bool ClusterEdits::logging()
{
	std::lock_guard<std::mutex> lock(m_shared->mutex);
	return !m_shared->to_log.empty() || m_shared->flush_posted;
}

// There is one slot for the result, so a second reread finishing before takeReread replaces the
// first.
void ClusterEdits::reread(s64 after, bool with_blocks)
{
	std::shared_ptr<Shared> shared = m_shared;
	m_cluster.runOnDatabase([shared, after, with_blocks](pg_conn *conn) {
		std::vector<EditLog::Row> rows;
		std::vector<v3s16> stored;
		bool failed = false;
		size_t read = 0;
		try {
			rows = EditLog::readAfter(conn, after, REREAD_ROWS_MAX, read);
			// After the rows: a row deleted between the two reads belongs
			// to a block whose seq was stored before the second, so the
			// block is listed.
			if (with_blocks)
				stored = EditLog::storedAfter(conn, after);
		} catch (WorldStoreError &) {
			failed = true;
		}
		{
			std::lock_guard<std::mutex> lock(shared->mutex);
			shared->reread_rows = std::move(rows);
			shared->reread_stored = std::move(stored);
			shared->reread_failed = failed;
			// Reaching the limit means more rows may follow; a log with exactly that many left
			// sets it too.
			shared->reread_full = read >= REREAD_ROWS_MAX;
			shared->reread_done = true;
		}
		shared->wakeServer();
	});
}

// Returns false and leaves the arguments alone until a result is there, and gives each result
// once. With failed set, rows may still be filled, because the blocks are read after them.
bool ClusterEdits::takeReread(std::vector<EditLog::Row> &rows, std::vector<v3s16> &stored,
		bool &failed, bool &full)
{
	std::lock_guard<std::mutex> lock(m_shared->mutex);
	if (!m_shared->reread_done)
		return false;
	m_shared->reread_done = false;
	rows = std::move(m_shared->reread_rows);
	// A moved-from vector has no promised content, so it is emptied explicitly.
	m_shared->reread_rows.clear();
	stored = std::move(m_shared->reread_stored);
	m_shared->reread_stored.clear();
	failed = m_shared->reread_failed;
	full = m_shared->reread_full;
	return true;
}

void ClusterEdits::readStart()
{
	std::shared_ptr<Shared> shared = m_shared;
	m_cluster.runOnDatabase([shared](pg_conn *conn) {
		// -1 means unknown, apart from 0, which lastSeq gives for an empty log.
		s64 seq = -1;
		try {
			seq = EditLog::lastSeq(conn);
		} catch (WorldStoreError &) {
			// Asked again by the network thread while unknown.
		}
		{
			std::lock_guard<std::mutex> lock(shared->mutex);
			// The first known position stays, so a second read that ends later cannot move the
			// start forward past edits.
			if (shared->start_seq < 0)
				shared->start_seq = seq;
		}
		shared->wakeServer();
	});
}

s64 ClusterEdits::startSeq()
{
	std::lock_guard<std::mutex> lock(m_shared->mutex);
	return m_shared->start_seq;
}

u64 ClusterEdits::lookUpOwner(v2s16 sector)
{
	std::lock_guard<std::mutex> lock(m_lookup_mutex);
	u64 id = m_next_lookup++;
	m_lookups.push_back(OwnerAnswer{id, sector, ""});
	// Started under the lock, so two callers cannot both start a thread.
	if (!m_lookup_thread.joinable())
		m_lookup_thread = std::thread([this]() { lookupLoop(); });
	m_lookup_cv.notify_one();
	return id;
}

void ClusterEdits::lookupLoop()
{
	std::unique_lock<std::mutex> lock(m_lookup_mutex);
	for (;;) {
		m_lookup_cv.wait(lock, [this]() { return m_stop || !m_lookups.empty(); });
		// Checked before the queue: look-ups still waiting at shutdown are dropped unanswered.
		if (m_stop)
			return;
		OwnerAnswer a = m_lookups.front();
		m_lookups.pop_front();
		// ensureOwner waits for the database: not under the lock.
		lock.unlock();
		a.owner = m_cluster.ensureOwner(a.sector);
		lock.lock();
		m_owners.push_back(a);
		// Released before waking, so that the wake function may itself take this mutex, as
		// takeOwners does.
		lock.unlock();
		m_shared->wakeServer();
		lock.lock();
	}
}

void ClusterEdits::takeOwners(std::vector<OwnerAnswer> &out)
{
	std::lock_guard<std::mutex> lock(m_lookup_mutex);
	for (auto &o : m_owners)
		out.push_back(std::move(o));
	m_owners.clear();
}

bool EditTracker::fresh(s64 seq, v3s16 p) const
{
	auto n = m_node_seq.find(p);
	// An equal seq is not fresh, so an edit that arrives twice counts once. For a node not
	// remembered, any seq is fresh.
	return n == m_node_seq.end() || seq > n->second.first;
}

void EditTracker::applied(s64 seq, v3s16 p, double now_s)
{
	auto &kept = m_node_seq[p];
	// A late lower seq does not take the mark back: 5 after 7 leaves 7, though the time is
	// renewed.
	kept.first = std::max(kept.first, seq);
	kept.second = now_s;
	m_node_order.push_back(std::make_pair(now_s, p));
	// Entries are added in time order, so the oldest is in front and the loop can stop at the
	// first young one. This relies on now_s not going back.
	while (!m_node_order.empty() && now_s - m_node_order.front().first > NODE_SEQ_KEEP_S) {
		auto old = m_node_order.front();
		m_node_order.pop_front();
		// Only the node's last entry forgets it.
		auto n = m_node_seq.find(old.second);
		// A node applied at 10 and again at 50 has two entries. When the first expires, the kept
		// time 50 is later than 10 and the node stays; the second entry removes it.
		if (n != m_node_seq.end() && n->second.second <= old.first)
			m_node_seq.erase(n);
	}
}
