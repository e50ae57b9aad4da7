import * as React from "react";
import {
  clampPanelHeight,
  PANEL_DEFAULT_HEIGHT,
  PANEL_MIN_HEIGHT,
  panelMaxHeight,
} from "./panel-size";

/** Pixels a key moves the handle: arrows a little, Page Up/Down a lot. */
const KEY_STEPS: Readonly<Record<string, number>> = {
  ArrowUp: 20,
  ArrowDown: -20,
  PageUp: 100,
  PageDown: -100,
};

/**
 * The panel's dragged height. A press of the primary button on the handle starts a drag (and
 * ends maximising); moves follow the pointer on the window until it is released or cancelled,
 * or the panel closes (the hook's owner unmounts). The handle is a focusable separator too:
 * Up and Down (Page Up/Down for larger steps) move it, Home and End go to the limits.
 */
export function usePanelResize(onDragStart: () => void) {
  const [height, setHeight] = React.useState(PANEL_DEFAULT_HEIGHT);
  const [isDragging, setDragging] = React.useState(false);
  const origin = React.useRef({ y: 0, height: PANEL_DEFAULT_HEIGHT });

  const onPointerDown = (event: React.PointerEvent) => {
    if (event.button !== 0) return;
    event.preventDefault();
    origin.current = { y: event.clientY, height };
    onDragStart();
    setDragging(true);
  };

  React.useEffect(() => {
    if (!isDragging) return;
    const onMove = (event: PointerEvent) => {
      const { y, height: start } = origin.current;
      setHeight(clampPanelHeight(start + (y - event.clientY), window.innerHeight));
    };
    const onEnd = () => setDragging(false);
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onEnd);
    window.addEventListener("pointercancel", onEnd);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onEnd);
      window.removeEventListener("pointercancel", onEnd);
    };
  }, [isDragging]);

  const onKeyDown = (event: React.KeyboardEvent) => {
    const step = KEY_STEPS[event.key];
    const next =
      event.key === "Home"
        ? PANEL_MIN_HEIGHT
        : event.key === "End"
          ? panelMaxHeight(window.innerHeight)
          : step !== undefined
            ? height + step
            : undefined;
    if (next === undefined) return;
    event.preventDefault();
    setHeight(clampPanelHeight(next, window.innerHeight));
  };

  const handleProps = {
    tabIndex: 0,
    "aria-valuenow": height,
    "aria-valuemin": PANEL_MIN_HEIGHT,
    "aria-valuemax": panelMaxHeight(window.innerHeight),
    onPointerDown,
    onKeyDown,
  };

  return { height, isDragging, onPointerDown, handleProps };
}
