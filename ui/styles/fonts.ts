// The three faces ship inside the page: the app never asks a public font service at start-up.
import "@fontsource/space-grotesk/400.css";
import "@fontsource/space-grotesk/500.css";
import "@fontsource/space-grotesk/600.css";
import "@fontsource/space-grotesk/700.css";
import "@fontsource/lora/400.css";
import "@fontsource/fira-code/400.css";
import "@fontsource/fira-code/500.css";
