// The demonstration project a new (or emptied) database starts with.
#include <array>
#include <string_view>
#include <vector>

#include "db/schema.hpp"
#include "db/sql.hpp"
#include "db/text.hpp"

namespace keldora::db {
namespace {

// One demonstration service. The views point at string literals, which live as long as the
// program, so nothing here owns text. The initialisers below name the fields, and C++ requires
// them in declaration order, so moving a field means moving it in the entries too.
struct SeedService {
  std::string_view id;
  std::string_view display_name;
  std::string_view description;
  std::string_view directory;
  // Text and not a number: the db entry uses "CONVEX".
  std::string_view port;
  // Must not be empty, because insert_seed takes the last element as the service's `command`.
  std::vector<std::string_view> commands;
  std::string_view status;
  // Ids of other entries in the same table. They are stored as an encoded list that no foreign key
  // checks, so an entry may name one that is inserted after it.
  std::vector<std::string_view> depends_on;
  std::vector<std::string_view> tags;
  // Stored in this order, so their row ids rise with it. The clock time at the start of a line is
  // plain text; the row's own time_ms is the moment of insertion.
  std::vector<std::string_view> log_lines;
};

constexpr std::string_view kProjectId = "tindrake";

const std::array<SeedService, 4>& seed_services() {
  // Built on the first call and kept, since the vectors inside rule out a constexpr table. The
  // array size must match the number of entries: one entry too few would leave a blank service
  // with no command for insert_seed to take.
  static const std::array<SeedService, 4> kServices{{
      {.id = "frontend",
       .display_name = "Frontend (Next.js)",
       .description =
           "The Tindrake customer portal delivering a rich commerce and guild experience "
           "built with Next.js 15, streaming data from the backend in near real-time.",
       .directory = "apps/frontend",
       .port = "3000",
       .commands = {"bun install", "bun dev"},
       .status = "running",
       .depends_on = {"backend"},
       .tags = {"web", "edge", "ui"},
       .log_lines = {"[09:12:04] Serving Tindrake at http://localhost:3000 🚀",
                     "[09:12:09] Hot reload: inventory/overview.tsx",
                     "[09:12:12] Prefetched player profile payload (46ms)",
                     "[09:12:22] Streaming deck upgrades channel..."}},
      {.id = "backend",
       .display_name = "Backend (FastAPI)",
       .description = "FastAPI orchestrates gameplay logic, handles matchmaking, and powers the "
                      "event-driven API consumed by the frontend and jobs workers.",
       .directory = "services/backend",
       .port = "8000",
       .commands = {"uv sync", "uv run main:app"},
       .status = "stopped",
       .depends_on = {"db", "storage"},
       .tags = {"api", "python", "services"},
       .log_lines = {"[08:58:12] uvicorn import graph ready but service stopped",
                     "[08:59:47] Last successful deploy: 2025-10-23T22:17:01Z",
                     "[09:01:03] Task runner drained 0 active jobs",
                     "[09:04:55] Warning: queue backlog detected (degraded)"}},
      {.id = "storage",
       .display_name = "Storage (MinIO)",
       .description = "MinIO stores player artifacts, signed loot drops, and build previews with "
                      "S3-compatible buckets tuned for local development.",
       .directory = "infra/minio",
       .port = "9000",
       .commands = {"docker start minio"},
       .status = "running",
       .depends_on = {},
       .tags = {"storage", "s3", "artifact"},
       .log_lines = {"[09:05:19] Docker container minio active (PCIE burst mode)",
                     "[09:05:21] Bucket tindrake-artifacts verified",
                     "[09:05:48] Uploaded 3 new banner assets"}},
      {.id = "db",
       .display_name = "Database (Convex)",
       .description = "Convex tracks guild rosters, player inventories, and event metrics with "
                      "serverless sync and optimistic updates.",
       .directory = "infra/convex",
       .port = "CONVEX",
       .commands = {"convex dev"},
       .status = "running",
       .depends_on = {},
       .tags = {"db", "serverless", "realtime"},
       .log_lines = {"[09:03:55] convex dev connected → project: tindrake",
                     "[09:04:01] Sync: guilds (19 records) in 18ms",
                     "[09:04:27] Subscription: player-inventory -> 4 listeners"}},
  }};
  return kServices;
}

// Makes owning copies, because encode_string_list is given vectors of std::string.
std::vector<std::string> strings(const std::vector<std::string_view>& items) {
  return {items.begin(), items.end()};
}

// Inserts parents before children, as the foreign keys demand: the project, then a service, then
// that service's lines. It opens no transaction itself, so the caller must hold one for the seed
// to go in whole or not at all.
void insert_seed(SQLite::Database& db) {
  SQLite::Statement project(db, kInsertProject);
  project.bind(1, std::string(kProjectId));
  project.bind(2, "Tindrake");
  project.bind(3,
               "Local dev environment for Tindrake's web canvas: Next.js frontend, FastAPI "
               "orchestrator, MinIO storage, and Convex realtime DB.");
  project.bind(4, encode_string_list({"next.js", "fastapi", "minio", "convex", "local-dev"}));
  project.exec();

  SQLite::Statement service(db, kInsertService);
  SQLite::Statement log_line(db, kInsertLogLine);
  for (const SeedService& s : seed_services()) {
    const std::vector<std::string> commands = strings(s.commands);
    // A prepared statement that has run must be reset before it can be bound and run again. The
    // bindings below then replace those of the previous service.
    service.reset();
    service.bind(1, std::string(kProjectId));
    service.bind(2, std::string(s.id));
    // The id fills both `id` and `name`; the readable title goes to `display_name`.
    service.bind(3, std::string(s.id));
    service.bind(4, std::string(s.display_name));
    service.bind(5, std::string(s.description));
    service.bind(6, std::string(s.directory));
    service.bind(7, std::string(s.port));
    // The last command is the one kept in `command`, while `commands` holds the full list. For the
    // frontend that is "bun dev" beside both "bun install" and "bun dev". The columns this insert
    // does not name take their schema defaults, such as restart 'never' and env '{}'.
    service.bind(8, commands.back());
    service.bind(9, encode_string_list(commands));
    service.bind(10, std::string(s.status));
    service.bind(11, encode_string_list(strings(s.depends_on)));
    service.bind(12, encode_string_list(strings(s.tags)));
    service.exec();
    for (const std::string_view line : s.log_lines) {
      log_line.reset();
      log_line.bind(1, std::string(kProjectId));
      log_line.bind(2, std::string(s.id));
      log_line.bind(3, std::string(line));
      log_line.exec();
    }
  }
}

}  // namespace

void seed_if_empty(SQLite::Database& db) {
  SQLite::Statement count(db, "SELECT COUNT(1) FROM projects");
  count.executeStep();
  // A single project of any kind is enough to skip the seed, so it never mixes with stored work. A
  // database whose projects were all deleted is seeded again.
  if (count.getColumn(0).getInt64() != 0) return;
  // If an insert throws, the destructor rolls back and the table is still empty, so a later start
  // can try again.
  Transaction transaction(db);
  insert_seed(db);
  transaction.commit();
}

}  // namespace keldora::db
