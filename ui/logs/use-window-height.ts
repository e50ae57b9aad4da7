import * as React from "react";

/** The window's inner height, kept current. */
export function useWindowHeight(): number {
  const [height, setHeight] = React.useState(() => window.innerHeight);
  React.useEffect(() => {
    const onResize = () => setHeight(window.innerHeight);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return height;
}
