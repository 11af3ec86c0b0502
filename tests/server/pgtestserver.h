#ifndef PGTESTSERVER_HEADER
#define PGTESTSERVER_HEADER

// A real PostgreSQL server for the tests and benchmarks of this process,
// started through scripts/pgserver on first use and stopped when the
// process's tests end. Each caller gets a database of its own.

#include <cstdio>
#include <cstdlib>
#include <libpq-fe.h>
#include <string>
#include <chrono>
#include <thread>

class PgTestServer
{
public:
	// The one server of this process; started now if need be. Empty
	// conninfo() when it could not be started (why: error()).
	static PgTestServer &get()
	{
		static PgTestServer server;
		return server;
	}
	bool running() const { return !m_conninfo.empty(); }
	const std::string &error() const { return m_error; }
	const std::string &dir() const { return m_dir; }

	// A new, empty database; its connection string, or "" on failure.
	std::string newDatabase()
	{
		if (!running())
			return "";
		std::string name = "world" + std::to_string(++m_databases);
		PGconn *c = PQconnectdb(m_conninfo.c_str());
		PGresult *r = PQexec(c, ("CREATE DATABASE " + name).c_str());
		bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
		PQclear(r);
		PQfinish(c);
		if (!ok)
			return "";
		return "host=" + m_dir + " port=5432 user=gravelmoor dbname=" + name;
	}
	// Stops and starts the server again; false on failure. A crash stops it
	// as a power cut would: every session ends at once and no lock one
	// held passes to a session that waits for it before that one ends too.
	bool restart(bool crash = false)
	{
		return system((script() + " restart " + m_dir + (crash ? " immediate" : "")).c_str()) == 0;
	}

	~PgTestServer()
	{
		if (!m_dir.empty())
			(void)!system((script() + " stop " + m_dir + " >/dev/null 2>&1").c_str());
	}

private:
	PgTestServer()
	{
		FILE *p = popen((script() + " start 2>&1").c_str(), "r");
		if (p == NULL) {
			m_error = "cannot run scripts/pgserver";
			return;
		}
		char line[512];
		std::string lines[2];
		int n = 0;
		while (fgets(line, sizeof(line), p) != NULL) {
			std::string s(line);
			while (!s.empty() && s.back() == '\n')
				s.pop_back();
			if (n < 2)
				lines[n] = s;
			n++;
			m_error += s + " ";
		}
		if (pclose(p) != 0 || n != 2)
			return;
		m_dir = lines[0];
		m_conninfo = lines[1];
	}
	static std::string script() { return std::string(GM_SOURCE_DIR) + "/scripts/pgserver"; }

	std::string m_dir;
	std::string m_conninfo;
	std::string m_error;
	int m_databases = 0;
};

// A session of a test's own on a database (autocommit).
struct PgSession
{
	PGconn *conn;
	PgSession(const std::string &conninfo) : conn(PQconnectdb(conninfo.c_str())) {}
	~PgSession() { PQfinish(conn); }
	// The first value of the first row ("" when none or on failure).
	std::string value(const std::string &sql)
	{
		PGresult *r = PQexec(conn, sql.c_str());
		std::string v;
		if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
			v = PQgetvalue(r, 0, 0);
		PQclear(r);
		return v;
	}
	bool run(const std::string &sql)
	{
		PGresult *r = PQexec(conn, sql.c_str());
		bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
		PQclear(r);
		return ok;
	}
	// A session of this database (other than not_pid) waiting for a table
	// lock, as a save does behind a test's lock; 0 when none came in time.
	int waitingSession(int not_pid = 0)
	{
		for (int i = 0; i < 400; i++) {
			std::string pid = value("SELECT pid FROM pg_stat_activity WHERE datname ="
									" current_database() AND wait_event_type = 'Lock' AND"
									" pid <> " + std::to_string(not_pid));
			if (!pid.empty())
				return atoi(pid.c_str());
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		return 0;
	}
};

// Every row the servers add to the edit log is kept in logged_edits too
// (a trigger of the test's own): the owner deletes a block's rows once the
// block is stored, and a test still asks what was logged. Call once the
// servers made the log (idempotent); false when it could not be made.
inline bool keepLoggedEdits(PgSession &db)
{
	return db.run("CREATE TABLE IF NOT EXISTS logged_edits AS SELECT * FROM cluster_edits"
				  " WITH NO DATA;"
				  "CREATE OR REPLACE FUNCTION keep_logged_edit() RETURNS trigger LANGUAGE plpgsql"
				  " AS $$ BEGIN INSERT INTO logged_edits SELECT NEW.*; RETURN NEW; END $$;"
				  "CREATE OR REPLACE TRIGGER keep_logged_edit AFTER INSERT ON cluster_edits"
				  " FOR EACH ROW EXECUTE FUNCTION keep_logged_edit();");
}

#endif
