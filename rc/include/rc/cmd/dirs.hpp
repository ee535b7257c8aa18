#pragma once
// The user directories of the user data store (orvik_kvdb::dbs::Dbs of the services' user data root): created,
// renamed and listed for the clients (the JSON-RPC db area). A creation or a rename writes the directory table,
// a store write like any other: it first waits for room in the stores' backlog without holding its thread
// (velmar::cmd::stored), and from the exit's signal on it is answered once the table is on disk.
//   auto r = co_await velmar::cmd::dirs::create_dir("cell");   // std::expected<void, DirError>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "kvdb/dbs.hpp"
#include "orvik/db.pb.h"

namespace velmar::cmd::dirs {

template <class T>
using DirAnswer = boost::asio::awaitable<std::expected<T, orvik_kvdb::dbs::DirError>>;

/// Dbs::create_dir of the user data store. Errors: Dbs::create_dir's; NoDatabase ("non dir") before the services
/// exist; TableNotStored when the stores refuse the table's write for now (held for a restore, behind the disk,
/// or unable to write: nothing is created then), and, from the exit's signal on, when the table's write is not
/// confirmed on disk.
/// Thread: a coroutine on the caller's executor; the directories are made on its thread (short, blocking).
DirAnswer<void> create_dir(std::string name);

/// Dbs::update_dir of the user data store. Errors: as create_dir's, Dbs::update_dir's.
DirAnswer<void> update_dir(std::string from, std::string to);

/// The directory table of the user data store. Errors: NoDatabase before the services exist.
std::expected<orvik::db::Dirs, orvik_kvdb::dbs::DirError> get_dirs();

}  // namespace velmar::cmd::dirs
