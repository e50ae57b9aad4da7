import { describe, expect, it } from "vitest";
import { createClient, type Service } from "@/client";
import { fakeBridge } from "@/test/fake-bridge";
import {
  createDependencyFlows,
  CYCLE_TITLE,
  DEPENDENCY_FAILURE_TITLE,
  NOT_STORED_TEXT,
} from "./dependency-flows";

/** The flows over the open demonstration project, or over a core reached through `bridge`. */
async function open(bridge?: ReturnType<typeof fakeBridge>["bridge"]) {
  const demo = createClient(undefined);
  const client = bridge ? createClient(bridge) : demo;
  let services: Service[] = (await demo.fetchProjects())[0].project.services;
  const errors: string[] = [];
  const flows = createDependencyFlows({
    current: () => ({ projectId: "tindrake", services }),
    setDependencies: client.setDependencies,
    replaceService: (_, service) => {
      services = services.map((entry) => (entry.id === service.id ? service : entry));
    },
    showError: (title, description) => errors.push(`${title}: ${description}`),
  });
  const dependsOn = (id: string) => services.find((s) => s.id === id)!.dependsOn;
  return { flows, errors, dependsOn, demo };
}

describe("dependency changes", () => {
  it("stores the whole new list, and removes one edge again", async () => {
    const { flows, dependsOn, demo } = await open();
    expect(await flows.add("storage", "db")).toBe(true);
    expect(dependsOn("storage")).toEqual(["db"]);
    const stored = (await demo.fetchProjects())[0].project.services;
    expect(stored.find((s) => s.id === "storage")!.dependsOn).toEqual(["db"]);
    expect(await flows.remove("backend", "db")).toBe(true);
    expect(dependsOn("backend")).toEqual(["storage"]);
  });

  it("refuses a cycle before sending anything, naming it", async () => {
    const fake = fakeBridge();
    const { flows, errors, dependsOn } = await open(fake.bridge);
    expect(await flows.add("db", "frontend")).toBe(false);
    expect(fake.calls).toEqual([]);
    expect(errors).toEqual([
      `${CYCLE_TITLE}: Database (Convex) → Frontend (Next.js) → Backend (FastAPI) → Database (Convex)`,
    ]);
    expect(dependsOn("db")).toEqual([]);
  });

  it("shows the core's own text on failure and keeps the dependencies", async () => {
    const fake = fakeBridge({
      update_service: () => {
        throw "database is locked";
      },
    });
    const { flows, errors, dependsOn } = await open(fake.bridge);
    expect(await flows.add("storage", "db")).toBe(false);
    expect(fake.calls[0].args.payload).toMatchObject({
      projectId: "tindrake",
      serviceId: "storage",
      displayName: "Storage (MinIO)",
      commands: ["docker start minio"],
      dependsOn: ["db"],
    });
    expect(errors).toEqual([`${DEPENDENCY_FAILURE_TITLE}: database is locked`]);
    expect(dependsOn("storage")).toEqual([]);
  });

  it("says so when the core answers with the list unchanged", async () => {
    const fake = fakeBridge({
      update_service: (args) => ({ ...(args.payload as object), id: "storage", dependsOn: [] }),
    });
    const { flows, errors, dependsOn } = await open(fake.bridge);
    expect(await flows.add("storage", "db")).toBe(false);
    expect(errors).toEqual([`${DEPENDENCY_FAILURE_TITLE}: ${NOT_STORED_TEXT}`]);
    expect(dependsOn("storage")).toEqual([]);
  });
});
