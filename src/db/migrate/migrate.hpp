// The schema migration runner.
//
// A migration is a file "migrations/<version>_<name>.sql" built into the
// program, version being its leading digits. Marker lines split it:
//
//   -- migrate:up               statements applied when migrating forward
//   -- migrate:down             statements that undo them
//   -- migrate:no-transaction   the file runs without a surrounding
//                               transaction (needed to add an enum value)
//
// Text before the first section is free comment. Statements end with a
// semicolon outside quotes, comments and dollar-quoted bodies, and run one
// at a time. Each file runs in one transaction together with its record in
// schema_migrations, so a failing file leaves the database as it was
// before it; a file marked no-transaction is recorded only after its last
// statement succeeded.
//
// Up and DownTo hold a PostgreSQL advisory lock for their whole run, so
// runs started together against one database take turns: a later run
// waits, then finds the files applied. The lock occupies one connection of
// the pool while the files run on another, so the pool must allow at
// least two.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/postgres/pool.hpp"

namespace qv::migrate {

struct Migration {
  std::int64_t version = 0;
  std::string name;  // the file name, "00001_core.sql"
  std::vector<std::string> up;
  std::vector<std::string> down;
  bool no_transaction = false;
};

// One migration file.
Result<Migration> Parse(std::string_view file_name, std::string_view text);

// The statements of an SQL text, without the comment-only ones.
std::vector<std::string> SplitStatements(std::string_view sql);

// The migrations built into the program, by ascending version.
Result<std::vector<Migration>> Embedded();

// Applies every migration not yet recorded, by ascending version. Returns
// how many were applied, and adds their file names to applied when given.
// A database that records a migration not among migrations (written by a
// newer build) is refused before anything runs.
Task<Result<int>> Up(postgres::Pool& pool, std::span<const Migration> migrations,
                     std::vector<std::string>* applied = nullptr);

// Runs the down sections of every applied migration above target, by
// descending version (target 0 undoes them all). Returns how many were
// undone.
Task<Result<int>> DownTo(postgres::Pool& pool, std::span<const Migration> migrations, std::int64_t target);

// The recorded versions, ascending; empty before the first run. Takes no
// lock: a run under way may be about to record more.
Task<Result<std::vector<std::int64_t>>> Applied(postgres::Pool& pool);

// Whether the database's schema is exactly migrations: an error that names
// the migrations it lacks (run `quorvel migrate`) and those it records but
// migrations does not hold (a newer build wrote them). Takes no lock.
Task<Result<void>> Verify(postgres::Pool& pool, std::span<const Migration> migrations);

}  // namespace qv::migrate
