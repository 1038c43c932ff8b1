#pragma once
// The application database's tables, all in one place with one version: every connection the
// program opens brings the file to the current version, step by step, before it is used.
#include "core/reading/database.h"

namespace tavilo {

// The version this program writes, kept in the file as PRAGMA user_version (0: a database made
// before versions were kept, which step 1 takes as it is).
inline constexpr int SCHEMA_VERSION = 2;

// Brings the database to SCHEMA_VERSION, every missing step in order in one transaction; a
// database already there is only read. A database of a newer version is refused, untouched:
// throws DatabaseError saying so.
void prepare_schema(Database& database);

}  // namespace tavilo
