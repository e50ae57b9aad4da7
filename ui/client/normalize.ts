// Every record that enters the page (from the core or from the demonstration store) passes
// through these functions, so screens can rely on one shape: lists are lists, ports are numbers
// where they can be, and `command` is the last of `commands`.

import type { Project, ProjectLogs, ProjectOption, Service, ServiceUsage } from "./types";

/** What arrives from outside: the expected keys, each of any type, and possibly others. */
type Loose<T> = { [K in keyof T]?: unknown } & Record<string, unknown>;

function loose<T>(value: unknown): Loose<T> {
  return value !== null && typeof value === "object" ? (value as Loose<T>) : {};
}

function isBlank(text: string): boolean {
  return text.trim() === "";
}

export function normalizePort(port: unknown): number | string | undefined {
  if (port === undefined || port === null) return undefined;
  if (typeof port === "number") return port;
  const text = String(port);
  if (isBlank(text)) return text;
  const value = Number(text);
  return Number.isFinite(value) ? value : text;
}

export function normalizeCommands(list: unknown, fallback?: unknown): string[] {
  if (Array.isArray(list)) {
    const commands = list
      .filter((entry): entry is string => typeof entry === "string")
      .map((entry) => entry.trim())
      .filter((entry) => entry !== "");
    if (commands.length > 0) return commands;
  }
  if (typeof fallback === "string" && !isBlank(fallback)) return [fallback.trim()];
  return [];
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry) => typeof entry === "string") : [];
}

export function normalizeService(input: unknown): Service {
  const record = loose<Service>(input);
  const commands = normalizeCommands(record.commands, record.command);
  const service: Record<string, unknown> = {
    ...record,
    commands,
    dependsOn: textList(record.dependsOn),
    tags: textList(record.tags),
  };

  const command =
    record.command !== undefined && record.command !== null ? record.command : commands.at(-1);
  if (command === undefined) delete service.command;
  else service.command = command;

  const port = normalizePort(record.port);
  if (port === undefined) delete service.port;
  else service.port = port;

  return service as unknown as Service;
}

export function cloneLogs(logs: unknown): ProjectLogs {
  const copy: ProjectLogs = {};
  if (logs === null || typeof logs !== "object") return copy;
  for (const [serviceId, lines] of Object.entries(logs)) {
    copy[serviceId] = Array.isArray(lines) ? [...lines] : [];
  }
  return copy;
}

export function normalizeProject(input: unknown): Project {
  const record = loose<Project>(input);
  const services = Array.isArray(record.services) ? record.services : [];
  return {
    id: String(record.id ?? ""),
    name: String(record.name ?? ""),
    services: services.map(normalizeService),
    logs: cloneLogs(record.logs),
    ...(typeof record.file === "string" && record.file !== "" && { file: record.file }),
  };
}

export function normalizeProjectOption(input: unknown): ProjectOption {
  const record = loose<ProjectOption>(input);
  return {
    project: normalizeProject(record.project),
    description: typeof record.description === "string" ? record.description : "",
    tags: textList(record.tags),
  };
}

/** A structural copy, so callers can change what they hold without touching the source. */
export function deepCopy<T>(value: T): T {
  if (typeof structuredClone === "function") return structuredClone(value);
  return JSON.parse(JSON.stringify(value)) as T;
}

function finiteOrNull(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
}

/** The rows of `get_service_usage`; anything else, and rows without a service id, are dropped. */
export function normalizeServiceUsage(list: unknown): ServiceUsage[] {
  if (!Array.isArray(list)) return [];
  const rows: ServiceUsage[] = [];
  for (const entry of list) {
    const record = loose<ServiceUsage>(entry);
    if (typeof record.serviceId !== "string" || record.serviceId === "") continue;
    const ports = Array.isArray(record.ports)
      ? record.ports.filter(
          (port): port is number => Number.isInteger(port) && port > 0 && port < 65536,
        )
      : [];
    rows.push({
      serviceId: record.serviceId,
      cpuPercent: finiteOrNull(record.cpuPercent),
      memoryBytes: finiteOrNull(record.memoryBytes),
      ports,
    });
  }
  return rows;
}
