#ifndef PGRESULT_HEADER
#define PGRESULT_HEADER

// libpq's results as the PostgreSQL store and the cluster use them: owned
// (freed when the holder goes), told good or bad, their errors cut to the
// first line for messages.

#include <libpq-fe.h>
#include <memory>
#include <string>
#include <vector>

namespace pgresult
{

typedef std::unique_ptr<PGresult, void (*)(PGresult *)> Result;

inline Result wrap(PGresult *r)
{
	return Result(r, PQclear);
}

inline std::string firstLine(const char *msg)
{
	std::string s = msg != NULL ? msg : "";
	size_t nl = s.find('\n');
	return nl == std::string::npos ? s : s.substr(0, nl);
}

inline bool resultOk(const PGresult *r)
{
	ExecStatusType st = PQresultStatus(r);
	return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Parameters as text (positions) and at most one binary (a record), last.
struct Params
{
	std::vector<std::string> text;
	const std::string *blob = NULL;

	PGresult *exec(PGconn *conn, const char *sql, int result_format) const
	{
		int n = text.size() + (blob != NULL ? 1 : 0);
		std::vector<const char *> values(n);
		std::vector<int> lengths(n, 0), formats(n, 0);
		for (size_t i = 0; i < text.size(); i++)
			values[i] = text[i].c_str();
		if (blob != NULL) {
			values[n - 1] = blob->data();
			lengths[n - 1] = blob->size();
			formats[n - 1] = 1;
		}
		return PQexecParams(conn, sql, n, NULL, values.data(), lengths.data(), formats.data(),
				result_format);
	}
};

} // namespace pgresult

#endif
