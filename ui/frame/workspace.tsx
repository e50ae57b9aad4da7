import type * as React from "react";
import { cn } from "../primitives/cn";

/**
 * The workspace is always built, so the canvas inside it keeps its state across project
 * switches; without an open project it is invisible, inert and hidden from assistive
 * technology.
 */
export function Workspace(props: {
  open: boolean;
  header: React.ReactNode;
  sidebar: React.ReactNode;
  canvas: React.ReactNode;
  children?: React.ReactNode;
}) {
  return (
    <div
      data-slot="workspace"
      aria-hidden={!props.open}
      inert={!props.open}
      className={cn(
        // A fixed-height frame: the canvas widget needs a parent of definite size, and a long
        // service list scrolls inside the sidebar rather than growing the page.
        "flex h-screen flex-col overflow-hidden transition-opacity duration-200",
        props.open ? "opacity-100" : "pointer-events-none opacity-0",
      )}
    >
      {props.header}
      <div className="flex min-h-0 flex-1">
        <aside
          className={cn(
            "shrink-0 overflow-x-hidden overflow-y-auto transition-[width] duration-200",
            props.open ? "w-60" : "w-0",
          )}
        >
          {props.sidebar}
        </aside>
        <main className="relative min-w-0 flex-1">{props.canvas}</main>
      </div>
      {props.children}
    </div>
  );
}
