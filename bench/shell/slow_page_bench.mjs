// Web mode under a flood: a service runs `yes` for SECONDS (default 60) while one page reads
// slowly (a raw WebSocket client that takes ACK_DELAY_MS, default 20, over each transfer before it
// acknowledges it, reading nothing meanwhile). Prints Keldora's peak resident set, the events the
// page received per second, the skipped-lines notes among them, and how long a stop_service took
// to be answered at the end. KELDORA_BIN_BEFORE adds another build to compare (a build without
// acknowledgements simply ignores them).
//   KELDORA_BIN, KELDORA_BIN_BEFORE, SECONDS, ACK_DELAY_MS
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { KELDORA, rawPage, residentMiB, sleep, startKeldora, until } from "../../tests/shell/support.mjs";

const SECONDS = Number(process.env.SECONDS ?? 60);
const ACK_DELAY_MS = Number(process.env.ACK_DELAY_MS ?? 20);
// Past this the run is cut short: the figure is already made, and the machine must survive.
const RSS_LIMIT_MIB = 3000;

async function measure(bin) {
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  const dir = await mkdtemp(join(tmpdir(), "keldora-bench-"));
  try {
    const keldora = startKeldora(t, ["--serve", "--no-open", "--port", "0", "--data-dir", join(dir, "data")], {
      bin,
    });
    const line = await keldora.waitFor(/^Keldora is running at /);
    const url = new URL(line.slice("Keldora is running at ".length));
    const page = await rawPage(Number(url.port), url.searchParams.get("token"));
    let lines = 0;
    let notes = 0;
    page.onEvent = (message) => {
      if (message.name !== "service-log") return;
      lines += 1;
      if (message.payload.stream === "system") notes += 1;
    };
    const projectId = (await page.invoke("create_project", { payload: { name: "Flood" } })).value.project.id;
    const serviceId = (await page.invoke("create_service", { payload: { projectId, name: "flood", commands: ["yes"] } }))
      .value.id;
    await page.invoke("start_service", { projectId, serviceId });
    await until("the first line", () => lines > 0);

    page.ackDelayMs = ACK_DELAY_MS;
    const startedAt = Date.now();
    const linesBefore = lines;
    let peak = 0;
    let cut = false;
    while (Date.now() - startedAt < SECONDS * 1000) {
      await sleep(250);
      peak = Math.max(peak, residentMiB(keldora.child.pid));
      if (peak > RSS_LIMIT_MIB) {
        cut = true;
        break;
      }
    }
    const elapsed = (Date.now() - startedAt) / 1000;
    const received = lines - linesBefore;
    page.ackDelayMs = 0;
    const asked = Date.now();
    const answer = await Promise.race([
      page.invoke("stop_service", { projectId, serviceId }).then(() => Date.now() - asked),
      sleep(60_000).then(() => null),
    ]);
    page.close();
    keldora.child.kill("SIGKILL");
    return { peak, elapsed, received, notes, answer, cut };
  } finally {
    for (const fn of cleanups.reverse()) await fn();
    await rm(dir, { recursive: true, force: true });
  }
}

const builds = [["this build", process.env.KELDORA_BIN ?? KELDORA]];
if (process.env.KELDORA_BIN_BEFORE) builds.unshift(["before", process.env.KELDORA_BIN_BEFORE]);
console.log(`yes into a page that takes ${ACK_DELAY_MS} ms over each transfer, ${SECONDS} s`);
for (const [name, bin] of builds) {
  const r = await measure(bin);
  console.log(
    `${name.padEnd(11)} peak RSS ${r.peak.toFixed(0).padStart(5)} MiB${r.cut ? " (run cut short)" : ""}` +
      `  events received ${(r.received / r.elapsed).toFixed(0).padStart(8)}/s` +
      `  skipped-lines notes ${r.notes}` +
      `  stop answered ${r.answer === null ? "not within 60 s" : `after ${r.answer} ms`}`,
  );
}
