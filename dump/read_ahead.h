// Other connections reading tables ahead in one snapshot shared by all of
// them, while every message and script still comes out in listing order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/connection_factory.h"
#include "dump/dump_context.h"
#include "dump/run_facts.h"
#include "output/table_sink.h"

// BackupScope over up to connections connections (the context's first, the
// others from factory, and one more from factory for the commit hold, closed
// once the snapshots have started), never more than there are tables: the
// run's thread lists inside the snapshot and emits in listing order, each
// connection's thread reads the next table, at most connections - 1 tables
// ahead of the one emitted (further, up to 8 per connection and 64 in all,
// while the tables done ahead hold less than 64 MiB aside), into an ahead
// sink of sink (the context's sink).
// A failure on one connection fails its table in its place; the others go
// on (a new connection could not join the snapshot). When fewer connections
// can be made, "Not open all connections: " + reason + "; reading over N
// connections" on the console and in the process log, and the run goes on
// over those; when no further reader and holder can be made, or the
// connections cannot be synchronized, "Not synchronize connections: " +
// reason + "; reading over one connection", and BackupScope over the
// context's connection alone. Call on the run's thread; every thread it
// starts has ended when it returns. The snapshot's facts go to snapshot,
// as BackupScope gives them.
void BackupScopeReadAhead(DumpContext& context, RunSink& sink, int connections, ConnectionFactory& factory,
                          ScopeSnapshot* snapshot);
