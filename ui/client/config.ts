// The page's build-time configuration, resolved once (a bad value warns once, at start-up).
import { resolveBuildConfig } from "./build-config";

export const buildConfig = resolveBuildConfig(import.meta.env);
