import {
  Database,
  HardDrive,
  Layers,
  MonitorSmartphone,
  Server,
  type LucideIcon,
} from "lucide-react";
import type { Service } from "@/client";

// What a service is, guessed from the words of its id, name and tags; the first kind with a
// matching word wins, and a service matching none gets the generic stack icon.
const KINDS: ReadonlyArray<[LucideIcon, ReadonlySet<string>]> = [
  [
    Database,
    new Set(["db", "database", "postgres", "postgresql", "mysql", "sqlite", "redis", "mongo"]),
  ],
  [HardDrive, new Set(["storage", "s3", "minio", "bucket", "files", "blob"])],
  [MonitorSmartphone, new Set(["frontend", "web", "ui", "app", "site", "client"])],
  [Server, new Set(["backend", "api", "server", "service"])],
];

export function serviceIcon(
  service: Pick<Service, "id"> & Partial<Pick<Service, "name" | "tags">>,
): LucideIcon {
  const words = new Set(
    [service.id, service.name, ...(service.tags ?? [])]
      .join(" ")
      .toLowerCase()
      .split(/[^a-z0-9]+/),
  );
  for (const [icon, names] of KINDS) for (const word of names) if (words.has(word)) return icon;
  return Layers;
}
