/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Base address of the sign-in web API. */
  readonly VITE_KELDORA_API_URL?: string;
  /** The web login page, sent to the API as the return address. */
  readonly VITE_KELDORA_LOGIN_URL?: string;
  /** The version manifest; an empty value turns the update check off. */
  readonly VITE_KELDORA_UPDATE_MANIFEST_URL?: string;
}

/**
 * Whether the build carries the browser tests' handles on the page (`window.__KELDORA_LOGS__`,
 * `window.__KELDORA_TERMINAL__`); set by `vite.config.ts` from KELDORA_PAGE_TEST_HOOKS.
 */
declare const __KELDORA_TEST_HOOKS__: boolean;

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
