import { describe, expect, it } from "vitest";
import { historyLogEntry } from "./log-entries";
import { LogList } from "./log-list";

const entries = (from: number, to: number) =>
  Array.from({ length: to - from }, (_, i) => historyLogEntry("api", String(from + i)));
const texts = (list: readonly { message: string }[] | undefined) =>
  list?.map((entry) => entry.message);

describe("LogList", () => {
  it("a reader reads on from its cursor, each entry once, even past what the cap dropped", () => {
    // Appends in sizes that cross chunk boundaries and drop more than a whole window at once.
    let list = LogList.empty();
    let cursor = list.end();
    const read: string[] = [];
    let next = 0;
    for (const size of [1, 3, 300, 0, 1200, 5, 999, 2]) {
      list = list.append(entries(next, next + size), 1000);
      next += size;
      read.push(...texts(list.readFrom(cursor))!);
      cursor = list.end();
    }
    expect(read).toEqual(Array.from({ length: next }, (_, i) => String(i)));
    expect(list.length).toBe(1000);
    expect(texts(list.toArray())).toEqual(entries(next - 1000, next).map((e) => e.message));
  });

  it("an older version keeps its own entries after newer ones were appended", () => {
    const older = LogList.empty().append(entries(0, 3), 4);
    const newer = older.append(entries(3, 6), 4);
    expect(texts(older.toArray())).toEqual(["0", "1", "2"]);
    expect(texts(newer.toArray())).toEqual(["2", "3", "4", "5"]);
    expect(texts(newer.readFrom(older.end()))).toEqual(["3", "4", "5"]);
    expect(texts(newer.readFrom(older.start()))).toEqual(["0", "1", "2", "3", "4", "5"]);
  });

  it("appending to an older version again branches instead of changing the newer one", () => {
    const older = LogList.empty().append(entries(0, 2), 10);
    const newer = older.append(entries(2, 3), 10);
    const branch = older.append([historyLogEntry("api", "b")], 10);
    expect(texts(newer.toArray())).toEqual(["0", "1", "2"]);
    expect(texts(branch.toArray())).toEqual(["0", "1", "b"]);
  });

  it("a cursor of another list, or from a later version, reads nothing", () => {
    const list = LogList.empty().append(entries(0, 2), 10);
    const later = list.append(entries(2, 4), 10);
    expect(list.readFrom(LogList.empty().end())).toBeUndefined();
    expect(list.readFrom(later.end())).toBeUndefined();
    expect(later.readFrom(later.end())).toEqual([]);
  });

  it.each([
    [0, "3"],
    [2, "5"],
    [-1, "5"],
    [-3, "3"],
    [3, undefined],
    [-4, undefined],
  ])("at(%i) counts from the window's start or end", (index, expected) => {
    const list = LogList.empty().append(entries(0, 6), 3);
    expect(list.at(index)?.message).toBe(expected);
  });
});
