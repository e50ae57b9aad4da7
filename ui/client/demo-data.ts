// The built-in project shown when the page runs outside the desktop shell (a plain browser,
// design work, demonstrations). Kept as the raw shape the core would send, so it goes through
// the same normalisation as real data.

import type { ProjectOption } from "./types";

export const DEMO_PROJECT_OPTIONS: readonly ProjectOption[] = [
  {
    project: {
      id: "tindrake",
      name: "Tindrake",
      services: [
        {
          id: "frontend",
          name: "frontend",
          displayName: "Frontend (Next.js)",
          description:
            "The Tindrake customer portal delivering a rich commerce and guild experience built with Next.js 15, streaming data from the backend in near real-time.",
          directory: "apps/frontend",
          port: 3000,
          command: "bun dev",
          commands: ["bun install", "bun dev"],
          status: "running",
          dependsOn: ["backend"],
          tags: ["web", "edge", "ui"],
        },
        {
          id: "backend",
          name: "backend",
          displayName: "Backend (FastAPI)",
          description:
            "FastAPI orchestrates gameplay logic, handles matchmaking, and powers the event-driven API consumed by the frontend and jobs workers.",
          directory: "services/backend",
          port: 8000,
          command: "uv run main:app",
          commands: ["uv sync", "uv run main:app"],
          status: "stopped",
          dependsOn: ["db", "storage"],
          tags: ["api", "python", "services"],
        },
        {
          id: "storage",
          name: "storage",
          displayName: "Storage (MinIO)",
          description:
            "MinIO stores player artifacts, signed loot drops, and build previews with S3-compatible buckets tuned for local development.",
          directory: "infra/minio",
          port: 9000,
          command: "docker start minio",
          commands: ["docker start minio"],
          status: "running",
          dependsOn: [],
          tags: ["storage", "s3", "artifact"],
        },
        {
          id: "db",
          name: "db",
          displayName: "Database (Convex)",
          description:
            "Convex tracks guild rosters, player inventories, and event metrics with serverless sync and optimistic updates.",
          directory: "infra/convex",
          port: "CONVEX",
          command: "convex dev",
          commands: ["convex dev"],
          status: "running",
          dependsOn: [],
          tags: ["db", "serverless", "realtime"],
        },
      ],
      logs: {
        frontend: [
          "[09:12:04] Serving Tindrake at http://localhost:3000 🚀",
          "[09:12:09] Hot reload: inventory/overview.tsx",
          "[09:12:12] Prefetched player profile payload (46ms)",
          "[09:12:22] Streaming deck upgrades channel...",
        ],
        backend: [
          "[08:58:12] uvicorn import graph ready but service stopped",
          "[08:59:47] Last successful deploy: 2025-10-23T22:17:01Z",
          "[09:01:03] Task runner drained 0 active jobs",
          "[09:04:55] Warning: queue backlog detected (degraded)",
        ],
        storage: [
          "[09:05:19] Docker container minio active (PCIE burst mode)",
          "[09:05:21] Bucket tindrake-artifacts verified",
          "[09:05:48] Uploaded 3 new banner assets",
        ],
        db: [
          "[09:03:55] convex dev connected → project: tindrake",
          "[09:04:01] Sync: guilds (19 records) in 18ms",
          "[09:04:27] Subscription: player-inventory -> 4 listeners",
        ],
      },
    },
    description:
      "Local dev environment for Tindrake's web canvas: Next.js frontend, FastAPI orchestrator, MinIO storage, and Convex realtime DB.",
    tags: ["next.js", "fastapi", "minio", "convex", "local-dev"],
  },
];

/**
 * How the demonstration project's canvas looks before anyone moves a card: card places (top-left
 * corners), card colour themes, and the colours of its three dependency edges, keyed
 * "dependent->dependency". Only the demonstration project uses these, and only without the core.
 */
export interface DemoCanvas {
  positions: Record<string, { x: number; y: number }>;
  themes: Record<string, string>;
  edgeGradients: Record<string, string>;
}

export const DEMO_CANVAS: Readonly<Record<string, DemoCanvas>> = {
  tindrake: {
    positions: {
      frontend: { x: -180, y: -200 },
      backend: { x: 140, y: -40 },
      storage: { x: 320, y: 220 },
      db: { x: -360, y: 220 },
    },
    themes: { frontend: "violet", backend: "jade", storage: "amber", db: "ocean" },
    edgeGradients: {
      "frontend->backend": "indigo",
      "backend->db": "cyan",
      "backend->storage": "emerald",
    },
  },
};
