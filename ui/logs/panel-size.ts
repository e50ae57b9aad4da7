// The log panel's body height: the limits of a drag and the maximised height.

export const PANEL_DEFAULT_HEIGHT = 280;
export const PANEL_MIN_HEIGHT = 180;
export const PANEL_MAX_HEIGHT = 720;
/** Room a dragged panel leaves above itself for the header. */
const WINDOW_MARGIN = 160;

/** The tallest a dragged panel gets: the smaller of 720 px and the window less 160 px. */
export function panelMaxHeight(windowHeight: number): number {
  return Math.max(PANEL_MIN_HEIGHT, Math.min(PANEL_MAX_HEIGHT, windowHeight - WINDOW_MARGIN));
}

/** A dragged height kept between 180 px and `panelMaxHeight`. */
export function clampPanelHeight(height: number, windowHeight: number): number {
  return Math.min(panelMaxHeight(windowHeight), Math.max(PANEL_MIN_HEIGHT, height));
}

/** The smaller of 75 % of the window and the window less 5 rem. */
export function maximizedHeight(windowHeight: number, remPx: number): number {
  return Math.min(windowHeight * 0.75, windowHeight - 5 * remPx);
}
