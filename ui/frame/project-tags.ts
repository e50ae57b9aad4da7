/** How many tags a project card shows before folding the rest into "+N". */
export const VISIBLE_TAG_COUNT = 4;

export function splitTags(tags: readonly string[], visible = VISIBLE_TAG_COUNT) {
  return { shown: tags.slice(0, visible), hiddenCount: Math.max(0, tags.length - visible) };
}
