// The account sign-in, held in memory only: nothing here is written to disk, so a reload signs
// the user out and tokens never reach storage.

import { create } from "zustand";

export interface AuthSession {
  id: string;
  code: string;
  loginUrl: string;
  /** ISO 8601 date-time. */
  expiresAt: string;
  pollAfterMs: number;
}

export interface AuthProfile {
  id: string;
  email: string;
  name: string;
  avatarUrl: string;
  provider: string;
}

export interface AuthTokens {
  accessToken: string;
  refreshToken: string;
  /** ISO 8601 date-time. */
  expiresAt: string;
  tokenType: string;
}

export type AuthStatus = "signed_out" | "creating" | "waiting" | "ready" | "error";

export interface AuthState {
  session: AuthSession | null;
  profile: AuthProfile | null;
  tokens: AuthTokens | null;
  status: AuthStatus;
  error: string | null;
}

export interface AuthStore extends AuthState {
  setSession(session: AuthSession | null): void;
  setStatus(status: AuthStatus): void;
  setError(error: string | null): void;
  setResult(profile: AuthProfile, tokens: AuthTokens): void;
  reset(): void;
}

const initialAuthState: AuthState = {
  session: null,
  profile: null,
  tokens: null,
  status: "signed_out",
  error: null,
};

export const useAuthStore = create<AuthStore>()((set) => ({
  ...initialAuthState,
  setSession: (session) => set({ session }),
  setStatus: (status) => set({ status }),
  setError: (error) => set({ error }),
  setResult: (profile, tokens) => set({ profile, tokens, status: "ready", error: null }),
  reset: () => set({ ...initialAuthState }),
}));
