#pragma once
// A statement run on PostgreSQL beside the store, as an operator would: on a
// connection of its own, notices dropped, and a failure a test failure.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

namespace tarnwick::collector {

inline void PgExec(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(conn, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);
}

}  // namespace tarnwick::collector
