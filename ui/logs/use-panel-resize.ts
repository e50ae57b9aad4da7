import * as React from "react";
import { clampPanelHeight, PANEL_DEFAULT_HEIGHT } from "./panel-size";

/**
 * The panel's dragged height. A press of the primary button on the handle starts a drag (and
 * ends maximising); moves follow the pointer on the window until it is released or cancelled,
 * or the panel closes (the hook's owner unmounts).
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

  return { height, isDragging, onPointerDown };
}
