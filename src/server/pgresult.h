#ifndef PGRESULT_HEADER
#define PGRESULT_HEADER

// libpq's results as the PostgreSQL store and the cluster use them: owned
// (freed when the holder goes), told good or bad, their errors cut to the
// first line for messages.

#include <libpq-fe.h>
#include <memory>
#include <string>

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

} // namespace pgresult

#endif
