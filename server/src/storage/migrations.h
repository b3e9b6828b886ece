// The schema's steps and the runner that applies them. Each domain declares
// the steps that create and change its own tables beside its store; the
// application records their one global order (schemaSteps(), defined in
// app/schema_order.cpp). A database's version (PRAGMA user_version) is the
// last version it has applied, so a database written by any earlier release
// upgrades step by step and keeps its rows.
#pragma once

#include <filesystem>
#include <vector>

#include "storage/database.h"

namespace lumenary::server {

struct SchemaStep {
  int version = 0;  // the database version this step is part of, from 1
  const char* sql = "";
};

// Every domain's steps in their recorded order.
const std::vector<SchemaStep>& schemaSteps();

// The database file of a data directory, created (0700) when missing.
std::filesystem::path databaseFile(const std::filesystem::path& data_dir);

// Applies every version the database lacks, each in one transaction with its
// steps in the order given. Refuses a database of a newer version.
void migrate(Database& db, const std::vector<SchemaStep>& steps);

}  // namespace lumenary::server
