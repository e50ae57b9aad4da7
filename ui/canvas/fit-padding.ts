/**
 * Fit padding as a share of the fitted nodes' extent (0.3 leaves 30 % of their width and height
 * as room around them), in the form the canvas widget takes: its plain numbers are pixels, so a
 * fraction such as 0.3 would round to no padding at all. The widget's percentages apply per side
 * and to the view, so the share p becomes (1 - 1 / (1 + p)) / 2 of the view on each side.
 */
export function fitPadding(share: number): `${number}%` {
  const perSide = ((1 - 1 / (1 + share)) / 2) * 100;
  return `${Number(perSide.toFixed(2))}%`;
}
