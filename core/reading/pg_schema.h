#pragma once
// The shared database's tables on the server: the embedded database's schema, step for step
// and version for version, in PostgreSQL's terms. Made on an empty database and brought up to
// date by any member's program, with no rights beyond creating tables in its schema.
#include "core/reading/pg_connection.h"

namespace tavilo {

// Brings the server's tables to SCHEMA_VERSION, every missing step in order in one
// transaction, one program at a time. A database of a newer version is refused, untouched:
// throws DatabaseError saying so.
void prepare_server_schema(PgConnection& connection);

// The version the server's tables are at (0: none made yet).
int server_schema_version(PgConnection& connection);

}  // namespace tavilo
